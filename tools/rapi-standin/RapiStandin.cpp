// Stand-in RAPI.DLL for tests and the demo: speaks the device link to an emulated
// handheld over loopback TCP. Never ship it beside the product: it would shadow the
// real library.
//
// Sockets and threads. A blocked recv under Wine wakes only when its socket is closed
// from another thread, and a closed handle value may at once name a new socket. So no
// thread here ever sits in a call that acts on a socket: waiting is done with select in
// short slices (select only looks), and recv/send run non-blocking while holding the
// link's lock, after checking that the link is still alive. A blocked read or write
// sleeps in select until its socket is ready, with no slice, so that an idle bridge
// costs nothing here. Ending a link (CeRapiUninit, undock) marks it dead under that same
// lock and wakes those selects through the link's wake socket, a loopback datagram
// socket that each select also watches (shutting the stream socket down would not wake
// them: a socket shut down locally does not become readable). The stream socket's handle
// is closed only when no select uses it any more, so nobody can meet the value once it
// names a new socket.
//
// No C++ library. The bridge loads and frees this library once per viewer visit, and the
// C++ library's threading support (linked in statically) takes a thread-local storage
// slot when a library that carries it is loaded and never gives it back: after about a
// thousand visits the process had no slot left and died inside the next load. So this
// file uses plain buffers, malloc with placement new, and no exceptions (the build
// turns them off); a test loads and frees it many times and counts the slots.
//
// Stream objects. A stream handed out by CeRapiInvoke is the caller's until it calls
// Release (its last reference), which ends the stream's connection. Outside strict mode
// (below) a stream that is never released still goes: the session's streams are
// reclaimed at the next CeRapiInitEx (a new session, after every channel has let go of
// its pointer) or when the library is freed, once no call is inside them.
//
// Strict mode, for tests of a bridge that must cope with a less helpful library. The
// switches are read when the library is loaded:
//   VT_RAPI_STRICT=1                   strict mode on; the others count only with it
//   VT_RAPI_UNINIT_WAKE_MS=N|never     CeRapiUninit breaks the session's streams (and
//                                      so frees the calls blocked in Read, Write and
//                                      CeRapiInvoke) only N ms later; never (the
//                                      default): not at all, they stay blocked until
//                                      their own connection ends (the handheld closes
//                                      the stream, an undock, an invoke's answer time-
//                                      out). Nor is a Load waiting for the handheld told.
//   VT_RAPI_UNINIT_RETURN_MS=N|never   CeRapiUninit returns only N ms after it has done
//                                      its work (default 0); never: it does not return.
//   VT_RAPI_LATE_WRITE_MS=N            a Write that is in progress when its stream
//                                      breaks fails only N ms after the break (default
//                                      1500), after a caller that waits about a second
//                                      has given up on it.
// In strict mode a stream that is never released is never reclaimed.
// Whatever the mode, VT_RAPI_RECORD=path appends one line to that file each time the
// library is freed: "RAPI: N streams not released", N counting the streams that this
// load handed out and that were not released; and one at each CeRapiInitEx, once the
// caller is left to wait for the handheld: "RAPI: session N begun".

#include "device/Rapi.h"

#include "RapiStreamBase.h"
#include "SocketIo.h"

#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <new>

