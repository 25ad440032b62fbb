// The relay engine under a viewer and a handheld that misbehave: a viewer that leaves in
// the middle of its set-up, a handheld that stops reading, a stream that times out, a
// viewer's trace request. Real sockets on the viewer port, the stand-in RAPI.DLL and the
// fake handheld behind it.
#include "RelayEngineTest.h"

#include "RapiStreamBase.h"
#include "diag/Policy.h"
#include "diag/SettingOrder.h"
#include "diag/Settings.h"
#include "net/Sensitivity.h"
#include "relay/Protocol.h"

#include "TestLog.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

using namespace vtrelay;

namespace {

// wanted appears in calls in order, not necessarily adjacent.
bool InOrder(const std::vector<std::string>& calls, const std::vector<std::string>& wanted)
{
    size_t at = 0;
    for (const std::string& call : calls)
        if (at < wanted.size() && call == wanted[at])
            ++at;
    return at == wanted.size();
}

bool LogHasLineStarting(const std::string& start)
{
    const std::vector<std::string> lines = vttest::LogMessages();
    return std::any_of(lines.begin(), lines.end(),
                       [&](const std::string& line) { return line.rfind(start, 0) == 0; });
}

// Handles in this process that still name the ended thread of that id (a live thread
// that has been given the id again does not count). A library that is freed while a
// thread that called it still runs never sees that thread end, and keeps what it made
// for it, a thread handle among them, for good.
int HandlesNamingEndedThread(DWORD threadId)
{
    int n = 0;
    for (ULONG_PTR value = 4; value < 0x10000; value += 4) {
        HANDLE handle = reinterpret_cast<HANDLE>(value);
        DWORD flags = 0;
        if (GetHandleInformation(handle, &flags) && GetThreadId(handle) == threadId &&
            WaitForSingleObject(handle, 0) == WAIT_OBJECT_0)
            ++n;
    }
    return n;
}

class RelayFault : public RelayEngineTest {
protected:
    RelayFault() : RelayEngineTest("relay_fault.log") {}

