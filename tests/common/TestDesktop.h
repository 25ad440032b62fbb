// The desktop that a test's windows and tray icons need: Wine's explorer, with its
// notification area.
#pragma once

#include <windows.h>
#include <shellapi.h>


namespace vttest {

// Wine starts the desktop for the first process that asks for one, hands it that
// process's standard error, and has that process wait for it to settle. A test program
// whose desktop it is (directly, or through a program it started) then cannot end, as
// CTest sees it, before the desktop does, which is after the last program on it has
// gone, other tests' included; a program under test that starts it shows its first window
// late. So every test program that shows anything starts it first, here, and waits until
// its notification area takes an icon. Our standard error as Windows hands it on becomes
// NUL for good, so that a desktop started later by us or by a program we start (should
// this one close meanwhile) gets none either; the C runtime took its own stream at start-
// up, so what the test writes still reaches CTest. False when the notification area did
// not come within the limit.
inline bool EnsureDesktop(DWORD timeoutMs = 60000)
{
    static bool ready = false;
    if (ready)
        return true;
    HANDLE nowhere = CreateFileA("NUL", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                 OPEN_EXISTING, 0, nullptr);
    if (nowhere != INVALID_HANDLE_VALUE)
        SetStdHandle(STD_ERROR_HANDLE, nowhere);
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
