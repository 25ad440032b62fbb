/*
 * Tries the one window's filter first and opens the whole process to the message only when that
 * export is missing or its call fails.
 */
#include "shell/MessageFilter.h"

void AllowThroughMessageFilter(HWND window, UINT message)
{
    // RegisterWindowMessage gives 0 when it fails, which names no message to let through.
    if (!message)
        return;
    HMODULE user32 = ::GetModuleHandleA("user32.dll");
    if (!user32)
        return;
    using PerWindowFn = BOOL(WINAPI*)(HWND, UINT, DWORD, void*);
    using ProcessFn = BOOL(WINAPI*)(UINT, DWORD);
    constexpr DWORD ALLOW = 1;  // MSGFLT_ALLOW, and MSGFLT_ADD for the process-wide form
    if (auto perWindow = reinterpret_cast<PerWindowFn>(reinterpret_cast<void*>(
            ::GetProcAddress(user32, "ChangeWindowMessageFilterEx")))) {
        if (perWindow(window, message, ALLOW, nullptr))
            return;
    }
    if (auto process = reinterpret_cast<ProcessFn>(
            reinterpret_cast<void*>(::GetProcAddress(user32, "ChangeWindowMessageFilter"))))
        process(message, ALLOW);
}
