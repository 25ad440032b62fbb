/*
 * Runs the relay engine end to end inside a test process, with a simulated device on one side and
 * a simulated viewer on the other. The device side listens on a loopback port, serves connections
 * on threads of their own and records the bytes of the streams it reads, while the viewer side
 * opens two connections to the engine's port. The engine lives on a window thread, and tests drive
 * it with sent or posted window messages, so that its starts and stops run on that thread. The
 * library directory and the device's address have to be set before the engine loads RAPI.DLL.
 */
#include "RelayHarness.h"

#include "res/resource.h"

#include <ws2tcpip.h>

#include <stdio.h>
#include <stdlib.h>

#include <algorithm>

namespace vtrelay {

namespace {

// START, STOP and STOP_IN_TRAY are sent, so the caller waits for the result. QUIT, DRAIN and PAUSE
// are posted, so they take their turn behind messages posted earlier.
constexpr UINT WM_HOST_START = WM_APP + 1;
constexpr UINT WM_HOST_STOP = WM_APP + 2;
constexpr UINT WM_HOST_QUIT = WM_APP + 3;
constexpr UINT WM_HOST_DRAIN = WM_APP + 4;
constexpr UINT WM_HOST_PAUSE = WM_APP + 5;
constexpr UINT WM_HOST_STOP_IN_TRAY = WM_APP + 6;
// A paused host goes on by itself after this long, so that a failing test still ends.
constexpr DWORD kPauseLimitMs = 60000;

using vttest::EnsureWinsock;

// How long a viewer's connect may take; on loopback it is answered at once.
constexpr DWORD kConnectMs = 10000;
// Longer lines than this from the bridge's side of the device link are a fault.
constexpr size_t kMaxLine = 512;

using vtsock::SendAll;

}  // namespace

DWORD Now() { return GetTickCount(); }


void UseStandIn(u_short handheldPort)
{
    SetDllDirectoryA(WinePath(VT_STANDIN_DIR).c_str());
    const std::string address = "127.0.0.1:" + std::to_string(handheldPort);
    SetEnvironmentVariableA("VT_HANDHELD", address.c_str());
    // The C runtime keeps its own copy of the environment, which getenv reads and
    // SetEnvironmentVariableA does not update, so the value is set in both places.
    _putenv(("VT_HANDHELD=" + address).c_str());
}

// ---- Conn

int Conn::Connect(u_short port, const char* host)
{
    EnsureWinsock();
    // Lets one Conn be used again: without this, a second Connect would overwrite the old handle
    // and leave it open.
    Close();
    return vtsock::Connect(vtsock::Address(host, port), kConnectMs, &m_Socket);
}

bool Conn::Send(const std::string& bytes)
{
    return m_Socket != INVALID_SOCKET && SendAll(m_Socket, bytes);
}

int Conn::RecvSome(std::string& out, DWORD timeoutMs)
{
    if (m_Socket == INVALID_SOCKET)
        return -2;
    std::vector<char> buffer(65536);
    const int n = vtsock::RecvSome(m_Socket, buffer.data(), buffer.size(), timeoutMs);
    if (n > 0)
        out.append(buffer.data(), static_cast<size_t>(n));
    return n;
}

bool Conn::RecvExact(std::string& out, size_t n, DWORD timeoutMs)
{
    if (m_Socket == INVALID_SOCKET)
        return false;
    // The string is grown for the whole request and then cut back to what came. With 3 bytes
    // present, 4 wanted and 2 received, it goes from 3 to 7 and ends at 5.
    const size_t had = out.size();
    out.resize(had + n);
    size_t got = 0;
    const bool ok = vtsock::RecvExact(m_Socket, &out[had], n, timeoutMs, &got);
    out.resize(had + got);
    return ok;
}

bool Conn::WaitClosed(DWORD timeoutMs, std::string* before)
{
    std::string scratch;
    std::string& out = before ? *before : scratch;
    const DWORD start = Now();
    for (;;) {
        // The limit covers the whole loop, not one read: with 1000 ms allowed and 300 spent, the
        // next read may wait 700. The unsigned difference stays right when the tick count wraps.
        const DWORD spent = Now() - start;
        if (spent >= timeoutMs)
            return false;
        const int r = RecvSome(out, timeoutMs - spent);
        // An error counts as closed because a reset shows up as one. A Conn that was not open
        // gives -2 too, so the answer is then true at once, unless timeoutMs is 0.
        if (r == 0 || r == -2)
            return true;
        if (r == -1)
            return false;
    }
}

void Conn::Reset()
{
    if (m_Socket == INVALID_SOCKET)
        return;
    // Lingering on with zero seconds makes closesocket drop unsent data and send a reset instead
    // of the orderly close.
    linger hard = {1, 0};
    setsockopt(m_Socket, SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&hard), sizeof hard);
    Close();
}

