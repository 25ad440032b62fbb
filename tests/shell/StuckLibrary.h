// What the tests of a thread left inside the device library share: the stand-in set to
// keep a thread in CeRapiUninit for good after a visit, a restart due 3 s after that, and
// a way to end the fresh copies the bridge starts of itself (which no fixture started).
#pragma once
#include "ProgramHarness.h"

#include <windows.h>

namespace vtshell {

inline unsigned long long WallClockMs()
{
    FILETIME now;
    GetSystemTimeAsFileTime(&now);
    ULARGE_INTEGER value;
    value.LowPart = now.dwLowDateTime;
    value.HighPart = now.dwHighDateTime;
    return value.QuadPart / 10000;
}

// The copy of the program that has the main window now, and its process id.
inline HWND MainWindowNow(DWORD* processId)
{
    HWND window = FindWindowA(nullptr, MAIN_WINDOW_NAME);
    *processId = 0;
    if (window)
        GetWindowThreadProcessId(window, processId);
    return window;
}

inline int TrayStateOf(HWND window)
{
    static const UINT message = RegisterWindowMessageA(VT_TRAY_STATE_QUERY);
    DWORD_PTR state = 0;
    if (!window || !SendMessageTimeoutA(window, message, 0, 0, SMTO_ABORTIFHUNG, 2000, &state))
        return -1;
    return static_cast<int>(state);
}

// The stuck library's restart is due this long after it got stuck (VT_STUCK_RESTART_S).
constexpr DWORD STUCK_RESTART_MS = 3000;

// The program inherits the test's environment, and so does every copy it starts.
inline void SetStuckLibrary(bool on)
{
    SetEnvironmentVariableA("VT_RAPI_STRICT", on ? "1" : nullptr);
    SetEnvironmentVariableA("VT_RAPI_UNINIT_WAKE_MS", on ? "never" : nullptr);
    SetEnvironmentVariableA("VT_RAPI_UNINIT_RETURN_MS", on ? "never" : nullptr);
    SetEnvironmentVariableA("VT_STUCK_RESTART_S", on ? "3" : nullptr);
}

// Closes the copies that have the main window in turn (terminating one that does not end),
// up to `rounds` of them, stopping at the process `keep` (0: none kept).
inline void EndCopies(int rounds, DWORD keep = 0)
{
    for (int i = 0; i < rounds; ++i) {
        DWORD id = 0;
        HWND window = MainWindowNow(&id);
        if (!window || (keep && id == keep))
            break;
        HANDLE process = OpenProcess(SYNCHRONIZE | PROCESS_TERMINATE, FALSE, id);
        PostMessageA(window, WM_CLOSE, 0, 0);
        if (process) {
            if (WaitForSingleObject(process, 15000) != WAIT_OBJECT_0)
                TerminateProcess(process, 99);
            WaitForSingleObject(process, 5000);
            CloseHandle(process);
        }
    }
}

}  // namespace vtshell