    // Serve, and then waits until bytes cross both ways: the engine's connections are
    // the viewer's.
    void ServeBothWays(Viewer& viewer, int n, int* ui, int* screen,
                       unsigned char screenSettings = 0x02)
    {
        Serve(viewer, n, ui, screen, 0x02, screenSettings);
        if (HasFatalFailure())
            return;
        const std::string typed = "typed" + std::to_string(n);
        ASSERT_TRUE(viewer.ui.Send(typed));
        ASSERT_TRUE(handheld->WaitReceived(*ui, typed.size(), 5000))
            << "viewer " << n << ": its UI bytes did not reach the handheld";
        EXPECT_EQ(handheld->Get(*ui).received, typed);
        ASSERT_TRUE(handheld->Send(*screen, "A"));
        std::string got;
        ASSERT_TRUE(viewer.screen.RecvExact(got, 1, 5000))
            << "viewer " << n << ": the screen did not reach it";
        EXPECT_EQ(got, "A");
    }
};

// The set-up has read the UI connection's settings byte and waits for the Screen
// connection when the viewer goes away, in an orderly way or by a reset. The set-up ends
// at once (not after its 20 s), and the next viewer's connections are its own.
TEST_F(RelayFault, AViewerThatLeavesBeforeItsScreenConnectionIsLetGoAndTheNextIsServed)
{
    // The trace shows when the set-up waits for the Screen connection.
    vttest::ScopedLogging tracing(1);
    struct Case {
        const char* what;
        bool reset;
    };
    const Case cases[] = {{"close", false}, {"reset", true}};
    int n = 0;
    for (const Case& c : cases) {
        ++n;
        SCOPED_TRACE(c.what);
        // A log of its own: what the case before wrote is not taken for this one's.
        vttest::UseFreshLog(std::string("relay_fault_") + c.what + ".log");
        ASSERT_TRUE(host->WaitListening(10000));
        const int restarts = host->Restarts();
        Conn ui;
        ASSERT_EQ(ui.Connect(VIEWER_PORT), 0);
        ASSERT_TRUE(ui.SendByte(0x02));
        ASSERT_TRUE(WaitFor([] { return vttest::LogContains("CM::StartSocketNThreads:Before 2nd accept"); },
                            10000))
            << "the set-up did not come to its wait for the Screen connection";
        const DWORD left = Now();
        if (c.reset)
            ui.Reset();
        else
            ui.Close();
        EXPECT_EQ(handheld->StreamCount("VtInvoke"), n - 1);  // the handheld was never bothered

        // Well before the Screen connection's own limit, and (nothing of the handheld
        // being open yet) without a restart, the next viewer is served.
        Viewer next;
        int uiStream, screenStream;
        ServeBothWays(next, n, &uiStream, &screenStream);
        EXPECT_LT(Now() - left, VT_SCREEN_ACCEPT_SECONDS * 1000 / 4)
            << "the set-up went on waiting for the Screen connection of a viewer who left";
        EXPECT_EQ(host->Restarts(), restarts) << "a restart for a caller with only its UI connection";
        EXPECT_TRUE(LogHasLineStarting("CM::StartSocketNThreads:Viewer 127.0.0.1:"));
        EXPECT_FALSE(vttest::LogContains("CM::StartSocketNThreads:Timeout or error accepting Screen socket"));
        // The first is written; the second, from the same address within the minute, is
        // only counted (the rate limit of such callers).
        EXPECT_EQ(vttest::LogContains(" UI connection before opening its Screen connection"), n == 1)
            << vttest::ReadLog();
        next.Close();
        ASSERT_TRUE(host->WaitRestarts(restarts + 1, 10000));
    }
}

// Between a failed set-up and the restart's new listener, a caller is refused at once
// rather than taken into the old listener's queue and reset with it. (The set-up fails
// once its Screen connection has come: one that left before costs no restart at all.)
TEST_F(RelayFault, WhileTheBridgeRestartsACallerIsRefusedNotQueued)
{
    vttest::ScopedLogging tracing(1);
    Conn ui;
    ASSERT_EQ(ui.Connect(VIEWER_PORT), 0);
    ASSERT_TRUE(ui.SendByte(0x02));
    ASSERT_TRUE(WaitFor([] { return vttest::LogContains("CM::StartSocketNThreads:Before 2nd accept"); },
                        10000));
    // The restart waits for the host's thread until the caller has tried.
    ASSERT_TRUE(host->Pause(5000));
    // A Screen connection gone before its settings byte.
    Conn screen;
    ASSERT_EQ(screen.Connect(VIEWER_PORT), 0);
    screen.Close();
    // The UI TCP thread has ended the set-up and itself; the restart is still to come.
    const HANDLE thread = host->Engine().PartsForTest().uiThread.m_Thread.GetHandle();
    const bool ended = thread && WaitForSingleObject(thread, 10000) == WAIT_OBJECT_0;
    Conn late;
    const int refused = ended ? late.Connect(VIEWER_PORT) : -1;
    host->Resume();
    ASSERT_TRUE(ended) << "the set-up did not end when its viewer left";
    EXPECT_EQ(refused, WSAECONNREFUSED) << "a caller got into the queue of a listener about to close";
    EXPECT_EQ(host->Restarts(), 0);
    late.Close();
    ASSERT_TRUE(host->WaitRestarts(1, 10000));
    Viewer next;
    int uiStream, screenStream;
    ServeBothWays(next, 1, &uiStream, &screenStream);
}

// A viewer leaves: the bridge listens again quickly, once, and RAPI.DLL is gone from the
// process until the next viewer (the channel's hold on it is given back every visit).
TEST_F(RelayFault, ARestartIsQuickHappensOnceAndGivesRapiBack)
{
    EXPECT_EQ(GetModuleHandleA("RAPI.DLL"), nullptr);
    for (int n = 1; n <= 3; ++n) {
        SCOPED_TRACE(n);
        Viewer viewer;
        int ui, screen;
        ServeBothWays(viewer, n, &ui, &screen);
        EXPECT_NE(GetModuleHandleA("RAPI.DLL"), nullptr);
        const DWORD left = Now();
        viewer.Close();
        ASSERT_TRUE(host->WaitRestarts(n, 10000));
        ASSERT_TRUE(host->WaitListening(10000));
        // The aim is half a second (scripts/bench measures it); this bound only has to
        // hold on a loaded machine and still catch the old restart, which waited for the
        // UI reader for 2 s while RAPI was still up.
        EXPECT_LT(Now() - left, 2000u) << "from the viewer's leaving to listening again";
        EXPECT_EQ(GetModuleHandleA("RAPI.DLL"), nullptr) << "RAPI.DLL is still loaded after the visit";
        // Each stream got its close byte.
        ASSERT_TRUE(handheld->WaitClosed(ui, 5000));
        ASSERT_TRUE(handheld->WaitClosed(screen, 5000));
        EXPECT_EQ(handheld->Get(screen).received, std::string(1, static_cast<char>(VT_CLOSE_BYTE)));
        const std::string uiGot = handheld->Get(ui).received;
        ASSERT_FALSE(uiGot.empty());
        EXPECT_EQ(uiGot.back(), static_cast<char>(VT_CLOSE_BYTE));
        // One end, one restart: nothing else was posted meanwhile.
        ASSERT_TRUE(host->Drain(5000));
        EXPECT_EQ(host->Restarts(), n);
        EXPECT_TRUE(host->WaitListening(0));
    }
}

// Both viewer connections carry keep-alive, so that a viewer whose network path dies is
// noticed (the real wait is tested with the program, tests/relay-deadpath).
TEST_F(RelayFault, BothViewerConnectionsKeepAlive)
{
    Viewer viewer;
    int ui, screen;
    ServeBothWays(viewer, 1, &ui, &screen);
    for (CSocketComm* connection : {&host->Engine().PartsForTest().uiSocket, &host->Engine().PartsForTest().screenSocket}) {
        BOOL on = FALSE;
        int length = sizeof on;
        ASSERT_EQ(getsockopt(connection->GetSocket(), SOL_SOCKET, SO_KEEPALIVE,
                             reinterpret_cast<char*>(&on), &length),
                  0);
        EXPECT_TRUE(on);
    }
}


// The program's tray icon holds its lock while the shell answers it, and meanwhile the main
// window handles what other programs send it: a Suspend, the end of the session. The Stop
// of such a message runs inside the tray call. The UI TCP thread's report of the stop must
// not wait for the tray there, or Stop leaves the thread behind and then waits for it.
TEST_F(RelayFault, AStopHandledInsideATrayCallEndsItsThreadsAndReturns)
{
    const bool served[] = {false, true};
    int n = 0;
    for (bool withViewer : served) {
        SCOPED_TRACE(withViewer ? "a viewer served" : "listening");
        vttest::UseFreshLog("relay_fault.log");
        Viewer viewer;
        if (withViewer) {
            int ui, screen;
            Serve(viewer, ++n, &ui, &screen);
            if (HasFatalFailure())
                return;
        }
        ASSERT_TRUE(host->Drain(5000));
        host->Tray().Forget();
        DWORD took = 0;
        const bool returned = host->StopInsideTrayCall(RecordingTray::kTrayHeldLimitMs / 2, &took);
        EXPECT_TRUE(returned) << "Stop inside the tray call had not returned after " << took << " ms";
        // Before the next step, whatever it took: the host is ours again.
        ASSERT_TRUE(host->Drain(RecordingTray::kTrayHeldLimitMs * 3));
        EXPECT_LT(took, static_cast<DWORD>(VT_STOP_DEADLINE_MS));
        EXPECT_FALSE(vttest::LogContains("left behind")) << vttest::ReadLog();
        // The thread's reports of the stop are shown on the host's thread, before Stop
        // returns, after the call they came inside.
        const std::vector<std::string> calls = host->Tray().Calls();
        EXPECT_TRUE(InOrder(calls, {"show 101", "animate 105-107", "show 103"}))
            << ::testing::PrintToString(calls);
        for (const std::string& call : calls)
            EXPECT_EQ(call.find("(tray held)"), std::string::npos) << call;
        host->Start();
        ASSERT_TRUE(host->WaitListening(10000));
    }
}

// The handheld stops reading its UI stream while the viewer keeps typing: the UI TCP
// thread ends up stuck in the stream write. Stop must neither queue a close byte behind
// it nor wait for it, but break the streams and return in time.
TEST_F(RelayFault, StopReturnsInTimeWhileAUIStreamWriteIsStuck)
{
    handheld->SetReadingUI(false);
    Viewer viewer;
    ASSERT_TRUE(viewer.Connect());
    ASSERT_TRUE(host->WaitConnected(15000));
    const int ui = handheld->WaitStream("VtInvoke", 1, 5000);
    const int screen = handheld->WaitStream("VtScreen", 1, 5000);
    ASSERT_GE(ui, 0);
    ASSERT_GE(screen, 0);

    // More than the loopback buffers between the bridge and the handheld hold.
    std::atomic<bool> typing{true};
    std::thread typist([&] {
        const std::string chunk(64 * 1024, 'k');
        while (typing && viewer.ui.Send(chunk)) {
        }
    });
    // Stuck: the bridge has taken bytes from the viewer and takes no more.
    CSocketComm& fromViewer = host->Engine().PartsForTest().uiSocket;
    unsigned long long seen = 0;
    DWORD since = Now();
    const bool stuck = WaitFor(
        [&] {
            const unsigned long long now = fromViewer.GetBytesRead();
            if (now != seen) {
                seen = now;
                since = Now();
            }
            return seen > 0 && Now() - since >= 2000;
        },
        30000);
    ASSERT_TRUE(stuck) << "the bridge's UI stream write never got stuck";

    vttest::UseFreshLog("relay_fault.log");
    // The stuck thread, which also loaded RAPI for the visit.
    const DWORD stuckThread = host->Engine().PartsForTest().uiThread.m_ThreadId;
    DWORD took = 0;
    const bool returned = host->StopWithin(15000, &took);
    if (!returned)
        CRapiDll::CeRapiUninit();  // frees the stuck Stop, so that the test can end
    typing = false;
    viewer.Close();
    typist.join();
    ASSERT_TRUE(returned) << "Stop had not returned after " << took << " ms";
    // Stop waited for the close byte's write for a bounded time, not for the thread.
    EXPECT_LT(took, VT_CLOSE_WRITE_LIMIT_MS + VT_CLOSE_PAUSE_MS + 3000);
    EXPECT_TRUE(vttest::LogContains(
        "VT::Close:A device stream takes no more bytes, breaking it without its close byte"));
    // The screen stream, which still took bytes, got its close byte.
    ASSERT_TRUE(handheld->WaitReceived(screen, 1, 5000));
    EXPECT_EQ(handheld->Get(screen).received, std::string(1, static_cast<char>(VT_CLOSE_BYTE)));
    // A device library that fails the stuck write only late leaves the thread behind;
    // what the visit held goes back once it has come out.
    EXPECT_TRUE(WaitFor([&] { return host->Engine().FinishStop(); }, 10000))
        << "the UI TCP thread never came out of the stuck write";
    EXPECT_FALSE(host->Engine().PartsForTest().uiThread.m_Started);
    EXPECT_FALSE(host->Engine().PartsForTest().uiChannel.m_bActive);
    // RAPI.DLL is given back, but only after the threads that called it have ended, so
    // that nothing it kept for them outlives the visit.
    EXPECT_TRUE(WaitFor([] { return GetModuleHandleA("RAPI.DLL") == nullptr; }, 10000))
        << "RAPI.DLL is still loaded after Stop";
    EXPECT_TRUE(WaitFor([&] { return HandlesNamingEndedThread(stuckThread) == 0; }, 10000))
        << HandlesNamingEndedThread(stuckThread)
        << " handle(s) still name the UI TCP thread after it ended";
}

// The handheld breaks both streams in the middle of a visit: the channels give their
// loads back at once, while the UI TCP thread, which loaded RAPI, still serves the viewer.
// The library must outlive that thread, or what it keeps for it stays behind after every
// such visit.
TEST_F(RelayFault, NothingOfRapiOutlivesAVisitWhoseStreamsTheHandheldBroke)
{
    Viewer viewer;
    int ui = -1;
    int screen = -1;
    ServeBothWays(viewer, 1, &ui, &screen);
    if (HasFatalFailure())
        return;
    const DWORD loader = host->Engine().PartsForTest().uiThread.m_ThreadId;
    handheld->Cut(ui);
    handheld->Cut(screen);
    EXPECT_TRUE(viewer.screen.WaitClosed(10000)) << "the bridge kept the viewer";
    ASSERT_TRUE(host->WaitRestarts(1, 10000)) << "the relay did not start again";
    viewer.Close();
    EXPECT_TRUE(WaitFor([] { return GetModuleHandleA("RAPI.DLL") == nullptr; }, 10000))
        << "RAPI.DLL is still loaded after the visit";
    EXPECT_TRUE(WaitFor([&] { return HandlesNamingEndedThread(loader) == 0; }, 10000))
        << HandlesNamingEndedThread(loader)
        << " handle(s) still name the UI TCP thread after it ended";
}

// The handheld refuses the UI channel's invoke: the channel gives its load back at once,
// on the very thread that loaded RAPI, which goes on to end the set-up. The library must
// outlive that thread too.
TEST_F(RelayFault, NothingOfRapiOutlivesASetUpWhoseInvokeTheHandheldRefused)
{
    handheld->SetRefusing("VtInvoke");
    ASSERT_TRUE(host->WaitListening(10000));
    const DWORD loader = host->Engine().PartsForTest().uiThread.m_ThreadId;
    Viewer viewer;
    viewer.Connect();
    ASSERT_TRUE(host->WaitRestarts(1, 30000)) << "the failed set-up asked for no restart";
    viewer.Close();
    EXPECT_TRUE(vttest::LogContains("CM::StartSocketNThreads:Error startting vantrel"));
    EXPECT_TRUE(WaitFor([] { return GetModuleHandleA("RAPI.DLL") == nullptr; }, 10000))
        << "RAPI.DLL is still loaded after the set-up";
    EXPECT_TRUE(WaitFor([&] { return HandlesNamingEndedThread(loader) == 0; }, 10000))
        << HandlesNamingEndedThread(loader)
        << " handle(s) still name the UI TCP thread after it ended";
}

// A stream that reports its write time-out: the viewer's bytes cannot all have gone, so
// the connection ends with a line rather than going on as if they had. The channel's
// Release of it may come from a thread of its own after the test has moved on, so the
// stream stays until that Release has come.
class TimingOutStream : public vtrapi::RapiStreamBase {
public:
    ~TimingOutStream()
    {
        if (!WaitFor([&] { return releases.load() > 0; }, 10000))
            ADD_FAILURE() << "the channel never released the stream it was given";
    }
    HRESULT STDMETHODCALLTYPE Read(void*, ULONG, ULONG*) override { return E_FAIL; }
    HRESULT STDMETHODCALLTYPE Write(const void*, ULONG, ULONG* done) override
    {
        if (done)
            *done = 0;
        ++writes;
        return SC_E_WRITE_TIMEOUT;
    }
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID, void**) override { return E_NOINTERFACE; }
    ULONG STDMETHODCALLTYPE AddRef() override { return 1; }
    ULONG STDMETHODCALLTYPE Release() override
    {
        ++releases;  // and nothing of the stream after it: the destructor may be waiting
        return 1;
    }
    std::atomic<int> writes{0};
    std::atomic<int> releases{0};
};