void Conn::Close()
{
    if (m_Socket != INVALID_SOCKET) {
        closesocket(m_Socket);
        m_Socket = INVALID_SOCKET;
    }
}

bool Viewer::Connect(unsigned char uiSettings, unsigned char screenSettings)
{
    // The && chain fixes the order: the UI byte is sent before the Screen connection is opened. If
    // a later step fails, what was opened stays open until Close or the destructor.
    return ui.Connect(VIEWER_PORT) == 0 && ui.SendByte(uiSettings) &&
           screen.Connect(VIEWER_PORT) == 0 && screen.SendByte(screenSettings);
}

// ---- FakeHandheld

FakeHandheld::FakeHandheld()
{
    EnsureWinsock();
    m_Listener = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = inet_addr("127.0.0.1");
    // Port 0 lets the system pick a free port, which getsockname reads back below, so several
    // fakes can run side by side.
    address.sin_port = 0;
    bind(m_Listener, reinterpret_cast<sockaddr*>(&address), sizeof address);
    listen(m_Listener, 8);
    int size = sizeof address;
    getsockname(m_Listener, reinterpret_cast<sockaddr*>(&address), &size);
    m_Port = ntohs(address.sin_port);
    m_Acceptor = std::thread([this] { AcceptLoop(); });
}

// The order matters. The flag is set under the lock so that a waiting Serve cannot miss it, and
// closing the sockets ends the blocked accept and recv calls. The acceptor is joined before the
// others because it is what adds to m_Threads.
FakeHandheld::~FakeHandheld()
{
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        m_Quit = true;
    }
    m_Changed.notify_all();
    closesocket(m_Listener);
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        for (SOCKET s : m_Sockets)
            closesocket(s);
    }
    m_Acceptor.join();
    for (std::thread& t : m_Threads)
        t.join();
}

void FakeHandheld::AcceptLoop()
{
    for (;;) {
        SOCKET s = accept(m_Listener, nullptr, nullptr);
        if (s == INVALID_SOCKET)
            return;
        std::lock_guard<std::mutex> lock(m_Mutex);
        // A connection accepted after the destructor has gone through m_Sockets would not be
        // closed by it, and joining its thread could then hang.
        if (m_Quit) {
            closesocket(s);
            return;
        }
        m_Sockets.push_back(s);
        m_Threads.emplace_back([this, s] { Serve(s); });
    }
}

