// What the relay's end-to-end tests run the engine with: a small host window that owns a
// CCommManager and answers WM_BRIDGE_RESTART as the main frame does, a fake handheld
// that speaks the device link to the stand-in RAPI.DLL, and a viewer's two connections.
#pragma once

#include "SocketIo.h"
#include "WineTest.h"

#include <winsock2.h>

#include "relay/BridgeWindow.h"
#include "relay/CommManager.h"
#include "shell/TrayLook.h"

#include <winsock2.h>
#include <windows.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vtrelay {

// "Z:\..." for a Linux path, as Wine sees it.
using vttest::WinePath;
// Makes the stand-in RAPI.DLL the one the engine loads, and points it at the handheld.
void UseStandIn(u_short handheldPort);
DWORD Now();

// One TCP connection with time-outs on every wait.
class Conn {
public:
    Conn() = default;
    ~Conn() { Close(); }
    Conn(const Conn&) = delete;
    Conn& operator=(const Conn&) = delete;

    // 0 on success, else the socket error (WSAECONNREFUSED when nobody listens).
    int Connect(u_short port, const char* host = "127.0.0.1");
    bool Send(const std::string& bytes);
    bool SendByte(unsigned char b) { return Send(std::string(1, static_cast<char>(b))); }
    // One recv: >0 bytes appended to out, 0 the peer closed, -1 time-out, -2 error.
    int RecvSome(std::string& out, DWORD timeoutMs);
    // Appends exactly n more bytes to out (never more); false on time-out or close, with
    // what did come appended all the same.
    bool RecvExact(std::string& out, size_t n, DWORD timeoutMs);
    // True when the peer closes (or resets) within the time, collecting what came first.
    bool WaitClosed(DWORD timeoutMs, std::string* before = nullptr);
    void Close();
    // Ends the connection with a reset (a zero linger), as a crashing viewer's system does.
    void Reset();
    bool IsOpen() const { return m_Socket != INVALID_SOCKET; }

private:
    SOCKET m_Socket = INVALID_SOCKET;
};

// A viewer: the UI connection first, then the Screen connection, each with its byte.
struct Viewer {
    Conn ui, screen;
    bool Connect(unsigned char uiSettings = 0x02, unsigned char screenSettings = 0x02);
    void Close()
    {
        ui.Close();
        screen.Close();
    }
};

// The handheld end of the device link: control connections and the two streams.
class FakeHandheld {
public:
    struct Stream {
        std::string function;        // "VtInvoke" or "VtScreen"
        std::string received;        // every byte the bridge wrote
        std::vector<size_t> chunks;  // sizes of the recv calls that got them
        bool closed = false;
        SOCKET socket = INVALID_SOCKET;
        int session = 0;             // the control connection it was opened under
    };

    FakeHandheld();
    ~FakeHandheld();
    u_short Port() const { return m_Port; }

    // Echo what arrives on the UI stream back into it.
    void SetEcho(bool on) { m_Echo = on; }
    // With false, the UI streams opened from then on are never read, as by a handheld
    // whose server library hangs: the bridge's writes into them end up stuck.
    void SetReadingUI(bool on) { m_ReadUI = on; }
    // Invokes of this entry ("VtInvoke", "VtScreen"; empty: none) are refused, as a
    // handheld without the entry refuses them.
    void SetRefusing(const std::string& function)
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        m_Refused = function;
    }

    // Waits until the count-th stream of that entry is open (1-based), returns its index.
    int WaitStream(const std::string& function, int count, DWORD timeoutMs);
    int StreamCount(const std::string& function);
    // A copy of a stream's record.
    Stream Get(int index);
    bool Send(int index, const std::string& bytes);
    // Cuts a stream from the handheld's side, as an undocked device would.
    void Cut(int index);
    // Waits until the stream got at least n bytes.
    bool WaitReceived(int index, size_t n, DWORD timeoutMs);
    bool WaitClosed(int index, DWORD timeoutMs);

private:
    void AcceptLoop();
    void Serve(SOCKET s);

    SOCKET m_Listener = INVALID_SOCKET;
    u_short m_Port = 0;
    std::atomic<bool> m_Echo{false};
    std::atomic<bool> m_ReadUI{true};
    std::string m_Refused;  // under m_Mutex
    int m_Session = 0;      // control connections so far, under m_Mutex
    std::vector<bool> m_SessionEnded{false};  // by session number, under m_Mutex
    std::atomic<bool> m_Quit{false};
    std::mutex m_Mutex;
    std::condition_variable m_Changed;
    std::vector<Stream> m_Streams;
    std::vector<SOCKET> m_Sockets;
    std::vector<std::thread> m_Threads;
    std::thread m_Acceptor;
};

