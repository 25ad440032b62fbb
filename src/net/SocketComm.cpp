// The connection's life (Winsock start, the handles and their close from another
// thread), its error names, and the stream methods: Read and Write under their time-outs.
// The listener and Accept are in SocketListener.cpp, the waits in SocketWait.cpp, the
// connection's options in SocketOptions.cpp.
#include "net/SocketComm.h"

#include "diag/Log.h"
#include "net/Sensitivity.h"

#include <stdio.h>
#include <string.h>

namespace {

// Objects alive, and whether the first one got the socket library going. Objects are
// made and destroyed on the main thread; the interlocked count costs nothing extra.
volatile LONG s_LiveObjects = 0;
bool s_WinsockStarted = false;

CSocketComm::TickSource s_Tick = GetTickCount;

// The working buffer of LogSocketError and the room its longest suffix needs
// (" [unknown error -2147483648]" and its NUL).
constexpr size_t ERROR_TEXT_SIZE = 352;
constexpr size_t ERROR_SUFFIX_ROOM = 32;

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

DWORD CSocketComm::Now() { return s_Tick(); }

unsigned CSocketComm::Hex32(SOCKET socket) { return static_cast<unsigned>(socket); }

void CSocketComm::SetTickSource(TickSource source) { s_Tick = source ? source : GetTickCount; }

CSocketComm::CSocketComm()
    : m_NetworkEvent(WE_NONE), m_LastActivity(0), m_State(SC_STATE_CLOSED),
      m_Socket(INVALID_SOCKET), m_Close(this)
{
    if (InterlockedIncrement(&s_LiveObjects) == 1) {
        WSADATA data;
        if (WSAStartup(MAKEWORD(1, 1), &data) != 0) {
            s_WinsockStarted = false;
            // help: troubleshooting.htm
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

// --- Use and release of the handles (the protocol is CCloseUnderOwner's) ---------------

void CSocketComm::SetCloseWait(DWORD ms) { CCloseUnderOwner::SetCloseWait(ms); }

void CSocketComm::ReleaseHandles()
{
    if (m_Socket != INVALID_SOCKET) {
        closesocket(m_Socket);
        m_Socket = INVALID_SOCKET;
    }
    m_State = SC_STATE_CLOSED;
    m_NetworkEvent.Close();
}

// A Wait wakes on its network event (a socket event object is an event); a select sees
// the closing mark within one slice; a stalled Write within one retry pause.
void CSocketComm::WakeOwner() { m_NetworkEvent.Set(); }

bool CSocketComm::Close() { return m_Close.Close(); }

bool CSocketComm::Install(SOCKET socket, HANDLE event, int state)
{
    const bool installed = m_Close.Replace([&] {
        m_Socket = socket;
        if (event)
            m_NetworkEvent.Attach(event);
        m_State = state;
    });
    if (!installed) {
        closesocket(socket);
        if (event)
            CloseHandle(event);
    }
    return installed;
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
    COwnerCall inUse(m_Close);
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
HRESULT STDMETHODCALLTYPE CSocketComm::Read(void* buffer, ULONG count, ULONG* countRead)
{
    const SensitivityWaits waits =
        WaitsForSensitivity(g_Sensitivity.load(std::memory_order_relaxed));
    if (count == 0) {
        *countRead = 0;
        return S_OK;
    }
    COwnerCall inUse(m_Close);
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
            // help: troubleshooting.htm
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
    COwnerCall inUse(m_Close);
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
                // help: troubleshooting.htm
                snprintf(text, sizeof text, "SC::Write:error sending %d bytes", remaining);
                LogSocketErrorCode(text, code);
                return E_FAIL;
            }
            const DWORD elapsed = TickElapsed(start, now);
            if (elapsed >= SC_WRITE_STALL_LIMIT_MS) {
                snprintf(text, sizeof text,
                         // help: troubleshooting.htm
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

