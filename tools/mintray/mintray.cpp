// mintray: the least program that shows one icon in the notification area, as a yardstick
// for the bridge's memory in scripts/bench. One hidden window, one icon (the program's
// own), a message loop; nothing else. It is built like the bridge (same toolchain, same
// static runtime, same manifest), so that what the two differ by under the same Wine is
// what the bridge itself holds. It ends when its window is closed, or after the number
// of seconds given as its argument (so that a script need not find its hidden window on
// another desktop). A tool of ours, not part of what users install.
#include <windows.h>
#include <shellapi.h>

#include <stdlib.h>

namespace {

const UINT kTrayMessage = WM_APP + 1;
const UINT kIconId = 1;
const UINT_PTR kEndTimer = 1;

LRESULT CALLBACK WindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam)
{
    if (message == WM_TIMER && wParam == kEndTimer) {
        DestroyWindow(window);
        return 0;
    }
    if (message == WM_DESTROY) {
        PostQuitMessage(0);
        return 0;
    }
    return DefWindowProcA(window, message, wParam, lParam);
}

}  // namespace

int WINAPI WinMain(HINSTANCE instance, HINSTANCE, LPSTR commandLine, int)
{
    WNDCLASSA windowClass = {};
    windowClass.lpfnWndProc = WindowProc;
    windowClass.hInstance = instance;
    windowClass.lpszClassName = "VtMinTray";
    if (!RegisterClassA(&windowClass))
        return 1;
    HWND window = CreateWindowA("VtMinTray", "mintray", WS_OVERLAPPED, 0, 0, 0, 0,
                                nullptr, nullptr, instance, nullptr);
    if (!window)
        return 1;

    NOTIFYICONDATAA icon = {};
    icon.cbSize = NOTIFYICONDATAA_V1_SIZE;
    icon.hWnd = window;
    icon.uID = kIconId;
    icon.uFlags = NIF_ICON | NIF_MESSAGE | NIF_TIP;
    icon.uCallbackMessage = kTrayMessage;
    icon.hIcon = LoadIconA(instance, MAKEINTRESOURCEA(1));
    lstrcpynA(icon.szTip, "mintray", sizeof icon.szTip);
    if (!Shell_NotifyIconA(NIM_ADD, &icon))
        return 1;

    const long seconds = atol(commandLine);
    if (seconds > 0)
        SetTimer(window, kEndTimer, UINT(seconds * 1000), nullptr);

    MSG message;
    while (GetMessageA(&message, nullptr, 0, 0) > 0) {
        TranslateMessage(&message);
        DispatchMessageA(&message);
    }
    Shell_NotifyIconA(NIM_DELETE, &icon);
    return 0;
}
