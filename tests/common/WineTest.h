// Small helpers that every test program running under Wine needs.
#pragma once

#include <winsock2.h>
#include <windows.h>

#include <functional>
#include <string>

namespace vttest {

// The build hands us Linux paths; Wine sees the root file system as drive Z:.
inline std::string WinePath(const std::string& linuxPath)
{
    std::string path = "Z:" + linuxPath;
    for (char& c : path)
        if (c == '/')
            c = '\\';
    return path;
}

// Polls condition every 20 ms until it holds or the time is up; its last answer.
inline bool WaitFor(const std::function<bool()>& condition, DWORD timeoutMs)
{
    const DWORD start = GetTickCount();
    for (;;) {
        if (condition())
            return true;
        if (GetTickCount() - start >= timeoutMs)
            return condition();
        Sleep(20);
    }
}

// Runs a program with its output and errors going into a pipe that is read as it comes,
// for at most timeoutMs; one that does not end in time is ended. *exitCode is DWORD(-1)
// unless the program ended by itself.
enum RunOutcome { RUN_NOT_STARTED, RUN_ENDED, RUN_TIMED_OUT };
inline RunOutcome RunCaptured(const std::string& exe, const std::string& arguments, DWORD timeoutMs,
                              std::string* output, DWORD* exitCode)
{
    output->clear();
    *exitCode = DWORD(-1);
    SECURITY_ATTRIBUTES inherit = {sizeof inherit, nullptr, TRUE};
    HANDLE readEnd = nullptr, writeEnd = nullptr;
    if (!::CreatePipe(&readEnd, &writeEnd, &inherit, 0))
        return RUN_NOT_STARTED;
    ::SetHandleInformation(readEnd, HANDLE_FLAG_INHERIT, 0);
    STARTUPINFOA startup = {};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdOutput = startup.hStdError = writeEnd;
    startup.hStdInput = ::GetStdHandle(STD_INPUT_HANDLE);
    std::string commandLine = "\"" + exe + "\"" + (arguments.empty() ? "" : " " + arguments);
    PROCESS_INFORMATION process = {};
    const BOOL started = ::CreateProcessA(exe.c_str(), &commandLine[0], nullptr, nullptr, TRUE,
                                          CREATE_NO_WINDOW, nullptr, nullptr, &startup, &process);
    ::CloseHandle(writeEnd);
    bool ended = false;
    if (started) {
        // Drained while it runs, so that a full pipe cannot stop the program; a program that
        // hangs with the pipe open is noticed by the time limit, not by a read that blocks.
        const DWORD start = ::GetTickCount();
        char buffer[512];
        for (;;) {
            ended = ::WaitForSingleObject(process.hProcess, 20) == WAIT_OBJECT_0;
            DWORD waiting = 0, got = 0;
            while (::PeekNamedPipe(readEnd, nullptr, 0, nullptr, &waiting, nullptr) && waiting &&
                   ::ReadFile(readEnd, buffer, sizeof buffer, &got, nullptr) && got)
                output->append(buffer, got);
            if (ended || ::GetTickCount() - start >= timeoutMs)
                break;
        }
        if (ended) {
            ::GetExitCodeProcess(process.hProcess, exitCode);
        } else {
            ::TerminateProcess(process.hProcess, 99);
            ::WaitForSingleObject(process.hProcess, 5000);
        }
        ::CloseHandle(process.hThread);
        ::CloseHandle(process.hProcess);
    }
    ::CloseHandle(readEnd);
    return !started ? RUN_NOT_STARTED : ended ? RUN_ENDED : RUN_TIMED_OUT;
}

// Winsock for the test's own sockets (viewers, fake handhelds), started once.
inline void EnsureWinsock()
{
    struct WinsockUp {
        WinsockUp()
        {
            WSADATA data;
            WSAStartup(MAKEWORD(2, 2), &data);
        }
        ~WinsockUp() { WSACleanup(); }
    };
    static WinsockUp up;
}

}  // namespace vttest
