// The desktop that a test's windows and tray icons need: Wine's explorer, with its
// notification area.
#pragma once

#include <windows.h>
#include <shellapi.h>

namespace vttest {

// Wine starts the desktop for the first process that asks for one and has that process
// wait until it settles, and its notification area comes a moment later still. A program
// under test that has to start it shows its first window late, and a shell call made
// before the area is there is refused. So every test program that shows anything brings
// the desktop up first, here, and waits until its notification area takes an icon.
// (The desktop keeps the standard error of whoever started it open until it ends, after
// the last program on it: the test program that started it then ends late as CTest sees
// it. Handing it another standard error from here did not stop that under Wine 8.)
// False when the notification area did not come within the limit.
inline bool EnsureDesktop(DWORD timeoutMs = 60000)
{
    static bool ready = false;
    if (ready)
        return true;
    GetDesktopWindow();
    const DWORD start = GetTickCount();
    while (!FindWindowA("Shell_TrayWnd", nullptr)) {
        if (GetTickCount() - start >= timeoutMs)
            return false;
        Sleep(20);
    }
    // An icon of our own for as long as the test program runs. Wine's stand-alone
    // notification area hides its window when its last icon goes, and without a window
    // manager the hide waits two seconds for one: every shell call that took away the
    // icon of a test (or of the program under test, as it ends) would sit that out.
    HWND keeper = CreateWindowExA(0, "STATIC", "test icon keeper", WS_POPUP, 0, 0, 1, 1, nullptr,
                                  nullptr, nullptr, nullptr);
    NOTIFYICONDATAA icon = {};
    icon.cbSize = NOTIFYICONDATAA_V1_SIZE;
    icon.hWnd = keeper;
    icon.uID = 1;
    icon.uFlags = NIF_ICON;
    icon.hIcon = LoadIconA(nullptr, IDI_APPLICATION);
    while (!keeper || !Shell_NotifyIconA(NIM_ADD, &icon)) {
        if (GetTickCount() - start >= timeoutMs)
            return false;
        Sleep(20);
    }
    ready = true;
    return true;
}

}  // namespace vttest
