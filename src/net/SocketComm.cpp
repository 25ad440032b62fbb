#include "net/SocketComm.h"

#include "diag/Log.h"
#include "net/Sensitivity.h"
#include "net/ViewerAccess.h"
#include "net/WinLock.h"

#include <mstcpip.h>
#include <ws2tcpip.h>

#include <stdio.h>
#include <string.h>

// The count of keep-alive probes (Windows 10 and later); mingw's headers lack it.
#ifndef TCP_KEEPCNT
#define TCP_KEEPCNT 16
#endif

std::atomic<int> g_Sensitivity{0};

namespace {

// Objects alive, and whether the first one got the socket library going. Objects are
// made and destroyed on the main thread; the interlocked count costs nothing extra.
volatile LONG s_LiveObjects = 0;
bool s_WinsockStarted = false;

CSocketComm::TickSource s_Tick = GetTickCount;
CSocketComm::AcceptCall s_Accept = accept;

// Accept errors that say the caller left the queue before we took it: the one behind
// it is still there, and so is the listener.
bool CallerWentAway(int code)
{
    return code == WSAECONNRESET || code == WSAECONNABORTED || code == WSAENETRESET ||
           code == WSAETIMEDOUT || code == WSAEWOULDBLOCK;
}

DWORD Now() { return s_Tick(); }

// Everything but FD_WRITE; a connection leaves out FD_ACCEPT too.
constexpr long LISTENER_EVENTS = FD_READ | FD_OOB | FD_ACCEPT | FD_CONNECT | FD_CLOSE |
                                 FD_QOS | FD_GROUP_QOS;
constexpr long CONNECTION_EVENTS = LISTENER_EVENTS & ~FD_ACCEPT;

// The working buffer of LogSocketError and the room its longest suffix needs
// (" [unknown error -2147483648]" and its NUL).
constexpr size_t ERROR_TEXT_SIZE = 352;
constexpr size_t ERROR_SUFFIX_ROOM = 32;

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

unsigned Hex32(UINT_PTR value) { return static_cast<unsigned>(value); }

const char* ErrorName(int code)
{
    switch (code) {
    case WSAEINVAL: return " [WSAEINVAL]";
    case WSAEWOULDBLOCK: return " [WSAEWOULDBLOCK]";
    case WSAEINPROGRESS: return " [WSAEINPROGRESS]";
    case WSAENOTSOCK: return " [WSAENOTSOCK]";
    case WSAEADDRINUSE: return " [WSAEADDRINUSE]";
    case WSAEADDRNOTAVAIL: return " [WSAEADDRNOTAVAIL]";
    case WSAENETDOWN: return " [WSAENETDOWN]";
    case WSAETIMEDOUT: return " [WSAETIMEDOUT]";
    case WSAECONNREFUSED: return " [WSAECONNREFUSED]";
    case WSANOTINITIALISED: return " [WSANOTINITIALISED]";
    default: return nullptr;
    }
}

}  // namespace

// Keeps one owner call counted for its whole length.
class CSocketUse {
public:
    explicit CSocketUse(CSocketComm* object) : m_Object(object), m_Entered(object->Enter()) {}
    ~CSocketUse()
    {
        if (m_Entered)
            m_Object->Leave();
    }
    CSocketUse(const CSocketUse&) = delete;
    CSocketUse& operator=(const CSocketUse&) = delete;
    bool Entered() const { return m_Entered; }

private:
    CSocketComm* m_Object;
    bool m_Entered;
};

#define VT_IN_USE(name) CSocketUse name(this)

DWORD TickElapsed(DWORD start, DWORD now)
{
    if (now >= start)
        return now - start;
    return (0xFFFFFFFFu - start) + now;
}

void CSocketComm::SetTickSource(TickSource source) { s_Tick = source ? source : GetTickCount; }

CSocketComm::CSocketComm()
    : m_NetworkEvent(WE_NONE), m_LastActivity(0), m_State(SC_STATE_CLOSED),
      m_Socket(INVALID_SOCKET), m_Released(WE_MANUAL_RESET)
{
    if (InterlockedIncrement(&s_LiveObjects) == 1) {
        WSADATA data;
        if (WSAStartup(MAKEWORD(1, 1), &data) != 0) {
            s_WinsockStarted = false;
            LogAlways("SC::SC:Could not initiatize winsock");
        } else {
            s_WinsockStarted = true;
        }
    }
    m_LastActivity = Now();
}