// Runs on its own thread for one connection, whose first line decides its role: HELLO makes it a
// control connection, INVOKE a stream. Anything else ends the thread, and the socket stays open
// until the destructor.
void FakeHandheld::Serve(SOCKET s)
{
    std::string line;
    if (!vtsock::RecvLine(s, &line, kMaxLine))
        return;
    if (line.rfind("HELLO", 0) == 0) {
        // The control connection: the handheld is docked and ready at once.
        int session;
        {
            std::lock_guard<std::mutex> lock(m_Mutex);
            // Sessions count from 1, and m_SessionEnded starts with an entry for 0, so the first
            // HELLO gets number 1 and pushes entry 1. The two must grow together under one lock.
            // Streams opened before any HELLO belong to session 0, which does not end.
            session = ++m_Session;
            m_SessionEnded.push_back(false);
        }
        SendAll(s, "READY 0\n", 8);
        char c;
        while (recv(s, &c, 1, 0) > 0) {
        }
        // Its streams end with it, as the server library ends with RAPI's connection:
        // a device library whose uninit wakes nothing still sees them end then. (A
        // stream that is not read closes itself, below.)
        {
            std::lock_guard<std::mutex> lock(m_Mutex);
            m_SessionEnded[session] = true;
            // Shutdown wakes the stream's own thread but keeps the handle valid while that thread
            // still uses it. Closed streams are skipped because their handle may be gone and its
            // number in use again.
            for (const Stream& stream : m_Streams)
                if (stream.session == session && !stream.closed)
                    shutdown(stream.socket, SD_BOTH);
        }
        m_Changed.notify_all();
        return;
    }
    char dll[64] = "", function[64] = "";
    unsigned cbIn = 0;
    // The width 63 leaves room for the terminator in the 64-byte arrays. "INVOKE a.dll VtScreen 4"
    // gives the function VtScreen and 4 input bytes, which must be read here or they would be
    // recorded as stream data.
    if (sscanf(line.c_str(), "INVOKE %63s %63s %u", dll, function, &cbIn) != 3)
        return;
    std::string input(cbIn, '\0');
    if (!vtsock::RecvExact(s, &input[0], cbIn))
        return;
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        // An empty m_Refused matches nothing, since %63s reads at least one character.
        if (m_Refused == function) {
            // The entry is not there (ERROR_MOD_NOT_FOUND).
            SendAll(s, "FAIL 8007007e 126\n", 18);
            return;
        }
    }
    int index;
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        Stream stream;
        stream.function = function;
        stream.socket = s;
        stream.session = m_Session;
        m_Streams.push_back(stream);
        // The index is kept rather than a reference: streams are only appended, so it stays right,
        // while a push_back may move the elements.
        index = static_cast<int>(m_Streams.size()) - 1;
    }
    SendAll(s, "OK\n", 3);
    m_Changed.notify_all();
    const bool isUI = std::string(function) == "VtInvoke";
    if (isUI && !m_ReadUI) {
        // Never read, until the fake handheld goes away or the session ends. Then the
        // stream is closed with what it never read, which resets it: a write stuck in
        // it fails, however little the device library does about it.
        std::unique_lock<std::mutex> lock(m_Mutex);
        const int session = m_Streams[index].session;
        m_Changed.wait(lock, [&] { return m_Quit.load() || m_SessionEnded[session]; });
        // On quit the destructor closes this socket through m_Sockets, so it must not be closed
        // here as well.
        if (m_Quit)
            return;
        // Marked closed and taken out of m_Sockets under the same lock as the close, so that
        // neither a session's end nor the destructor touches the handle afterwards.
        m_Streams[index].closed = true;
        m_Sockets.erase(std::find(m_Sockets.begin(), m_Sockets.end(), s));
        closesocket(s);
        lock.unlock();
        m_Changed.notify_all();
        return;
    }
    std::vector<char> chunk(65536);
    char* const buffer = chunk.data();
    for (;;) {
        // Ends on the bridge's close, a reset, Cut, the end of the session or the destructor's
        // closesocket.
        const int n = recv(s, buffer, static_cast<int>(chunk.size()), 0);
        if (n <= 0)
            break;
        {
            std::lock_guard<std::mutex> lock(m_Mutex);
            m_Streams[index].received.append(buffer, static_cast<size_t>(n));
            m_Streams[index].chunks.push_back(static_cast<size_t>(n));
        }
        m_Changed.notify_all();
        // The close byte is not echoed: the bridge is letting go of the stream.
        if (isUI && m_Echo && !(n == 1 && buffer[0] == 0))
            SendAll(s, buffer, static_cast<size_t>(n));
    }
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        // Here closed means that reading has ended; the handle itself stays in m_Sockets for the
        // destructor.
        m_Streams[index].closed = true;
    }
    m_Changed.notify_all();
}

int FakeHandheld::WaitStream(const std::string& function, int count, DWORD timeoutMs)
{
    std::unique_lock<std::mutex> lock(m_Mutex);
    int found = -1;
    const bool ok = m_Changed.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] {
        int seen = 0;
        // The result is an index among all streams, closed ones included. With VtInvoke, VtScreen,
        // VtInvoke opened in that order, asking for the second VtInvoke gives 2.
        for (size_t i = 0; i < m_Streams.size(); ++i)
            if (m_Streams[i].function == function && ++seen == count) {
                found = static_cast<int>(i);
                return true;
            }
        return false;
    });
    return ok ? found : -1;
}

int FakeHandheld::StreamCount(const std::string& function)
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    int seen = 0;
    for (const Stream& stream : m_Streams)
        seen += stream.function == function;
    return seen;
}

FakeHandheld::Stream FakeHandheld::Get(int index)
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    // A -1 from a WaitStream that timed out makes at() throw std::out_of_range instead of reading
    // a wrong record.
    return m_Streams.at(index);
}

bool FakeHandheld::Send(int index, const std::string& bytes)
{
    SOCKET s;
    {
        // The lock is let go before sending, because a send may block and the Serve threads need
        // the lock to record what they receive.
        std::lock_guard<std::mutex> lock(m_Mutex);
        s = m_Streams.at(index).socket;
    }
    return SendAll(s, bytes.data(), bytes.size());
}

