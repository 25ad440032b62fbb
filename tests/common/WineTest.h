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
