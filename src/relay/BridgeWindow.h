// The relay's one way to the program's main window: the window that receives
// WM_BRIDGE_RESTART and the tray icon whose state the UI TCP thread sets. The shell
// installs an accessor over its main frame; relay tests install a small test window.
#pragma once

#include "res/resource.h"

#include <windows.h>

// Posted to the main window when a viewer's connection has ended.
constexpr UINT WM_BRIDGE_RESTART = WM_APP + 13;

// The tray icon's state operations, callable from any thread.
class ITrayStatus {
public:
    virtual BOOL ShowState(UINT id) = 0;
    virtual BOOL StopAndShowState(UINT id) = 0;
    virtual BOOL Animate(UINT firstId, UINT lastId) = 0;

protected:
    ~ITrayStatus() = default;
};

struct BridgeWindow {
    HWND hwnd = nullptr;          // where WM_BRIDGE_RESTART goes; null: nowhere
    ITrayStatus* tray = nullptr;  // null: no tray to update
};

using BridgeWindowAccessor = BridgeWindow (*)();

// Installed once by the program (or a test) before the relay starts.
void SetBridgeWindowAccessor(BridgeWindowAccessor accessor);
// The main window as the relay sees it now; empty when no accessor is installed.
BridgeWindow GetBridgeWindow();