void FakeHandheld::Cut(int index)
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    shutdown(m_Streams.at(index).socket, SD_BOTH);
}

bool FakeHandheld::WaitReceived(int index, size_t n, DWORD timeoutMs)
{
    std::unique_lock<std::mutex> lock(m_Mutex);
    return m_Changed.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                              [&] { return m_Streams.at(index).received.size() >= n; });
}

bool FakeHandheld::WaitClosed(int index, DWORD timeoutMs)
{
    std::unique_lock<std::mutex> lock(m_Mutex);
    return m_Changed.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                              [&] { return m_Streams.at(index).closed; });
}

// ---- RecordingTray

BOOL RecordingTray::Add(const std::string& call, const std::function<void()>& inside)
{
    // Recursive, so a tray call made by inside on the same thread gets the lock at once, while one
    // from another thread waits for it. It is held until Add returns.
    std::unique_lock<std::recursive_timed_mutex> held(m_Held, std::defer_lock);
    const bool got = held.try_lock_for(std::chrono::milliseconds(kTrayHeldLimitMs));
    {
        // A second mutex guards the list for just the push, so Calls and Forget work even while
        // inside runs with the tray held.
        std::lock_guard<std::mutex> lock(m_Mutex);
        m_Calls.push_back(got ? call : call + " (tray held)");
    }
    if (inside)
        inside();
    return TRUE;
}

std::vector<std::string> RecordingTray::Calls()
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    return m_Calls;
}

void RecordingTray::Forget()
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    m_Calls.clear();
}

// ---- TestHost

TestHost* TestHost::s_Host = nullptr;

BridgeWindow TestHost::Accessor()
{
    BridgeWindow window;
    if (s_Host) {
        window.hwnd = s_Host->m_Window;
        window.status = &s_Host->m_Look;
    }
    return window;
}

TestHost::TestHost()
{
    // Set before the thread starts, because WindowProc reads it from the first message on, during
    // window creation. There is one such pointer, so hosts cannot overlap.
    s_Host = this;
    m_Drained = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    m_Paused = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    m_Resume = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    SetBridgeWindowAccessor(&TestHost::Accessor);
    HANDLE ready = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    m_Thread = std::thread([this, ready] { Run(ready); });
    // Returning earlier would let a test use m_Engine and m_Window before the new thread has set
    // them.
    WaitForSingleObject(ready, INFINITE);
    CloseHandle(ready);
}

TestHost::~TestHost()
{
    // Posted, not sent: the engine's Stop handles messages sent from other threads while
    // it waits, so a sent quit could delete the engine under a restart in progress.
    PostMessageA(m_Window, WM_HOST_QUIT, 0, 0);
    // Joined before the rest is taken down, since handling the quit still runs the engine's Stop
    // and reads s_Host.
    m_Thread.join();
    SetBridgeWindowAccessor(nullptr);
    s_Host = nullptr;
    CloseHandle(m_Drained);
    CloseHandle(m_Paused);
    CloseHandle(m_Resume);
}

void TestHost::Run(HANDLE ready)
{
    WNDCLASSA wc{};
    wc.lpfnWndProc = &TestHost::WindowProc;
    wc.hInstance = GetModuleHandleA(nullptr);
    wc.lpszClassName = "VtRelayTestHost";
    RegisterClassA(&wc);
    // The engine lives on the window's thread, as it does in the program.
    m_Engine.reset(new CCommManager);
    m_Window = CreateWindowExA(0, wc.lpszClassName, "relay test host", WS_OVERLAPPEDWINDOW, 0, 0,
                               10, 10, nullptr, nullptr, wc.hInstance, nullptr);
    SetEvent(ready);
    MSG msg;
    while (GetMessageA(&msg, nullptr, 0, 0) > 0) {
        TranslateMessage(&msg);
        DispatchMessageA(&msg);
    }
}