// Records the tray calls that the relay's states make through the shell's look, in order.
// Like the program's tray icon, which holds its record lock while the shell answers, it
// holds a lock of its own for each call; a caller that waits for it longer than
// kTrayHeldLimitMs goes on without it, and its call is recorded with " (tray held)".
class RecordingTray : public ITrayStatus {
public:
    static constexpr DWORD kTrayHeldLimitMs = 5000;
    // A state shown with the lock held while inside runs, as the main window handles a
    // message sent to it by another program while its icon waits for the shell.
    BOOL ShowStateHolding(UINT id, const std::function<void()>& inside)
    {
        return Add("show " + std::to_string(id), inside);
    }
    BOOL ShowState(UINT id) override { return Add("show " + std::to_string(id)); }
    BOOL StopAndShowState(UINT id) override { return Add("stopshow " + std::to_string(id)); }
    // The tooltip that names the viewer and the balloons are the shell's business; the
    // relay's tests look at the states.
    BOOL StopAndShowViewer(UINT id, unsigned long, unsigned long) override
    {
        return StopAndShowState(id);
    }
    BOOL TellViewer(UINT, unsigned long) override { return TRUE; }
    BOOL Animate(UINT first, UINT last) override
    {
        return Add("animate " + std::to_string(first) + "-" + std::to_string(last));
    }
    BOOL ShowAgain(UINT id) override { return Add("again " + std::to_string(id)); }
    std::vector<std::string> Calls();
    void Forget();

private:
    BOOL Add(const std::string& call, const std::function<void()>& inside = nullptr);
    std::recursive_timed_mutex m_Held;
    std::mutex m_Mutex;
    std::vector<std::string> m_Calls;
};

// A hidden window on its own thread that owns the engine, as the main frame does: it
// answers WM_BRIDGE_RESTART with Stop, Start. Installed through the relay's accessor.
class TestHost {
public:
    TestHost();
    ~TestHost();
    CCommManager& Engine() { return *m_Engine; }
    HWND Window() const { return m_Window; }
    RecordingTray& Tray() { return m_Tray; }

    // Run on the host's thread; Stop returns how long the engine's Stop took.
    void Start();
    DWORD Stop();
    // Stop, waited for at most limitMs; false when it had not returned by then (it
    // still runs on the host's thread).
    bool StopWithin(DWORD limitMs, DWORD* took);
    // The same with the engine's Stop run inside a tray call on the host's thread, the
    // tray's lock held (RecordingTray::ShowStateHolding).
    bool StopInsideTrayCall(DWORD limitMs, DWORD* took);
    int Restarts() const { return m_Restarts; }
    // What the engine's last Start answered (START_REFUSED: the settings kept it from
    // listening).
    StartResult LastStartResult() const { return m_LastStart; }
    bool WaitRestarts(int count, DWORD timeoutMs);
    bool WaitListening(DWORD timeoutMs);
    bool WaitConnected(DWORD timeoutMs);
    // Holds the host's thread (as a busy main window would be) until Resume, so that a
    // restart posted meanwhile waits; true once it is held.
    bool Pause(DWORD timeoutMs);
    void Resume();
    // Returns once the host's thread has handled every message posted to its window
    // before this call (a restart among them); false if it did not within the time.
    bool Drain(DWORD timeoutMs);

private:
    static LRESULT CALLBACK WindowProc(HWND, UINT, WPARAM, LPARAM);
    static BridgeWindow Accessor();
    void Run(HANDLE ready);

    std::unique_ptr<CCommManager> m_Engine;
    RecordingTray m_Tray;
    CTrayLook m_Look{m_Tray};
    HWND m_Window = nullptr;
    HANDLE m_Drained = nullptr;
    HANDLE m_Paused = nullptr;
    HANDLE m_Resume = nullptr;
    std::atomic<int> m_Restarts{0};
    std::atomic<StartResult> m_LastStart{START_LISTENING};
    std::thread m_Thread;
    static TestHost* s_Host;
};

// Polls until the condition holds or the time passes.
using vttest::WaitFor;

}  // namespace vtrelay
