// The bytes the relay speaks with a viewer, in one place. The viewer port
// (VIEWER_PORT, diag/BridgeNames.h) and the read waits that follow the viewer's
// sensitivity (net/Sensitivity.h) belong to the socket connection; the close byte
// (VT_CLOSE_BYTE) to the device stream (device/ActiveSyncStream.h).
#pragma once

#include <windows.h>

// Pending connections the listener keeps: a viewer's UI and Screen connections.
constexpr int VT_LISTEN_BACKLOG = 2;

// The settings byte that opens each of the viewer's connections. Only the Screen
// connection's byte takes effect.
constexpr unsigned char VT_SETTINGS_TRACE = 0x80;        // switch trace logging on
constexpr unsigned char VT_SETTINGS_SENSITIVITY = 0x7F;  // 0..127, picks the read waits
// Used for the set-up's own reads, before the viewer's value is known.
constexpr int VT_SETUP_SENSITIVITY = 2;

// Screen messages: a command byte, and for these three commands a 4-byte big-endian
// length L followed by L + 4 body bytes. Every other command is one byte alone.
constexpr unsigned char VT_SCR_CMD_2 = 0x32;  // '2'
constexpr unsigned char VT_SCR_CMD_3 = 0x33;  // '3'
constexpr unsigned char VT_SCR_CMD_Y = 0x79;  // 'y' (case matters: 'Y' is one byte)
constexpr int VT_SCR_LENGTH_BYTES = 4;
constexpr int VT_SCR_BODY_EXTRA = 4;  // the body is 4 bytes longer than L says

inline bool IsScreenLengthCommand(unsigned char command)
{
    return command == VT_SCR_CMD_2 || command == VT_SCR_CMD_3 || command == VT_SCR_CMD_Y;
}

// Set-up and stop time-outs.
constexpr ULONG VT_SCREEN_ACCEPT_SECONDS = 20;  // for the Screen connection
// While the set-up waits for the Screen connection it looks at the UI connection this
// often, so that a viewer who leaves meanwhile ends the set-up at once.
constexpr DWORD VT_SETUP_SLICE_MS = 100;
// Stop ends a set-up in progress (it closes what the set-up waits on) instead of waiting
// for it, and gives the three relay threads this long in all, counted from its start, to
// end; a thread that has not ended by then (stuck in the device library) is left behind,
// never terminated, and the next run waits for it.
// With the device channels' close bounded at half a second, every command stays well
// within a second.
constexpr DWORD VT_STOP_DEADLINE_MS = 650;
// While the listener cannot be made (its address not there yet, the port held by another
// program), the main window calls Start again this often.
constexpr DWORD VT_LISTEN_RETRY_MS = 5000;
// ... and this often while a thread that the last Stop left behind still runs: looking is
// cheap, and the next viewer should not wait long once it has come out.
constexpr DWORD VT_LEFT_BEHIND_POLL_MS = 200;
// The UI connection is waited on in slices of this length; a slice without viewer
// traffic sends the handheld's collected UI replies.
constexpr DWORD VT_UI_SLICE_MS = 100;
// Send buffer of the Screen connection: room for one whole screen of a handheld (a
// 240 x 320 picture at 16 bits is 150 KiB), so that a typical screen message leaves in
// one go instead of stalling on Windows' 64 KiB default until the viewer has read some.
constexpr int VT_SCREEN_SEND_BUFFER = 256 * 1024;

// TCP keep-alive on both viewer connections: a viewer whose network path died (no close,
// no reset ever comes) is let go after the idle time and the unanswered probes, within
// about a minute, and the relay listens again. Probes every 3 s keep that minute also
// where the count cannot be set: 30 s + 9 x 3 s with Linux's count under Wine, 30 s +
// 10 x 3 s on Windows before it let programs choose.
constexpr DWORD VT_KEEPALIVE_IDLE_MS = 30000;
constexpr DWORD VT_KEEPALIVE_INTERVAL_MS = 3000;
constexpr int VT_KEEPALIVE_PROBES = 5;
// Tests shorten the two times with this environment variable, "IDLE_MS,INTERVAL_MS"; it
// is read in one place only (ViewerKeepAlive in VisitSetup.cpp).
#define VT_KEEPALIVE_TEST_VARIABLE "VT_TEST_KEEPALIVE_MS"

// With "AskBeforeConnect" on, the person at the PC has AskTimeoutSeconds (15 unless the
// administrator says otherwise, diag/SettingOrder.h) to allow a viewer that has finished
// its set-up; silence denies it.

// Tests that are not about the set-up's three long waits (the settings byte's 30 s, the
// Screen connection's VT_SCREEN_ACCEPT_SECONDS, the answer's AskTimeoutSeconds) shorten
// them with these environment variables, in milliseconds; they are read in one place only
// (relay/SetupWaits.cpp).
#define VT_SETTINGS_WAIT_TEST_VARIABLE "VT_TEST_SETTINGS_WAIT_MS"
#define VT_SCREEN_ACCEPT_TEST_VARIABLE "VT_TEST_SCREEN_ACCEPT_MS"
#define VT_ASK_ANSWER_TEST_VARIABLE "VT_TEST_ASK_ANSWER_MS"

// Tests of IdleMinutes and MaxVisitMinutes shorten the limits' minute with this
// environment variable, in milliseconds; read in one place only (relay/VisitLimits.cpp).
#define VT_MINUTE_TEST_VARIABLE "VT_TEST_MINUTE_MS"