TEST_F(RelayFault, AUIStreamWriteThatTimesOutEndsTheConnectionWithALine)
{
    Viewer viewer;
    int ui, screen;
    ServeBothWays(viewer, 1, &ui, &screen);
    TimingOutStream stream;
    // The UI reader stays in its read of the real stream (the handheld sends nothing);
    // the viewer's next bytes go to this one.
    IRAPIStream* const real = host->Engine().PartsForTest().uiChannel.m_pStream;
    host->Engine().PartsForTest().uiChannel.m_pStream = &stream;
    ASSERT_TRUE(viewer.ui.Send("lost?"));
    EXPECT_TRUE(host->WaitRestarts(1, 10000)) << "the connection went on after its bytes were lost";
    EXPECT_GE(stream.writes.load(), 1);
    EXPECT_TRUE(vttest::LogContains("CUITCPThread::DoWork m_ActiveSyncUI.WriteBytes timed out, the "
                                    "viewer's bytes could not all be delivered"));
    EXPECT_TRUE(viewer.ui.WaitClosed(10000));
    (void)real;
}

// A viewer's trace request (bit 7 of its Screen settings byte) lasts for its visit: the
// trace goes back to what the settings say when it leaves.
TEST_F(RelayFault, AViewersTraceRequestEndsWithItsVisit)
{
    for (const bool configured : {false, true}) {
        SCOPED_TRACE(configured ? "Log=1" : "Log=0");
        SetLog(configured);
        g_LogEnabled = configured ? 1 : 0;
        const int before = host->Restarts();
        Viewer tracing;
        int ui, screen;
        ServeBothWays(tracing, before + 1, &ui, &screen, VT_SETTINGS_TRACE | 0x02);
        EXPECT_EQ(g_LogEnabled.load(), 1);
        tracing.Close();
        ASSERT_TRUE(host->WaitRestarts(before + 1, 10000));
        EXPECT_EQ(g_LogEnabled.load(), configured ? 1 : 0);

        // And a viewer without the bit finds it so.
        Viewer plain;
        ServeBothWays(plain, before + 2, &ui, &screen);
        EXPECT_EQ(g_LogEnabled.load(), configured ? 1 : 0);
        plain.Close();
        ASSERT_TRUE(host->WaitRestarts(before + 2, 10000));
    }
}