CSocketComm::~CSocketComm()
{
    // Nobody may use an object that is being destroyed, so no owner is waited for.
    ReleaseHandles();
    if (InterlockedDecrement(&s_LiveObjects) == 0 && s_WinsockStarted) {
        WSACleanup();
        s_WinsockStarted = false;
    }
}

// The fourteen stream methods the relay never calls. QueryInterface refuses every
// interface rather than claim success without producing one.
HRESULT STDMETHODCALLTYPE CSocketComm::QueryInterface(REFIID, void** object)
{
    if (object)
        *object = nullptr;
    return E_NOINTERFACE;
}
ULONG STDMETHODCALLTYPE CSocketComm::AddRef() { return 0; }
ULONG STDMETHODCALLTYPE CSocketComm::Release() { return 0; }
HRESULT STDMETHODCALLTYPE CSocketComm::Seek(LARGE_INTEGER, DWORD, ULARGE_INTEGER*) { return S_OK; }
HRESULT STDMETHODCALLTYPE CSocketComm::SetSize(ULARGE_INTEGER) { return S_OK; }
HRESULT STDMETHODCALLTYPE CSocketComm::CopyTo(IStream*, ULARGE_INTEGER, ULARGE_INTEGER*,
                                              ULARGE_INTEGER*)
{
    return S_OK;
}
HRESULT STDMETHODCALLTYPE CSocketComm::Commit(DWORD) { return S_OK; }
HRESULT STDMETHODCALLTYPE CSocketComm::Revert() { return S_OK; }
HRESULT STDMETHODCALLTYPE CSocketComm::LockRegion(ULARGE_INTEGER, ULARGE_INTEGER, DWORD)
{
    return S_OK;
}
HRESULT STDMETHODCALLTYPE CSocketComm::UnlockRegion(ULARGE_INTEGER, ULARGE_INTEGER, DWORD)
{
    return S_OK;
}
HRESULT STDMETHODCALLTYPE CSocketComm::Stat(STATSTG*, DWORD) { return S_OK; }
HRESULT STDMETHODCALLTYPE CSocketComm::Clone(IStream**) { return S_OK; }
HRESULT STDMETHODCALLTYPE CSocketComm::SetRapiStat(DWORD, DWORD) { return S_OK; }
HRESULT STDMETHODCALLTYPE CSocketComm::GetRapiStat(DWORD, DWORD*) { return S_OK; }

// --- Use and release of the handles ---------------------------------------------------
//
// The comm manager closes the connections from the main thread while the relay threads
// may be inside Read, Write or Wait on them. Closing a socket or an event under a
// waiting thread is undefined, and the handle value may at once name a new socket, so
// Close marks the object closing and, when an owner is inside, leaves the release of
// the handles to the last owner call to come out: one way, whether Close waits for it
// or gives up waiting. Close wakes the owner and waits on m_Released; an owner whose
// thread ended inside a call (terminated after its stop time-out) never comes out, so
// Close also watches that thread and does the release itself once it is gone.
//
// Enter and Close each publish their mark before they look at the other's (interlocked,
// full barriers): either the owner sees the closing mark and backs out, or Close sees
// the owner inside and owes it the release. m_Release goes 0 (none owed) -> 1 (owed)
// -> 2 (being done) -> 0; whoever moves it from 1 to 2 does the release.

DWORD CSocketComm::s_CloseWaitMs = SC_CLOSE_WAIT_MS;

void CSocketComm::SetCloseWait(DWORD ms) { s_CloseWaitMs = ms; }

void CSocketComm::SetAcceptCall(AcceptCall call) { s_Accept = call ? call : accept; }

bool CSocketComm::Enter()
{
    // Before the count, so that a Close that sees us inside also sees who we are.
    m_OwnerThreadId = GetCurrentThreadId();
    InterlockedIncrement(&m_InUse);
    if (InterlockedCompareExchange(&m_Closing, 0, 0) != 0) {
        Leave();
        return false;
    }
    return true;
}

void CSocketComm::Leave()
{
    if (InterlockedDecrement(&m_InUse) == 0 &&
        InterlockedCompareExchange(&m_Release, 2, 1) == 1)
        FinishRelease();
}

void CSocketComm::FinishRelease()
{
    CWinLock lock(&m_CloseLock);
    ReleaseHandles();
    InterlockedExchange(&m_Closing, 0);
    InterlockedExchange(&m_Release, 0);
    m_Released.Set();
}