namespace {

// A connect in progress looks at the link's state this often.
constexpr DWORD kSliceMs = 20;
// Retry pause while the handheld refuses the control connection (not docked).
constexpr DWORD kRetryMs = 500;
// How long an invoke waits for the handheld's answer line.
constexpr DWORD kInvokeAnswerMs = 30000;
constexpr size_t kMaxLine = 512;
constexpr size_t kReadBuffer = 16384;

const HRESULT kLinkEnded = HRESULT_FROM_WIN32(ERROR_CONNECTION_ABORTED);
const HRESULT kEndOfStream = HRESULT_FROM_WIN32(ERROR_HANDLE_EOF);

CRITICAL_SECTION g_Lock;  // sessions, the stream list and the last error
bool g_WinsockUp = false;

// The strict mode's switches (see the head of this file), read once at load.
bool g_Strict = false;
DWORD g_UninitWakeMs = 0;    // INFINITE: never
DWORD g_UninitReturnMs = 0;  // INFINITE: never
DWORD g_LateWriteMs = 0;
char g_RecordPath[MAX_PATH] = "";
// Streams this load handed out and that were not released yet.
volatile LONG g_Unreleased = 0;

// "never", a number of milliseconds, or (absent, unreadable) the default.
DWORD MsSwitch(const char* name, DWORD fallback)
{
    char text[32];
    const DWORD n = GetEnvironmentVariableA(name, text, sizeof text);
    if (n == 0 || n >= sizeof text)
        return fallback;
    if (lstrcmpiA(text, "never") == 0)
        return INFINITE;
    char* end = nullptr;
    const unsigned long value = strtoul(text, &end, 10);
    return (end != text && *end == '\0' && value < INFINITE) ? static_cast<DWORD>(value) : fallback;
}

void ReadSwitches()
{
    char text[8];
    const DWORD n = GetEnvironmentVariableA("VT_RAPI_STRICT", text, sizeof text);
    g_Strict = n > 0 && n < sizeof text && strcmp(text, "1") == 0;
    if (g_Strict) {
        g_UninitWakeMs = MsSwitch("VT_RAPI_UNINIT_WAKE_MS", INFINITE);
        g_UninitReturnMs = MsSwitch("VT_RAPI_UNINIT_RETURN_MS", 0);
        g_LateWriteMs = MsSwitch("VT_RAPI_LATE_WRITE_MS", 1500);
        if (g_LateWriteMs == INFINITE)
            g_LateWriteMs = 0;  // a write that never fails is not what the switch is for
    }
    const DWORD length = GetEnvironmentVariableA("VT_RAPI_RECORD", g_RecordPath, sizeof g_RecordPath);
    if (length >= sizeof g_RecordPath)
        g_RecordPath[0] = '\0';
}

// Appends a line to the record file, when there is one.
void Record(const char* line, int length)
{
    if (!g_RecordPath[0] || length <= 0)
        return;
    HANDLE file = CreateFileA(g_RecordPath, FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE,
                              nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return;
    DWORD written = 0;
    WriteFile(file, line, static_cast<DWORD>(length), &written, nullptr);
    CloseHandle(file);
}

// "RAPI: N streams not released", when the library is freed.
void RecordUnreleased()
{
    char line[64];
    Record(line, snprintf(line, sizeof line, "RAPI: %ld streams not released\n", static_cast<long>(g_Unreleased)));
}

// One TCP connection to the handheld, ended from any thread by Kill.
class Link {
public:
    Link() { InitializeCriticalSection(&m_Lock); }
    ~Link()
    {
        Kill();
        if (m_Wake != INVALID_SOCKET)
            closesocket(m_Wake);
        DeleteCriticalSection(&m_Lock);
    }

    // Connects without ever blocking for long: a Kill meanwhile ends the attempt.
    bool Connect(const sockaddr_in& address, int* error)
    {
        SOCKET s = INVALID_SOCKET;
        int result = vtsock::StartConnect(address, &s);
        if (result == WSAEWOULDBLOCK) {
            // The socket is ours alone until it is stored below, so waiting on it is safe.
            result = WSAECONNABORTED;
            while (!IsDead()) {
                result = vtsock::FinishConnect(s, kSliceMs);
                if (result != WSAEWOULDBLOCK)
                    break;
                result = WSAECONNABORTED;
            }
        }
        if (result != 0) {
            *error = result;
            if (s != INVALID_SOCKET)
                closesocket(s);
            return false;
        }
        vtsock::SetNoDelay(s);
        if (!MakeWakeSocket()) {
            *error = WSAGetLastError();
            closesocket(s);
            return false;
        }
        EnterCriticalSection(&m_Lock);
        const bool dead = m_Dead;
        if (!dead)
            m_Socket = s;
        LeaveCriticalSection(&m_Lock);
        if (dead) {
            closesocket(s);
            *error = WSAECONNABORTED;
        }
        return !dead;
    }

    // Marks the link dead and wakes every thread waiting on it; the last waiter out (or
    // this call, when none waits) closes the socket.
    void Kill()
    {
        EnterCriticalSection(&m_Lock);
        m_Dead = true;
        MarkBrokenLocked();
        if (m_Socket != INVALID_SOCKET) {
            if (m_Waiters == 0) {
                closesocket(m_Socket);
                m_Socket = INVALID_SOCKET;
            } else {
                // Never read: the link is dead for good, so it may stay readable.
                const char wake = 0;
                sendto(m_Wake, &wake, 1, 0, reinterpret_cast<const sockaddr*>(&m_WakeAddress),
                       sizeof m_WakeAddress);
            }
        }
        LeaveCriticalSection(&m_Lock);
    }

    // When the link broke (its end, or the first failure its socket reported); 0 while
    // it is whole.
    DWORD BrokenAt()
    {
        EnterCriticalSection(&m_Lock);
        const DWORD at = m_BrokenAt;
        LeaveCriticalSection(&m_Lock);
        return at;
    }

    bool IsDead()
    {
        EnterCriticalSection(&m_Lock);
        const bool dead = m_Dead;
        LeaveCriticalSection(&m_Lock);
        return dead;
    }

    // Reads exactly size bytes (buffered). S_OK, kEndOfStream, kLinkEnded, E_FAIL, or
    // HRESULT_FROM_WIN32(ERROR_TIMEOUT) after limitMs (INFINITE: no limit).
    HRESULT ReadExact(void* target, ULONG size, ULONG* done, DWORD limitMs)
    {
        EnterCriticalSection(&m_ReadLock.cs);
        char* out = static_cast<char*>(target);
        ULONG got = 0;
        HRESULT hr = S_OK;
        const DWORD start = GetTickCount();
        while (got < size) {
            if (m_Begin < m_End) {
                const size_t take = (size - got < m_End - m_Begin) ? size - got : m_End - m_Begin;
                memcpy(out + got, m_Buffer + m_Begin, take);
                m_Begin += take;
                got += static_cast<ULONG>(take);
                continue;
            }
            // Large remainders go straight to the caller's buffer.
            char* into = (size - got >= kReadBuffer) ? out + got : m_Buffer;
            const int room = (into == m_Buffer) ? static_cast<int>(kReadBuffer)
                                                 : static_cast<int>(size - got);
            int n = 0;
            hr = Receive(into, room, &n);
            if (hr == S_FALSE) {  // nothing yet
                if (limitMs != INFINITE && TickElapsed(start, GetTickCount()) >= limitMs) {
                    hr = HRESULT_FROM_WIN32(ERROR_TIMEOUT);
                    break;
                }
                WaitFor(true, vtsock::Remaining(start, limitMs));
                hr = S_OK;
                continue;
            }
            if (FAILED(hr))
                break;
            if (into == m_Buffer) {
                m_Begin = 0;
                m_End = static_cast<size_t>(n);
            } else {
                got += static_cast<ULONG>(n);
            }
        }
        if (done)
            *done = got;
        LeaveCriticalSection(&m_ReadLock.cs);
        return got == size ? S_OK : hr;
    }

    // Reads one line up to "\n" (not included) into line, which holds kMaxLine + 1.
    HRESULT ReadLine(char* line, DWORD limitMs)
    {
        size_t length = 0;
        line[0] = '\0';
        for (;;) {
            char c = 0;
            const HRESULT hr = ReadExact(&c, 1, nullptr, limitMs);
            if (hr != S_OK)
                return hr;
            if (c == '\n')
                return S_OK;
            if (length >= kMaxLine)
                return E_FAIL;
            line[length++] = c;
            line[length] = '\0';
        }
    }

    HRESULT WriteAll(const void* source, ULONG size, ULONG* done)
    {
        EnterCriticalSection(&m_WriteLock.cs);
        const char* in = static_cast<const char*>(source);
        ULONG sent = 0;
        HRESULT hr = S_OK;
        while (sent < size) {
            int n = 0;
            hr = Send(in + sent, static_cast<int>(size - sent), &n);
            if (hr == S_FALSE) {
                WaitFor(false, INFINITE);
                hr = S_OK;
                continue;
            }
            if (FAILED(hr))
                break;
            sent += static_cast<ULONG>(n);
        }
        if (done)
            *done = sent;
        LeaveCriticalSection(&m_WriteLock.cs);
        return sent == size ? S_OK : hr;
    }

private:
    void MarkBrokenLocked()
    {
        if (m_BrokenAt == 0)
            m_BrokenAt = GetTickCount() | 1;  // never 0, which means whole
    }

    // One non-blocking recv under the lock: S_OK with n > 0, S_FALSE when nothing is
    // waiting, or the failure.
    HRESULT Receive(char* into, int room, int* n)
    {
        EnterCriticalSection(&m_Lock);
        HRESULT hr;
        if (m_Dead || m_Socket == INVALID_SOCKET) {
            hr = kLinkEnded;
        } else {
            const int r = recv(m_Socket, into, room, 0);
            if (r > 0) {
                *n = r;
                hr = S_OK;
            } else if (r == 0) {
                hr = kEndOfStream;
            } else {
                hr = (WSAGetLastError() == WSAEWOULDBLOCK) ? S_FALSE : E_FAIL;
            }
            if (FAILED(hr))
                MarkBrokenLocked();
        }
        LeaveCriticalSection(&m_Lock);
        return hr;
    }

    HRESULT Send(const char* from, int size, int* n)
    {
        EnterCriticalSection(&m_Lock);
        HRESULT hr;
        if (m_Dead || m_Socket == INVALID_SOCKET) {
            hr = kLinkEnded;
        } else {
            const int r = send(m_Socket, from, size, 0);
            if (r >= 0) {
                *n = r;
                hr = S_OK;
            } else {
                hr = (WSAGetLastError() == WSAEWOULDBLOCK) ? S_FALSE : E_FAIL;
            }
            if (FAILED(hr))
                MarkBrokenLocked();
        }
        LeaveCriticalSection(&m_Lock);
        return hr;
    }

    // A loopback datagram socket with its own address, which Kill sends to.
    bool MakeWakeSocket()
    {
        if (m_Wake != INVALID_SOCKET)
            return true;
        SOCKET w = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
        if (w == INVALID_SOCKET)
            return false;
        sockaddr_in address = {};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        int length = sizeof address;
        if (bind(w, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
            getsockname(w, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            closesocket(w);
            return false;
        }
        m_WakeAddress = address;
        m_Wake = w;
        return true;
    }

    // Sleeps until the socket is ready for the direction, or the link ends, at most
    // timeoutMs. Counted as a waiter, the socket cannot be closed under the select.
    void WaitFor(bool readable, DWORD timeoutMs)
    {
        EnterCriticalSection(&m_Lock);
        const SOCKET s = m_Dead ? INVALID_SOCKET : m_Socket;
        if (s != INVALID_SOCKET)
            ++m_Waiters;
        LeaveCriticalSection(&m_Lock);
        if (s == INVALID_SOCKET)
            return;
        fd_set reads, writes, errors;
        FD_ZERO(&reads);
        FD_ZERO(&writes);
        FD_ZERO(&errors);
        FD_SET(m_Wake, &reads);
        FD_SET(s, readable ? &reads : &writes);
        FD_SET(s, &errors);
        timeval limit{static_cast<long>(timeoutMs / 1000),
                      static_cast<long>((timeoutMs % 1000) * 1000)};
        const int r = select(0, &reads, &writes, &errors, timeoutMs == INFINITE ? nullptr : &limit);
        EnterCriticalSection(&m_Lock);
        if (--m_Waiters == 0 && m_Dead && m_Socket != INVALID_SOCKET) {
            closesocket(m_Socket);
            m_Socket = INVALID_SOCKET;
        }
        LeaveCriticalSection(&m_Lock);
        if (r < 0)
            Sleep(kSliceMs);  // never spin on a select that fails; the next call says why
    }

    CRITICAL_SECTION m_Lock;  // m_Socket, m_Dead, m_Waiters; held only for non-blocking calls
    struct Section {
        Section() { InitializeCriticalSection(&cs); }
        ~Section() { DeleteCriticalSection(&cs); }
        CRITICAL_SECTION cs;
    };
    Section m_ReadLock;   // one reader at a time owns the buffer
    Section m_WriteLock;  // one writer at a time, so writes stay whole
    SOCKET m_Socket = INVALID_SOCKET;
    bool m_Dead = false;
    DWORD m_BrokenAt = 0;
    int m_Waiters = 0;  // threads inside a select on m_Socket
    SOCKET m_Wake = INVALID_SOCKET;
    sockaddr_in m_WakeAddress = {};
    char m_Buffer[kReadBuffer];
    size_t m_Begin = 0;
    size_t m_End = 0;
};

class Stream final : public vtrapi::RapiStreamBase {
public:
    Link m_Link;
    volatile LONG m_Refs = 1;
    volatile LONG m_Inside = 0;  // calls in progress; the object is not reclaimed meanwhile
    int m_Session = 0;           // the session it was invoked in (under g_Lock)
    volatile LONG m_Released = 0;
    volatile LONG m_HandedOut = 0;  // counted in g_Unreleased until released

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** object) override
    {
        if (!object)
            return E_POINTER;
        if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, IID_IStream) ||
            IsEqualIID(riid, IID_ISequentialStream)) {
            *object = this;
            AddRef();
            return S_OK;
        }
        *object = nullptr;
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return InterlockedIncrement(&m_Refs); }
    // The last reference ends the stream's connection; the object itself goes with the
    // session's dead streams, since a caller may still be on its way out of a call.
    ULONG STDMETHODCALLTYPE Release() override
    {
        const LONG left = InterlockedDecrement(&m_Refs);
        if (left <= 0 && InterlockedExchange(&m_Released, 1) == 0) {
            m_Link.Kill();
            if (InterlockedExchange(&m_HandedOut, 0) != 0)
                InterlockedDecrement(&g_Unreleased);
        }
        return left > 0 ? left : 0;
    }
    HRESULT STDMETHODCALLTYPE Read(void* buffer, ULONG count, ULONG* countRead) override
    {
        InterlockedIncrement(&m_Inside);
        const HRESULT hr = buffer || count == 0 ? m_Link.ReadExact(buffer, count, countRead, INFINITE)
                                                : E_POINTER;
        InterlockedDecrement(&m_Inside);
        return hr;
    }
    HRESULT STDMETHODCALLTYPE Write(const void* buffer, ULONG count, ULONG* countWritten) override
    {
        InterlockedIncrement(&m_Inside);
        const bool wholeBefore = m_Link.BrokenAt() == 0;
        const HRESULT hr =
            buffer || count == 0 ? m_Link.WriteAll(buffer, count, countWritten) : E_POINTER;
        if (FAILED(hr) && wholeBefore && g_LateWriteMs > 0) {
            // Strict: the failure of a write that the break caught in progress comes late.
            const DWORD at = m_Link.BrokenAt();
            // Signed: the mark that makes the time non-zero may put it a tick ahead.
            LONG since = at ? static_cast<LONG>(GetTickCount() - at) : 0;
            if (since < 0)
                since = 0;
            if (static_cast<DWORD>(since) < g_LateWriteMs)
                Sleep(g_LateWriteMs - static_cast<DWORD>(since));
        }
        InterlockedDecrement(&m_Inside);
        return hr;
    }
};

// One CeRapiInitEx .. CeRapiUninit: the control connection and the streams opened in it.
struct Session {
    int number = 0;
    RAPIINIT* init = nullptr;  // the caller's record, written once on READY
    HANDLE initEvent = nullptr;
    bool initDone = false;     // the record has been written; never touched again
    bool ended = false;        // CeRapiUninit or undock
    bool ready = false;
    Link control;
    HANDLE thread = nullptr;
    sockaddr_in address = {};
};

Session* g_Session = nullptr;   // the current one, null outside InitEx .. Uninit
Stream** g_Streams = nullptr;    // every stream not yet reclaimed (malloc'd)
size_t g_StreamCount = 0;
size_t g_StreamRoom = 0;
HANDLE g_LastEvent = nullptr;    // the last session's event, closed at the next InitEx
DWORD g_LastError = 0;
int g_Sessions = 0;

// Objects on malloc, so that no allocation can throw: null when there is no memory.
template <typename T>
T* Make()
{
    void* memory = malloc(sizeof(T));
    return memory ? new (memory) T : nullptr;
}

template <typename T>
void Destroy(T* object)
{
    if (object) {
        object->~T();
        free(object);
    }
}

// Under g_Lock: lists a new stream; false when the list cannot grow.
bool AddStreamLocked(Stream* stream)
{
    if (g_StreamCount == g_StreamRoom) {
        const size_t room = g_StreamRoom ? g_StreamRoom * 2 : 16;
        Stream** grown = static_cast<Stream**>(realloc(g_Streams, room * sizeof *grown));
        if (!grown)
            return false;
        g_Streams = grown;
        g_StreamRoom = room;
    }
    g_Streams[g_StreamCount++] = stream;
    return true;
}

// Under g_Lock: ends every open stream of the session (0: of every session), so that
// its blocked callers fail.
void KillStreamsLocked(int session)
{
    for (size_t i = 0; i < g_StreamCount; ++i)
        if (session == 0 || g_Streams[i]->m_Session == session)
            g_Streams[i]->m_Link.Kill();
}

// Under g_Lock: frees dead streams that no call is inside (all: alive ones too). In
// strict mode only those that were released.
void ReclaimStreamsLocked(bool all)
{
    size_t kept = 0;
    for (size_t i = 0; i < g_StreamCount; ++i) {
        Stream* s = g_Streams[i];
        const bool gone = g_Strict ? s->m_Released != 0 : (all || s->m_Link.IsDead());
        if (gone && s->m_Inside == 0)
            Destroy(s);
        else
            g_Streams[kept++] = s;
    }
    g_StreamCount = kept;
}

bool ParseAddress(sockaddr_in* address)
{
    char text[256] = "127.0.0.1:5495";
    const DWORD n = GetEnvironmentVariableA("VT_HANDHELD", text, sizeof text);
    if (n >= sizeof text)
        return false;
    if (n == 0)
        strcpy(text, "127.0.0.1:5495");
    char* colon = strrchr(text, ':');
    if (!colon)
        return false;
    *colon = 0;
    const int port = atoi(colon + 1);
    if (port <= 0 || port > 65535)
        return false;
    addrinfo hints = {};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (getaddrinfo(text, nullptr, &hints, &found) != 0 || !found)
        return false;
    *address = *reinterpret_cast<sockaddr_in*>(found->ai_addr);
    address->sin_port = htons(static_cast<u_short>(port));
    freeaddrinfo(found);
    return true;
}

// Records hr for the caller and signals it, unless the session has ended already (then
// the caller's record may be gone).
void FinishInit(Session* session, HRESULT hr)
{
    EnterCriticalSection(&g_Lock);
    if (!session->initDone) {
        session->initDone = true;
        session->init->hrRapiInit = hr;
        SetEvent(session->initEvent);
    }
    LeaveCriticalSection(&g_Lock);
}

DWORD WINAPI ControlThread(void* parameter)
{
    Session* session = static_cast<Session*>(parameter);
    // Connect, retrying while the handheld is not there.
    for (;;) {
        if (session->control.IsDead())
            return 0;
        int error = 0;
        if (session->control.Connect(session->address, &error))
            break;
        const DWORD start = GetTickCount();
        while (TickElapsed(start, GetTickCount()) < kRetryMs && !session->control.IsDead())
            Sleep(kSliceMs);
    }

    static const char hello[] = "HELLO 1\n";
    char line[kMaxLine + 1];
    if (session->control.WriteAll(hello, sizeof hello - 1, nullptr) == S_OK &&
        session->control.ReadLine(line, INFINITE) == S_OK &&
        strncmp(line, "READY ", 6) == 0) {
        const HRESULT hr = static_cast<HRESULT>(strtoul(line + 6, nullptr, 16));
        EnterCriticalSection(&g_Lock);
        session->ready = SUCCEEDED(hr);
        LeaveCriticalSection(&g_Lock);
        FinishInit(session, hr);
        // Anything else the handheld says is ignored; its end is the undock.
        char c = 0;
        while (session->control.ReadExact(&c, 1, nullptr, INFINITE) == S_OK) {
        }
    }
    // The handheld went away (or we were told to end): every stream of the session
    // fails from now on, the way a real undock breaks them. When CeRapiUninit ended it,
    // that call decides when its streams break.
    session->control.Kill();
    EnterCriticalSection(&g_Lock);
    const bool undocked = !session->ended;
    session->ended = true;
    session->ready = false;
    if (undocked)
        KillStreamsLocked(session->number);
    LeaveCriticalSection(&g_Lock);
    return 0;
}

// Strict mode's late wake: breaks one ended session's streams after the wait. The
// thread keeps the library mapped until it is done.
struct LateWake {
    int session;
    DWORD delayMs;
};

DWORD WINAPI LateWakeThread(void* parameter)
{
    LateWake* wake = static_cast<LateWake*>(parameter);
    HMODULE self = nullptr;
    GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS,
                       reinterpret_cast<LPCSTR>(&LateWakeThread), &self);
    Sleep(wake->delayMs);
    EnterCriticalSection(&g_Lock);
    KillStreamsLocked(wake->session);
    LeaveCriticalSection(&g_Lock);
    free(wake);
    if (self)
        FreeLibraryAndExitThread(self, 0);
    return 0;
}