// A policy that forces the log off outranks a viewer's trace request; the user's own
// Log=1 does not bring it back either.
TEST_F(RelayFault, APolicyThatForcesTheLogOffOutranksAViewersTraceRequest)
{
    const char* const path = "Software\\Policies\\Ostrevan\\Vantrel-Bridge";
    HKEY key;
    ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, path, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    const DWORD off = 0;
    RegSetValueExA(key, "Log", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&off), sizeof off);
    RegCloseKey(key);
    SetLog(true);
    RefreshStartPolicies();
    SettleLogSwitch();
    EXPECT_EQ(g_LogEnabled.load(), 0);

    const int before = host->Restarts();
    Viewer tracing;
    int ui, screen;
    ServeBothWays(tracing, before + 1, &ui, &screen, VT_SETTINGS_TRACE | 0x02);
    EXPECT_EQ(g_LogEnabled.load(), 0) << "the viewer switched the log on";
    tracing.Close();
    ASSERT_TRUE(host->WaitRestarts(before + 1, 10000));
    EXPECT_EQ(g_LogEnabled.load(), 0);

    RegDeleteKeyA(HKEY_LOCAL_MACHINE, path);
    RefreshStartPolicies();
    SetLog(false);
}

// With the log forced off the trace bit is still the viewer's and not part of its
// sensitivity: 0x83 reads without a time limit, as it does when the log may be on.
TEST_F(RelayFault, WithTheLogForcedOffTheTraceBitIsNoPartOfTheSensitivity)
{
    const char* const path = "Software\\Policies\\Ostrevan\\Vantrel-Bridge";
    HKEY key;
    ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, path, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    const DWORD off = 0;
    RegSetValueExA(key, "Log", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&off), sizeof off);
    RegCloseKey(key);
    RefreshStartPolicies();
    g_LogEnabled = 0;

    struct Case {
        unsigned char screen;
        int sensitivity;
        long firstWait;  // -1: no limit
    };
    const Case cases[] = {
        {VT_SETTINGS_TRACE | 0x03, 3, -1},
        {VT_SETTINGS_TRACE | 0x02, 2, SENSITIVITY_WAIT_2_S},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.screen));
        const int before = host->Restarts();
        Viewer viewer;
        int ui, screen;
        ServeBothWays(viewer, before + 1, &ui, &screen, c.screen);
        EXPECT_EQ(g_Sensitivity.load(), c.sensitivity);
        EXPECT_EQ(WaitsForSensitivity(g_Sensitivity.load()).first, c.firstWait);
        EXPECT_EQ(g_LogEnabled.load(), 0);
        viewer.Close();
        ASSERT_TRUE(host->WaitRestarts(before + 1, 10000));
    }

    RegDeleteKeyA(HKEY_LOCAL_MACHINE, path);
    RefreshStartPolicies();
}

}  // namespace