void CSocketComm::ReleaseHandles()
{
    if (m_Socket != INVALID_SOCKET) {
        closesocket(m_Socket);
        m_Socket = INVALID_SOCKET;
    }
    m_State = SC_STATE_CLOSED;
    m_NetworkEvent.Close();
}

bool CSocketComm::Close()
{
    DWORD owner = 0;
    {
        CWinLock lock(&m_CloseLock);
        if (InterlockedCompareExchange(&m_Release, 0, 0) == 0) {
            InterlockedExchange(&m_Closing, 1);
            if (InterlockedCompareExchange(&m_InUse, 0, 0) == 0) {
                ReleaseHandles();
                InterlockedExchange(&m_Closing, 0);
                return true;
            }
            m_Released.Reset();
            InterlockedExchange(&m_Release, 1);
            // The owner may have left between the test and the mark: then nobody else
            // will claim the release.
            if (InterlockedCompareExchange(&m_InUse, 0, 0) == 0 &&
                InterlockedCompareExchange(&m_Release, 2, 1) == 1) {
                ReleaseHandles();
                InterlockedExchange(&m_Closing, 0);
                InterlockedExchange(&m_Release, 0);
                m_Released.Set();
                return true;
            }
            // A Wait wakes on its network event (a socket event object is an event); a
            // select sees the closing mark within one slice; a stalled Write within one
            // retry pause.
            m_NetworkEvent.Set();
        }
        // Else an earlier Close still waits for the owner, or gave up: wait as it did.
        owner = m_OwnerThreadId;
    }

    // No thread of that id any more: it ended inside its call and will never come out.
    HANDLE ownerThread = owner ? OpenThread(SYNCHRONIZE, FALSE, owner) : nullptr;
    bool ownerGone = owner && !ownerThread;
    if (!ownerGone) {
        HANDLE watch[2] = {m_Released.GetHandle(), ownerThread};
        const DWORD waited =
            WaitForMultipleObjects(ownerThread ? 2 : 1, watch, FALSE, s_CloseWaitMs);
        if (waited == WAIT_OBJECT_0) {
            CloseHandle(ownerThread);
            return true;
        }
        ownerGone = ownerThread && waited == WAIT_OBJECT_0 + 1;
    }
    if (ownerThread)
        CloseHandle(ownerThread);
    if (ownerGone && InterlockedCompareExchange(&m_Release, 2, 1) == 1) {
        LogAlways("SC::Close:Owner thread ended inside a call, releasing");
        InterlockedExchange(&m_InUse, 0);
        FinishRelease();
        return true;
    }
    if (InterlockedCompareExchange(&m_Release, 0, 0) != 0)
        LogAlways("SC::Close:Socket still in use by another thread, release deferred");
    return true;
}

bool CSocketComm::Install(SOCKET socket, HANDLE event, int state)
{
    CWinLock lock(&m_CloseLock);
    if (InterlockedCompareExchange(&m_Release, 0, 0) != 0) {
        closesocket(socket);
        if (event)
            CloseHandle(event);
        return false;
    }
    ReleaseHandles();
    m_Socket = socket;
    if (event)
        m_NetworkEvent.Attach(event);
    m_State = state;
    return true;
}

// --- Error names ------------------------------------------------------------------------

void CSocketComm::LogSocketError(const char* text) { LogSocketErrorCode(text, WSAGetLastError()); }

void CSocketComm::LogSocketErrorCode(const char* text, int code)
{
    char message[ERROR_TEXT_SIZE];
    // Callers' texts are short; a longer one is cut so that the error name still fits.
    int used = snprintf(message, sizeof message, "%.*s",
                        static_cast<int>(sizeof message - ERROR_SUFFIX_ROOM), text ? text : "");
    if (used < 0)
        used = 0;
    if (const char* name = ErrorName(code))
        snprintf(message + used, sizeof message - used, "%s", name);
    else
        snprintf(message + used, sizeof message - used, " [unknown error %d]", code);
    LogAlways("%s", message);
}

// --- Waiting for readability ----------------------------------------------------------

