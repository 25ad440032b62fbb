// Resource ids of the program. Included by the resource scripts and by C++ code, so it
// holds plain #defines only.
#pragma once

// The program's own icon (Explorer, the Start menu, the installer, the About box). Only
// the executable carries it, as its first icon group: the lowest id comes first.
#define IDR_APP 1

// Tray popup menu (and the tray icon's id in the notification area).
#define IDR_TRAY 3

// Tray states: each id names an icon and its tooltip string.
#define IDR_STATE_CONNECTED 100
#define IDR_STATE_WAITING 101
#define IDR_STATE_SUSPENDED 103
// Started, but nothing listens yet: the listener's address or port is not to be had (or
// a thread of the last run has still to end), and the relay tries again on a timer.
#define IDR_STATE_RETRYING 104
#define IDR_STATE_NEGOTIATING_1 105
#define IDR_STATE_NEGOTIATING_2 106
#define IDR_STATE_NEGOTIATING_3 107
// A thread has stayed inside the device library and the restarts of the hour are used up:
// the bridge stays up refusing viewers until the device-sync software is restarted.
#define IDR_STATE_STRANDED 110

// Dialogs and their controls.
#define IDD_ABOUT 2
#define IDD_CONFIGURE 108
#define IDC_ENABLE_LOGGING 1001
#define IDC_ABOUT_PICTURE 1002
#define IDC_ABOUT_VERSION 1005
#define IDC_ABOUT_COPYRIGHT 1006
#define IDC_ABOUT_BUILD 1007
#define IDC_POLICY_NOTE 1008
#define IDC_ABOUT_LINK 32783
#define IDC_ABOUT_EDITION 32784
#define IDC_NOTIFY 1003
#define IDC_ASK_BEFORE_CONNECT 1004
// The question before a viewer takes control, and its text naming the viewer.
#define IDD_ASK 109
#define IDC_ASK_TEXT 1008
// Its line that counts down the seconds left.
#define IDC_ASK_SILENCE 1009
// The Disconnect button of the bar shown while a viewer is in control.
#define IDC_BAR_DISCONNECT 1010

// Bitmaps.
#define IDB_ABOUT 113
#define IDB_SPLASH 196

// Strings.
#define IDS_SPLASH_TITLE 5135
#define IDS_SPLASH_VERSION 5136
#define IDS_SPLASH_NOTICE_1 5138
#define IDS_SPLASH_NOTICE_2 5139
#define IDS_TIP_CONNECTED_TO 5140
#define IDS_TIP_TIME 5141
#define IDS_BALLOON_CONNECTED 5142
#define IDS_BALLOON_LEFT 5143
#define IDS_ASK_TEXT 5144
#define IDS_ASK_SILENCE 5145
#define IDS_ASK_SILENCE_ONE 5146
// The bar at the top of the screen while a viewer is in control: its text and its button.
#define IDS_BAR_TEXT 5160
#define IDS_BAR_DISCONNECT 5161
#define AFX_IDS_APP_TITLE 57344

// Commands of the tray menu.
#define ID_BRIDGE_START 32778
#define ID_BRIDGE_SUSPEND 32780
#define ID_BRIDGE_CONFIGURE 32781
#define ID_BRIDGE_DISCONNECT 32785
#define ID_APP_ABOUT 57664
#define ID_APP_EXIT 57665
#define ID_HELP 57667

// The tray icon's callback message to the main frame.
#define WM_TRAY_NOTIFY 3034

// Texts of the RAPI loader's failures (in the string table, not loaded by the program).
#define IDS_RAPI_DLL_LOAD_ERROR 6001
#define IDS_RAPI_INIT_FAILED 6002
#define IDS_RAPI_INIT_TIMEOUT 6003
#define IDS_RAPI_INIT_INCOMPLETE 6004
