// The names other programs know a running bridge by: its main window's text, the two
// registered questions its tests and support scripts ask it, and the viewer port. The
// program, vtctl, the test drivers and the tools take them from here; the shell scripts
// have their one copy in scripts/lib/names.sh. Nothing here needs a system header, so
// any file at any layer can include it.
#pragma once

// The main window's text, and the key by which a second copy finds the first.
constexpr const char* MAIN_WINDOW_NAME = "VTBRIDGE WINDOW NAME:MAIN";

// Registered message that asks the main window which tray state it shows; the answer
// is the state id (0: no icon). Support scripts and the program's tests read the
// state this way, since another process cannot look into the notification area.
constexpr const char* VT_TRAY_STATE_QUERY = "VTBRIDGE QUERY:TRAY STATE";
// Its sibling for the tooltip text, which tells the language it came from: wParam is
// the asking window, which gets the text (with its NUL) as WM_COPYDATA, dwData this
// message's id, before the query returns 1 (0: no window to tell).
constexpr const char* VT_TRAY_TIP_QUERY = "VTBRIDGE QUERY:TRAY TIP";
// Its sibling for the last balloon shown: its title and text with a tab between, "" when
// none was, told the same way.
constexpr const char* VT_BALLOON_QUERY = "VTBRIDGE QUERY:BALLOON";

// The viewer port: the listener takes it on every local IPv4 address, or on the one
// address it is given.
constexpr unsigned short VIEWER_PORT = 5492;

// The maker's values that Programs and Features shows for the package (its help link,
// "about" link, contact and comment). installer/build-msi.sh reads them from here, each
// as one line `constexpr const char* NAME = "value";`; the installer's tests compare
// what Windows Installer registered with them.
constexpr const char* MAKER_HELP_LINK = "https://www.ostrevan.example/vantrel-bridge/support";
constexpr const char* MAKER_ABOUT_LINK = "https://www.ostrevan.example/vantrel-bridge";
constexpr const char* MAKER_CONTACT = "Ostrevan support";
constexpr const char* PRODUCT_COMMENT = "Relays a remote viewer to a docked Windows CE handheld";
// The package's texts in the French build's package (VantrelBridge-fr-CA.msi): the comment
// (Programs and Features, the summary, the Start-menu shortcut) and the optional feature's
// title, each in English and in French (Canada); one wording each, used everywhere.
// (One line each: build-msi.sh reads them so.)
constexpr const char* PRODUCT_COMMENT_FR_CA = "Relaie un visualiseur distant vers un appareil de poche Windows CE sur sa station d'accueil";
constexpr const char* PROBE_FEATURE_TITLE = "The viewer probe (vtprobe.exe)";
constexpr const char* PROBE_FEATURE_TITLE_FR_CA = "La sonde de visualiseur (vtprobe.exe)";