int CSocketComm::SetForRead(const timeval* timeout)
{
    VT_IN_USE(inUse);
    if (!inUse.Entered())
        return SCR_ERR;
    const bool limited = timeout != nullptr;
    const DWORD total =
        limited ? static_cast<DWORD>(timeout->tv_sec) * 1000u +
                      static_cast<DWORD>(timeout->tv_usec) / 1000u
                : 0;
    const DWORD start = GetTickCount();
    for (;;) {
        if (IsClosing())
            return SCR_ERR;
        DWORD slice = SC_SELECT_SLICE_MS;
        if (limited) {
            const DWORD spent = TickElapsed(start, GetTickCount());
            if (spent >= total)
                return SCR_TIMEOUT;
            if (total - spent < slice)
                slice = total - spent;
        }
        fd_set readable;
        FD_ZERO(&readable);
        FD_SET(m_Socket, &readable);
        timeval wait;
        wait.tv_sec = static_cast<long>(slice / 1000);
        wait.tv_usec = static_cast<long>(slice % 1000) * 1000;
        const int r = select(0, &readable, nullptr, nullptr, &wait);
        if (r == SOCKET_ERROR) {
            LogAlways("SC::SetForRead:Error %xH on select", static_cast<unsigned>(WSAGetLastError()));
            return SCR_ERR;
        }
        if (r > 0)
            return SCR_OK;
    }
}

// --- Read and Write -------------------------------------------------------------------

SensitivityWaits WaitsForSensitivity(int sensitivity)
{
    long first;
    switch (sensitivity) {
    case 1: first = SENSITIVITY_WAIT_1_S; break;
    case 2: first = SENSITIVITY_WAIT_2_S; break;
    case SENSITIVITY_NO_LIMIT: return SensitivityWaits{-1, -1};
    default: first = SENSITIVITY_WAIT_0_S; break;
    }
    return SensitivityWaits{first, ShortenedWait(first)};
}

long ShortenedWait(long firstSeconds)
{
    long shortened = firstSeconds / SENSITIVITY_SHORT_DIVISOR;
    if (shortened < SENSITIVITY_SHORT_MIN_S)
        shortened = SENSITIVITY_SHORT_MIN_S;
    if (shortened > SENSITIVITY_SHORT_MAX_S)
        shortened = SENSITIVITY_SHORT_MAX_S;
    return shortened;
}

HRESULT STDMETHODCALLTYPE CSocketComm::Read(void* buffer, ULONG count, ULONG* countRead)
{
    const SensitivityWaits waits =
        WaitsForSensitivity(g_Sensitivity.load(std::memory_order_relaxed));
    if (count == 0) {
        *countRead = 0;
        return S_OK;
    }
    VT_IN_USE(inUse);
    if (!inUse.Entered()) {
        LogIfEnabled("SC::Read:Connection closed by another thread");
        return E_FAIL;
    }

    char* bytes = static_cast<char*>(buffer);
    ULONG got = 0;
    bool shortened = false;
    long wait = waits.first;
    while (got < count) {
        timeval limit = {wait, 0};
        const int r = SetForRead(wait < 0 ? nullptr : &limit);
        if (r == SCR_TIMEOUT) {
            if (got == 0 || shortened)
                return SC_E_TIMEOUT;
            wait = waits.shortened;
            shortened = true;
            continue;
        }
        if (r != SCR_OK || IsClosing()) {
            if (IsClosing())
                LogIfEnabled("SC::Read:Connection closed by another thread");
            return E_FAIL;
        }
        wait = waits.first;
        shortened = false;
        const int n = recv(m_Socket, bytes + got, static_cast<int>(count - got), 0);
        if (n <= 0) {
            LogSocketError("SC::Read:Error on read");
            return E_FAIL;
        }
        got += static_cast<ULONG>(n);
        m_BytesRead.fetch_add(static_cast<unsigned long long>(n), std::memory_order_relaxed);
    }
    *countRead = count;
    return S_OK;
}

