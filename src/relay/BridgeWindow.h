// The relay's one way to the program's main window: the window that receives
// WM_BRIDGE_RESTART and WM_BRIDGE_STATE, and what shows the state there. The shell
// installs an accessor over its main frame; relay tests install a small test window.
#pragma once

#include "relay/RelayStatus.h"

#include <windows.h>

// Posted to the main window when a viewer's connection has ended.
constexpr UINT WM_BRIDGE_RESTART = WM_APP + 13;
// Posted to the main window when the person at the PC is to be asked whether a viewer
// may take control: wParam the question's number, lParam the viewer's address (host
// byte order). The main window answers through the comm manager.
constexpr UINT WM_BRIDGE_ASK = WM_APP + 14;
// Posted when that question is over (answered, unanswered in time, or ended by a Stop):
// wParam its number. Whatever still shows it goes.
constexpr UINT WM_BRIDGE_ASK_OVER = WM_APP + 15;
// Posted when a relay thread has reported a state: the main window shows the reports
// queued since (CCommManager::ShowReports). Never sent: the tray's calls into the shell
// may wait on the main window, so a relay thread leaves them to it.
constexpr UINT WM_BRIDGE_STATE = WM_APP + 16;

struct BridgeWindow {
    HWND hwnd = nullptr;              // where WM_BRIDGE_RESTART goes; null: nowhere
    IRelayStatus* status = nullptr;   // null: nobody to tell the state
};

using BridgeWindowAccessor = BridgeWindow (*)();

// Installed once by the program (or a test) before the relay starts.
void SetBridgeWindowAccessor(BridgeWindowAccessor accessor);
// The main window as the relay sees it now; empty when no accessor is installed.
BridgeWindow GetBridgeWindow();
