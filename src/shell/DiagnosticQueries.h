// What vtctl (and whoever supports the PC) asks the main window, each as a registered
// message: the tray's state id, its tooltip and the last balloon. The texts go back to the
// asking window as WM_COPYDATA, within a bound: a hung asker must not hang the tray.
#pragma once

#include <windows.h>

#include <string>

// Answered with the state id whose icon the tray shows, 0 for none.
extern const UINT g_TrayStateQueryMsg;
// wParam: the asking window; answered with TellAsker (1 told, 0 not).
extern const UINT g_TrayTipQueryMsg;
extern const UINT g_BalloonQueryMsg;

// Tells the window asker the text as WM_COPYDATA from self, its dwData the query's message;
// 1 when the asker took it, 0 when there is no such window or it did not answer in time.
LRESULT TellAsker(HWND self, UINT message, WPARAM asker, const std::string& text,
                  UINT replyMs = 2000);
