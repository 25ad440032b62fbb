// Waiting on a connection or the listener together with the calling thread's stop
// event, and what a network event means for the caller.
#include "net/SocketComm.h"

#include "diag/Log.h"

int CSocketComm::CheckActivity()
{
    if (m_State == SC_STATE_LISTENING)
        return SCR_OK;
    const DWORD idle = TickElapsed(m_LastActivity, Now());
    if (idle > SC_INACTIVITY_LIMIT_MS) {
        LogIfEnabled("SC::CheckActivity : connection Sock=%xH after %dms of inactivity",
                     Hex32(m_Socket), static_cast<int>(idle));
        LogIfEnabled("SC::Wait : Checking for inactivity");
        return SCR_INACTIVE;
    }
    return SCR_OK;
}

bool CSocketComm::PeerHasLeft()
{
    COwnerCall inUse(m_Close);
    if (!inUse.Entered() || IsClosing() || m_Socket == INVALID_SOCKET)
        return true;
    // select first: on a blocking socket the peek below must not wait.
    fd_set readable;
    FD_ZERO(&readable);
    FD_SET(m_Socket, &readable);
    timeval now = {0, 0};
    if (select(0, &readable, nullptr, nullptr, &now) != 1)
        return false;  // nothing to read, or no telling: not gone
    char byte;
    const int peeked = recv(m_Socket, &byte, 1, MSG_PEEK);
    if (peeked > 0)
        return false;
    return peeked == 0 || WSAGetLastError() != WSAEWOULDBLOCK;
}

int CSocketComm::Wait(HANDLE stopEvent, DWORD timeoutMs, int* bytesAvailable)
{
    // Held before the event's handle is copied into the list, so that a Close from
    // another thread cannot release it under the wait.
    COwnerCall inUse(m_Close);
    m_EventList.Clear();
    m_EventList.Add(stopEvent, nullptr);
    m_EventList.Add(&m_NetworkEvent, nullptr);
    if (CheckActivity() == SCR_INACTIVE)
        return SCR_INACTIVE;
    if (!inUse.Entered())
        return SCR_ERR;
    for (;;) {
        if (IsClosing())
            return SCR_ERR;
        int index = -1;
        switch (m_EventList.Wait(timeoutMs, &index)) {
        case WEL_TIMEOUT:
            return SCR_TIMEOUT;
        case WEL_SIGNALED:
            if (index == 0)
                return SCR_APP_EVENT;
            break;
        default:
            return SCR_ERR;
        }
        if (IsClosing())
            return SCR_ERR;
        const int r = ProcessSockEvent(bytesAvailable);
        if (r != SCR_OK)
            return r;
    }
}

int CSocketComm::ProcessSockEvent(int* bytesAvailable)
{
    LogIfEnabled("SC::ProcessSockEvent : Processing socket event");
    WSANETWORKEVENTS events;
    if (WSAEnumNetworkEvents(m_Socket, m_NetworkEvent.GetHandle(), &events) != 0) {
        // Without the record nothing can be reported; waiting again on an event that
        // was not reset would only spin.
        LogSocketError("SC::ProcessSockEvent : Error on WSAEnumNetworkEvents");
        return SCR_ERR;
    }
    if (events.lNetworkEvents & FD_READ) {
        if (events.iErrorCode[FD_READ_BIT] != 0) {
            LogIfEnabled("SC::ProcessSockEvent : Error on FD_READ");
            return SCR_ERR;
        }
        m_LastActivity = Now();
        return CheckForData(bytesAvailable);
    }
    if (events.lNetworkEvents & FD_CLOSE) {
        if (events.iErrorCode[FD_CLOSE_BIT] == 0) {
            LogIfEnabled("SC::ProcessSockEvent : Received FD_CLOSE");
            return SCR_CLOSED;
        }
        // A reset, or a path that died under keep-alive: the connection is over just as
        // after an orderly close, and the system records the close only this once.
        LogSocketErrorCode("SC::ProcessSockEvent : Error on FD_CLOSE",
                           events.iErrorCode[FD_CLOSE_BIT]);
        return SCR_CLOSED;
    }
    if (events.lNetworkEvents & FD_CONNECT) {
        if (events.iErrorCode[FD_CONNECT_BIT] != 0)
            LogIfEnabled("SC::ProcessSockEvent : Error on FD_CONNECT");
        else
            LogIfEnabled("SC::ProcessSockEvent : Received FD_CONNECT notification");
    }
    if (events.lNetworkEvents & FD_ACCEPT) {
        if (events.iErrorCode[FD_ACCEPT_BIT] == 0)
            return SCR_ACCEPT_REQ;
        LogIfEnabled("CWinTrans::ProcessSockEvent : Error on FD_ACCEPT");
    }
    return SCR_OK;
}

int CSocketComm::CheckForData(int* bytesAvailable)
{
    u_long count = 0;
    if (ioctlsocket(m_Socket, FIONREAD, &count) != 0) {
        LogSocketError("SC::CheckForData : Error on during <ioctlsocket>");
        *bytesAvailable = -1;
        return SCR_MSG_AVAIL;
    }
    if (count == 0) {
        LogIfEnabled("SC::CheckForData : Error, FD_READ 0 bytes");
        *bytesAvailable = 0;
        return SCR_MSG_AVAIL;
    }
    LogIfEnabled("SC::CheckForData : Received %d bytes on Sock%xH", static_cast<int>(count),
                 Hex32(m_Socket));
    *bytesAvailable = static_cast<int>(count);
    return SCR_MSG_AVAIL;
}
