// The options a viewer's connection is given once it is accepted.
#include "net/SocketComm.h"

#include <mstcpip.h>
#include <ws2tcpip.h>

// The count of keep-alive probes (Windows 10 and later); mingw's headers lack it.
#ifndef TCP_KEEPCNT
#define TCP_KEEPCNT 16
#endif

void CSocketComm::RaiseSendBuffer(int bytes)
{
    int size = 0;
    int length = sizeof size;
    if (getsockopt(m_Socket, SOL_SOCKET, SO_SNDBUF, reinterpret_cast<char*>(&size), &length) == 0 &&
        size >= bytes)
        return;
    if (setsockopt(m_Socket, SOL_SOCKET, SO_SNDBUF, reinterpret_cast<const char*>(&bytes),
                   sizeof bytes) != 0)
        LogSocketError("SC::RaiseSendBuffer:Error setting the send buffer");
}

bool CSocketComm::SetKeepAlive(DWORD idleMs, DWORD intervalMs, int probes)
{
    COwnerCall inUse(m_Close);
    if (!inUse.Entered())
        return false;
    tcp_keepalive values = {};
    values.onoff = 1;
    values.keepalivetime = idleMs;
    values.keepaliveinterval = intervalMs;
    DWORD returned = 0;
    if (WSAIoctl(m_Socket, SIO_KEEPALIVE_VALS, &values, sizeof values, nullptr, 0, &returned,
                 nullptr, nullptr) != 0) {
        LogSocketError("SC::SetKeepAlive:Error setting the keep-alive times");
        // The system's own times are still better than none.
        const BOOL on = TRUE;
        if (setsockopt(m_Socket, SOL_SOCKET, SO_KEEPALIVE, reinterpret_cast<const char*>(&on),
                       sizeof on) != 0) {
            LogSocketError("SC::SetKeepAlive:Error switching keep-alive on");
            return false;
        }
    }
    // Older systems have a fixed count of probes and refuse this; their count holds then.
    const DWORD count = static_cast<DWORD>(probes);
    setsockopt(m_Socket, IPPROTO_TCP, TCP_KEEPCNT, reinterpret_cast<const char*>(&count),
               sizeof count);
    return true;
}

