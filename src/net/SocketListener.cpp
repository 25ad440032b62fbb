// The listener on the viewer port and the accept of a viewer's connection into another
// object.
#include "net/SocketComm.h"

#include "diag/Log.h"
#include "net/ViewerAccess.h"

#include <ws2tcpip.h>

#include <stdio.h>

namespace {

CSocketComm::AcceptCall s_Accept = accept;
CSocketComm::SocketCall s_Socket = socket;

// Accept errors that say the caller left the queue before we took it: the one behind
// it is still there, and so is the listener. Wine reports a queued caller that reset
// (a connect-and-close with a zero linger) as WSAENOTCONN.
bool CallerWentAway(int code)
{
    return code == WSAECONNRESET || code == WSAECONNABORTED || code == WSAENETRESET ||
           code == WSAETIMEDOUT || code == WSAEWOULDBLOCK || code == WSAENOTCONN;
}

// Everything but FD_WRITE; a connection leaves out FD_ACCEPT too.
constexpr long LISTENER_EVENTS = FD_READ | FD_OOB | FD_ACCEPT | FD_CONNECT | FD_CLOSE |
                                 FD_QOS | FD_GROUP_QOS;
constexpr long CONNECTION_EVENTS = LISTENER_EVENTS & ~FD_ACCEPT;

// Wine hands a bind to Linux, which refuses the port for a minute after we closed a
// viewer's connection first (TIME_WAIT); Windows does not. Asked once.
bool RunningUnderWine()
{
    static int wine = -1;
    if (wine < 0) {
        HMODULE ntdll = GetModuleHandleA("ntdll.dll");
        wine = ntdll && GetProcAddress(ntdll, "wine_get_version") ? 1 : 0;
    }
    return wine == 1;
}

// A socket event object told of these events on s; null, with failure logged, when
// there can be none.
HANDLE EventFor(SOCKET s, long events, const char* failure)
{
    HANDLE event = WSACreateEvent();
    if (event != WSA_INVALID_EVENT && WSAEventSelect(s, event, events) == 0)
        return event;
    LogAlways("%s", failure);
    if (event != WSA_INVALID_EVENT)
        WSACloseEvent(event);
    return nullptr;
}

}  // namespace

void CSocketComm::SetAcceptCall(AcceptCall call) { s_Accept = call ? call : accept; }
void CSocketComm::SetSocketCall(SocketCall call) { s_Socket = call ? call : socket; }

bool CSocketComm::CreateListener(bool withEvent, int backlog, unsigned long listenAddress,
                                 bool quiet, int* error, ListenStep* step)
{
    Close();
    int unused = 0;
    if (!error)
        error = &unused;
    ListenStep unusedStep = LISTEN_MADE;
    if (!step)
        step = &unusedStep;
    *error = 0;
    *step = LISTEN_MADE;
    SOCKET s = s_Socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (s == INVALID_SOCKET) {
        *error = WSAGetLastError();
        *step = LISTEN_SOCKET;
        if (!quiet)
            LogAlways("Could not create socket");
        return false;
    }
    if (RunningUnderWine()) {
        // Makes Linux bind as Windows does with no option: a port whose old connections
        // linger in TIME_WAIT is free, one that another socket listens on is not.
        const BOOL on = TRUE;
        setsockopt(s, SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<const char*>(&on), sizeof on);
    }
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(listenAddress);
    address.sin_port = htons(VIEWER_PORT);
    if (bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address) == SOCKET_ERROR) {
        // Taken first: writing the log line may change the thread's last error.
        const int code = WSAGetLastError();
        *error = code;
        *step = LISTEN_BIND;
        if (quiet) {
            closesocket(s);
            return false;
        }
        LogAlways("SC::CreateListener:Could not bind socket");
        if (listenAddress != INADDR_ANY) {
            // An address of the settings file: say which, and why (one the PC does not
            // have gives WSAEADDRNOTAVAIL).
            char text[96];
            // help: troubleshooting.htm
            snprintf(text, sizeof text, "SC::CreateListener:Could not bind to %s:%u",
                     FormatIPv4(listenAddress).c_str(), static_cast<unsigned>(VIEWER_PORT));
            LogSocketErrorCode(text, code);
        }
        closesocket(s);
        return false;
    }
    if (listen(s, backlog) == SOCKET_ERROR) {
        *error = WSAGetLastError();
        *step = LISTEN_LISTEN;
        if (!quiet)
            LogAlways("SC::CreateListener:Could not listen on socket");
        closesocket(s);
        return false;
    }
    // The event is tied to the new socket before the object takes it, so that a Close
    // from another thread never finds half a listener.
    HANDLE event = nullptr;
    if (withEvent) {
        event = WSACreateEvent();
        if (event == WSA_INVALID_EVENT || WSAEventSelect(s, event, LISTENER_EVENTS) != 0) {
            *error = WSAGetLastError();
            *step = LISTEN_EVENT;
            if (!quiet)
                LogAlways("SC::CreateListener:Error associating win event with socket");
            if (event != WSA_INVALID_EVENT)
                WSACloseEvent(event);
            closesocket(s);
            Close();
            return false;
        }
    }
    if (!Install(s, event, SC_STATE_LISTENING)) {
        *step = LISTEN_INSTALL;
        if (!quiet)
            LogAlways("SC::CreateListener:Socket still in use by another thread");
        return false;
    }
    return true;
}

int CSocketComm::Accept(CSocketComm* target, ULONG timeoutSeconds, bool withEvent,
                        bool keepNagle)
{
    if (m_State != SC_STATE_LISTENING || target == this)
        return SCR_ERR;
    COwnerCall inUse(m_Close);
    if (!inUse.Entered())
        return SCR_ERR;
    timeval limit = {static_cast<long>(timeoutSeconds), 0};
    const int r = SetForRead(timeoutSeconds ? &limit : nullptr);
    if (r != SCR_OK)
        return r;
    sockaddr_in peer = {};
    int peerSize = sizeof peer;
    SOCKET s = s_Accept(m_Socket, reinterpret_cast<sockaddr*>(&peer), &peerSize);
    if (s == INVALID_SOCKET) {
        const int code = WSAGetLastError();
        if (CallerWentAway(code)) {
            LogIfEnabled("SC::Accept:The pending caller went away first (error %d)", code);
            return SCR_GONE;
        }
        LogIfEnabled("SC::Accept:Error accepting socket");
        return SCR_ERR;
    }
    target->Close();
    if (!keepNagle) {
        const BOOL on = TRUE;
        setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&on), sizeof on);
    }
    if (g_LogEnabled.load(std::memory_order_relaxed))
        LogIfEnabled("SC::Accept:Accepted sock[%x]H on listening sock[%x]H", Hex32(s),
                     Hex32(m_Socket));
    // As in CreateListener, the target takes the socket only when it is complete.
    HANDLE event = nullptr;
    if (withEvent &&
        !(event = EventFor(s, CONNECTION_EVENTS, "SC::Accept:Error associating win event with socket"))) {
        closesocket(s);
        target->Close();
        return SCR_ERR;
    }
    if (!target->Install(s, event, SC_STATE_CONNECTED)) {
        LogAlways("SC::Accept:Target still in use by another thread");
        return SCR_ERR;
    }
    target->m_PeerAddress = peer.sin_family == AF_INET ? ntohl(peer.sin_addr.s_addr) : 0;
    target->m_PeerPort = peer.sin_family == AF_INET ? ntohs(peer.sin_port) : 0;
    target->ResetTraffic();
    return SCR_OK;
}

