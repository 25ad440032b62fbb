// The notification area's process held still, as a busy shell holds a tray call: the
// program's thread then waits inside Shell_NotifyIcon and handles what is sent to it.
#pragma once

#include <windows.h>

namespace vtshell {

// Resumes the notification area's process when the test ends, whatever happened.
class ShellHeld {
public:
    ShellHeld()
    {
        DWORD pid = 0;
        GetWindowThreadProcessId(FindWindowA("Shell_TrayWnd", nullptr), &pid);
        if (pid && pid != GetCurrentProcessId())
            m_Process = OpenProcess(PROCESS_SUSPEND_RESUME, FALSE, pid);
        HMODULE ntdll = GetModuleHandleA("ntdll.dll");
        m_Suspend = reinterpret_cast<Call>(GetProcAddress(ntdll, "NtSuspendProcess"));
        m_Resume = reinterpret_cast<Call>(GetProcAddress(ntdll, "NtResumeProcess"));
    }
    ~ShellHeld()
    {
        Resume();
        if (m_Process)
            CloseHandle(m_Process);
    }
    bool Suspend()
    {
        m_Held = m_Process && m_Suspend && m_Resume && m_Suspend(m_Process) == 0;
        return m_Held;
    }
    void Resume()
    {
        if (m_Held)
            m_Resume(m_Process);
        m_Held = false;
    }

private:
    using Call = LONG(WINAPI*)(HANDLE);
    HANDLE m_Process = nullptr;
    Call m_Suspend = nullptr;
    Call m_Resume = nullptr;
    bool m_Held = false;
};

}  // namespace vtshell