// Strict mode: the session's streams break only after the wake time, or never.
void WakeLater(int session)
{
    if (g_UninitWakeMs == INFINITE)
        return;
    LateWake* wake = static_cast<LateWake*>(malloc(sizeof(LateWake)));
    if (!wake)
        return;
    wake->session = session;
    wake->delayMs = g_UninitWakeMs;
    HANDLE thread = CreateThread(nullptr, 0, LateWakeThread, wake, 0, nullptr);
    if (thread)
        CloseHandle(thread);
    else
        free(wake);
}

// Ends the current session: control connection and streams. Under no lock.
void EndSession()
{
    EnterCriticalSection(&g_Lock);
    Session* session = g_Session;
    g_Session = nullptr;
    if (session) {
        session->ended = true;
        // A Load still waiting is told now, so that it need not sit out its time-out
        // (strict: it is not; the record is never written from now on either).
        if (!session->initDone) {
            session->initDone = true;
            if (!g_Strict) {
                session->init->hrRapiInit = kLinkEnded;
                SetEvent(session->initEvent);
            }
        }
    }
    if (!g_Strict || g_UninitWakeMs == 0)
        KillStreamsLocked(g_Strict && session ? session->number : 0);
    else if (session)
        WakeLater(session->number);
    LeaveCriticalSection(&g_Lock);
    if (!session)
        return;
    session->control.Kill();
    if (session->thread) {
        WaitForSingleObject(session->thread, INFINITE);
        CloseHandle(session->thread);
    }
    EnterCriticalSection(&g_Lock);
    g_LastEvent = session->initEvent;
    LeaveCriticalSection(&g_Lock);
    Destroy(session);
}