LRESULT CALLBACK TestHost::WindowProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam)
{
    TestHost* host = s_Host;
    switch (message) {
    case WM_BRIDGE_RESTART:
        // As the main frame answers it.
        host->m_Engine->Stop();
        host->m_Tray.ShowState(IDR_STATE_SUSPENDED);
        host->m_LastStart = host->m_Engine->Start();
        host->m_Tray.ShowState(IDR_STATE_WAITING);
        // Counted last, so that whoever sees the new count in WaitRestarts also finds m_LastStart
        // from that restart.
        ++host->m_Restarts;
        return 0;
    case WM_BRIDGE_STATE:
        // As the main frame shows the relay's states.
        host->m_Engine->ShowReports();
        return 0;
    case WM_HOST_START:
        host->m_LastStart = host->m_Engine->Start();
        return 0;
    case WM_HOST_STOP: {
        const DWORD start = GetTickCount();
        host->m_Engine->Stop();
        return static_cast<LRESULT>(GetTickCount() - start);
    }
    case WM_HOST_STOP_IN_TRAY: {
        DWORD took = 0;
        host->m_Tray.ShowStateHolding(IDR_STATE_WAITING, [&] {
            const DWORD start = GetTickCount();
            host->m_Engine->Stop();
            took = GetTickCount() - start;
        });
        return static_cast<LRESULT>(took);
    }
    case WM_HOST_DRAIN:
        // Posted messages come in order: what was posted before this one is done.
        SetEvent(host->m_Drained);
        return 0;
    case WM_HOST_PAUSE:
        SetEvent(host->m_Paused);
        // This wait does not pump messages, so both posted and sent ones stay pending until Resume
        // or the limit.
        WaitForSingleObject(host->m_Resume, kPauseLimitMs);
        return 0;
    case WM_HOST_QUIT:
        // The engine is stopped and deleted on the thread that created it, while its window still
        // exists.
        host->m_Engine->Stop();
        host->m_Engine.reset();
        DestroyWindow(hwnd);
        PostQuitMessage(0);
        return 0;
    default:
        return DefWindowProcA(hwnd, message, wParam, lParam);
    }
}

void TestHost::Start() { SendMessageA(m_Window, WM_HOST_START, 0, 0); }

DWORD TestHost::Stop() { return static_cast<DWORD>(SendMessageA(m_Window, WM_HOST_STOP, 0, 0)); }

// If Stop returns in time, took is the time measured on the host's thread, say 120 ms; if not, it
// is the time waited here, about limitMs.
bool TestHost::StopWithin(DWORD limitMs, DWORD* took)
{
    DWORD_PTR result = 0;
    const DWORD start = GetTickCount();
    const bool done = SendMessageTimeoutA(m_Window, WM_HOST_STOP, 0, 0, SMTO_NORMAL, limitMs,
                                          &result) != 0;
    *took = done ? static_cast<DWORD>(result) : GetTickCount() - start;
    return done;
}

bool TestHost::StopInsideTrayCall(DWORD limitMs, DWORD* took)
{
    DWORD_PTR result = 0;
    const DWORD start = GetTickCount();
    const bool done = SendMessageTimeoutA(m_Window, WM_HOST_STOP_IN_TRAY, 0, 0, SMTO_NORMAL,
                                          limitMs, &result) != 0;
    *took = done ? static_cast<DWORD>(result) : GetTickCount() - start;
    return done;
}

bool TestHost::Pause(DWORD timeoutMs)
{
    // Clears a Resume that came when nothing was paused; the auto-reset event would keep it and
    // end the next pause at once.
    ResetEvent(m_Resume);
    return PostMessageA(m_Window, WM_HOST_PAUSE, 0, 0) &&
           WaitForSingleObject(m_Paused, timeoutMs) == WAIT_OBJECT_0;
}

void TestHost::Resume() { SetEvent(m_Resume); }

bool TestHost::Drain(DWORD timeoutMs)
{
    // Drops a signal left by an earlier Drain that gave up before its message was handled.
    ResetEvent(m_Drained);
    if (!PostMessageA(m_Window, WM_HOST_DRAIN, 0, 0))
        return false;
    return WaitForSingleObject(m_Drained, timeoutMs) == WAIT_OBJECT_0;
}

bool TestHost::WaitRestarts(int count, DWORD timeoutMs)
{
    // Counts from the host's construction, not from this call: to wait for one more restart, pass
    // an earlier Restarts() plus 1.
    return WaitFor([&] { return m_Restarts >= count; }, timeoutMs);
}

bool TestHost::WaitListening(DWORD timeoutMs)
{
    return WaitFor(
        [&] {
            return m_Engine->IsListening() &&
                   m_Engine->PartsForTest().listener.GetState() == SC_STATE_LISTENING;
        },
        timeoutMs);
}

bool TestHost::WaitConnected(DWORD timeoutMs)
{
    return WaitFor(
        [&] { return m_Engine->IsConnected() && !m_Engine->IsListening(); }, timeoutMs);
}

}  // namespace vtrelay