HRESULT STDMETHODCALLTYPE CSocketComm::Write(const void* buffer, ULONG count,
                                             ULONG* countWritten)
{
    DWORD start = Now();
    if (countWritten)
        *countWritten = count;
    m_LastActivity = Now();
    VT_IN_USE(inUse);
    if (!inUse.Entered()) {
        LogIfEnabled("SC::Write:Connection closed by another thread");
        return E_FAIL;
    }

    const char* bytes = static_cast<const char*>(buffer);
    int remaining = static_cast<int>(count);
    char text[96];
    DWORD lastTrace = 0;
    bool traced = false;
    for (;;) {
        const int n = send(m_Socket, bytes, remaining, 0);
        if (n == SOCKET_ERROR) {
            const DWORD now = Now();
            const int code = WSAGetLastError();
            if (IsClosing()) {
                LogIfEnabled("SC::Write:Connection closed by another thread");
                return E_FAIL;
            }
            if (code != WSAEWOULDBLOCK) {
                snprintf(text, sizeof text, "SC::Write:error sending %d bytes", remaining);
                LogSocketErrorCode(text, code);
                return E_FAIL;
            }
            const DWORD elapsed = TickElapsed(start, now);
            if (elapsed >= SC_WRITE_STALL_LIMIT_MS) {
                snprintf(text, sizeof text,
                         "SC::Write:error sending %d bytes (max timeout reached)", remaining);
                LogSocketErrorCode(text, code);
                return E_FAIL;
            }
            // One trace line per pause's worth of waiting, however often the socket
            // wakes us: a peer that takes a few bytes at a time must not flood the log.
            if (g_LogEnabled.load(std::memory_order_relaxed) &&
                (!traced || TickElapsed(lastTrace, now) >= SC_WRITE_RETRY_MS)) {
                LogIfEnabled("SC::Write:Total wait=%dms", static_cast<int>(elapsed));
                lastTrace = now;
                traced = true;
            }
            WaitWritable(SC_WRITE_RETRY_MS);
            continue;
        }
        m_BytesWritten.fetch_add(static_cast<unsigned long long>(n), std::memory_order_relaxed);
        if (n == remaining)
            return S_OK;
        bytes += n;
        remaining -= n;
        start = Now();
    }
}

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
    VT_IN_USE(inUse);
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

// The send buffer was full: waits until the peer has taken some of it (the socket is
// writable again, or in error, which the next send reports), for at most timeoutMs. A
// slow link is then served at its own speed rather than in steps of the pause; a Close
// from another thread is seen within one pause, as the caller checks after every send.
void CSocketComm::WaitWritable(DWORD timeoutMs)
{
    fd_set writable, failed;
    FD_ZERO(&writable);
    FD_ZERO(&failed);
    FD_SET(m_Socket, &writable);
    FD_SET(m_Socket, &failed);
    timeval wait;
    wait.tv_sec = static_cast<long>(timeoutMs / 1000);
    wait.tv_usec = static_cast<long>(timeoutMs % 1000) * 1000;
    if (select(0, nullptr, &writable, &failed, &wait) == SOCKET_ERROR)
        Sleep(timeoutMs);  // never spin: the send that follows names the error
}

// --- Listener and Accept --------------------------------------------------------------

bool CSocketComm::CreateListener(bool withEvent, int backlog, unsigned long listenAddress,
                                 bool quiet, int* error)
{
    Close();
    SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (s == INVALID_SOCKET) {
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
    address.sin_port = htons(SC_VIEWER_PORT);
    if (error)
        *error = 0;
    if (bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address) == SOCKET_ERROR) {
        // Taken first: writing the log line may change the thread's last error.
        const int code = WSAGetLastError();
        if (error)
            *error = code;
        if (quiet) {
            closesocket(s);
            return false;
        }
        LogAlways("SC::CreateListener:Could not bind socket");
        if (listenAddress != INADDR_ANY) {
            // An address of the settings file: say which, and why (one the PC does not
            // have gives WSAEADDRNOTAVAIL).
            char text[96];
            snprintf(text, sizeof text, "SC::CreateListener:Could not bind to %s:%u",
                     FormatIPv4(listenAddress).c_str(), static_cast<unsigned>(SC_VIEWER_PORT));
            LogSocketErrorCode(text, code);
        }
        closesocket(s);
        return false;
    }
    if (listen(s, backlog) == SOCKET_ERROR) {
        if (error)
            *error = WSAGetLastError();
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
            LogAlways("SC::CreateListener:Error associating win event with socket");
            if (event != WSA_INVALID_EVENT)
                WSACloseEvent(event);
            closesocket(s);
            Close();
            return false;
        }
    }
    if (!Install(s, event, SC_STATE_LISTENING)) {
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
    VT_IN_USE(inUse);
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
    if (withEvent) {
        event = WSACreateEvent();
        if (event == WSA_INVALID_EVENT || WSAEventSelect(s, event, CONNECTION_EVENTS) != 0) {
            LogAlways("SC::Accept:Error associating win event with socket");
            if (event != WSA_INVALID_EVENT)
                WSACloseEvent(event);
            closesocket(s);
            target->Close();
            return SCR_ERR;
        }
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

// --- Waiting ------------------------------------------------------------------------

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

int CSocketComm::Wait(HANDLE stopEvent, DWORD timeoutMs, int* bytesAvailable)
{
    // Held before the event's handle is copied into the list, so that a Close from
    // another thread cannot release it under the wait.
    VT_IN_USE(inUse);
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