void SetLastErrorCode(DWORD error)
{
    EnterCriticalSection(&g_Lock);
    g_LastError = error;
    LeaveCriticalSection(&g_Lock);
}

// The names of an invoke, as UTF-8 in a buffer of kMaxName; false when one is longer.
constexpr int kMaxName = 1024;
bool Utf8(const WCHAR* text, char* out)
{
    out[0] = '\0';
    return !text || WideCharToMultiByte(CP_UTF8, 0, text, -1, out, kMaxName, nullptr, nullptr) > 0;
}

}  // namespace

extern "C" {

BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID processEnding)
{
    if (reason == DLL_PROCESS_ATTACH) {
        InitializeCriticalSection(&g_Lock);
        ReadSwitches();
    } else if (reason == DLL_PROCESS_DETACH && !processEnding) {
        // Freed by the last Unload, after CeRapiUninit has ended the session's thread.
        RecordUnreleased();
        ReclaimStreamsLocked(true);
        if (g_StreamCount == 0) {
            free(g_Streams);
            g_Streams = nullptr;
            g_StreamRoom = 0;
        }
        if (g_LastEvent)
            CloseHandle(g_LastEvent);
        DeleteCriticalSection(&g_Lock);
    }
    return TRUE;
}

HRESULT WINAPI CeRapiInitEx(RAPIINIT* init)
{
    if (!init || init->cbSize != sizeof(RAPIINIT))
        return E_INVALIDARG;
    EnterCriticalSection(&g_Lock);
    const bool running = g_Session != nullptr;
    LeaveCriticalSection(&g_Lock);
    if (running)
        EndSession();

    EnterCriticalSection(&g_Lock);
    if (!g_WinsockUp) {
        WSADATA data;
        g_WinsockUp = WSAStartup(MAKEWORD(2, 2), &data) == 0;
    }
    // A new session: every channel has let go of the last one's streams.
    ReclaimStreamsLocked(false);
    if (g_LastEvent) {
        CloseHandle(g_LastEvent);
        g_LastEvent = nullptr;
    }
    LeaveCriticalSection(&g_Lock);

    Session* session = Make<Session>();
    if (!session)
        return E_OUTOFMEMORY;
    if (!ParseAddress(&session->address)) {
        Destroy(session);
        return E_INVALIDARG;
    }
    session->init = init;
    session->number = ++g_Sessions;
    session->initEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    init->heRapiInit = session->initEvent;
    init->hrRapiInit = E_PENDING;
    EnterCriticalSection(&g_Lock);
    g_Session = session;
    LeaveCriticalSection(&g_Lock);
    session->thread = CreateThread(nullptr, 0, ControlThread, session, 0, nullptr);
    if (!session->thread) {
        EndSession();
        return E_FAIL;
    }
    // The caller now waits for the handheld: a test can tell that a load is under way.
    char line[48];
    Record(line, snprintf(line, sizeof line, "RAPI: session %d begun\n", session->number));
    return S_OK;
}

HRESULT WINAPI CeRapiUninit()
{
    EnterCriticalSection(&g_Lock);
    const bool running = g_Session != nullptr;
    LeaveCriticalSection(&g_Lock);
    if (!running)
        return E_FAIL;
    EndSession();
    // Strict: a library whose CeRapiUninit takes its time, or never comes back.
    if (g_UninitReturnMs > 0)
        Sleep(g_UninitReturnMs);
    return S_OK;
}

HRESULT WINAPI CeRapiGetError()
{
    EnterCriticalSection(&g_Lock);
    const DWORD error = g_LastError;
    LeaveCriticalSection(&g_Lock);
    return static_cast<HRESULT>(error);
}

HRESULT WINAPI CeRapiInvoke(const WCHAR* dllPath, const WCHAR* functionName, DWORD cbInput,
                            BYTE* input, DWORD* cbOutput, BYTE** output, IRAPIStream** stream,
                            DWORD)
{
    if (cbOutput)
        *cbOutput = 0;
    if (output)
        *output = nullptr;
    if (stream)
        *stream = nullptr;
    if (!dllPath || !functionName || !stream || (cbInput && !input)) {
        SetLastErrorCode(ERROR_INVALID_PARAMETER);
        return E_INVALIDARG;
    }

    char library[kMaxName];
    char function[kMaxName];
    if (!Utf8(dllPath, library) || !Utf8(functionName, function)) {
        SetLastErrorCode(ERROR_INVALID_PARAMETER);
        return E_INVALIDARG;
    }
    Stream* opened = Make<Stream>();
    if (!opened) {
        SetLastErrorCode(ERROR_NOT_ENOUGH_MEMORY);
        return E_OUTOFMEMORY;
    }
    sockaddr_in address = {};
    EnterCriticalSection(&g_Lock);
    const bool ready = g_Session && g_Session->ready && !g_Session->ended;
    // Listed before it connects, so that CeRapiUninit can break a pending invoke.
    const bool listed = ready && AddStreamLocked(opened);
    if (listed) {
        address = g_Session->address;
        opened->m_Session = g_Session->number;
        InterlockedIncrement(&opened->m_Inside);
    }
    LeaveCriticalSection(&g_Lock);
    if (!listed) {
        Destroy(opened);
        const DWORD why = ready ? ERROR_NOT_ENOUGH_MEMORY : ERROR_NOT_CONNECTED;
        SetLastErrorCode(why);
        return HRESULT_FROM_WIN32(why);
    }

    HRESULT hr = S_OK;
    DWORD error = 0;
    int connectError = 0;
    if (!opened->m_Link.Connect(address, &connectError)) {
        error = static_cast<DWORD>(connectError);
        hr = HRESULT_FROM_WIN32(error);
    } else {
        // The request line, then the input bytes: one write.
        const size_t headRoom = 2 * kMaxName + 32;
        char* request = static_cast<char*>(malloc(headRoom + cbInput));
        int head = request ? snprintf(request, headRoom, "INVOKE %s %s %lu\n", library, function,
                                      static_cast<unsigned long>(cbInput))
                           : -1;
        char answer[kMaxLine + 1] = "";
        if (head < 0 || static_cast<size_t>(head) >= headRoom) {
            hr = E_OUTOFMEMORY;
        } else {
            if (cbInput)
                memcpy(request + head, input, cbInput);
            hr = opened->m_Link.WriteAll(request, static_cast<ULONG>(head + cbInput), nullptr);
            if (hr == S_OK)
                hr = opened->m_Link.ReadLine(answer, kInvokeAnswerMs);
        }
        free(request);
        if (hr == E_OUTOFMEMORY) {
            error = ERROR_NOT_ENOUGH_MEMORY;
        } else if (hr != S_OK) {
            error = ERROR_NOT_CONNECTED;
        } else if (strcmp(answer, "OK") == 0) {
            hr = S_OK;
        } else if (strncmp(answer, "FAIL ", 5) == 0) {
            char* rest = nullptr;
            hr = static_cast<HRESULT>(strtoul(answer + 5, &rest, 16));
            error = strtoul(rest, nullptr, 10);
            if (SUCCEEDED(hr))
                hr = E_FAIL;  // a failure line always fails the invoke
        } else {
            hr = E_UNEXPECTED;
            error = ERROR_INVALID_DATA;
        }
    }
    InterlockedDecrement(&opened->m_Inside);
    SetLastErrorCode(error);
    if (FAILED(hr)) {
        // Never the caller's, so never released by it: counted as released, so that it is
        // reclaimed with the session's other dead streams in strict mode too (there only
        // released ones are; this one kept its sockets for good, a handle or two a failed
        // invoke).
        InterlockedExchange(&opened->m_Released, 1);
        opened->m_Link.Kill();
        return hr;
    }
    InterlockedExchange(&opened->m_HandedOut, 1);
    InterlockedIncrement(&g_Unreleased);
    *stream = opened;
    return S_OK;
}

}  // extern "C"
