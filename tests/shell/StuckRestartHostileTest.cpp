// The self-restart after a thread stays inside the device library, tried from outside: a
// person or program that starts the bridge with switches of its own, writes the restarts'
// record, holds the single-copy mutex, calls in during the restart, logs off or presses
// Suspend and Start while the library is stuck.
#include "StuckLibrary.h"

#include "VantrelBridgeEvents.h"
#include "res/resource.h"

#include <gtest/gtest.h>

#include <stdio.h>
#include <tlhelp32.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <atomic>
#include <string>
#include <thread>

namespace vtshell {
namespace {

// Processes of this prefix whose executable is the bridge, and their threads.
unsigned BridgeProcesses()
{
    unsigned count = 0;
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    PROCESSENTRY32 entry = {};
    entry.dwSize = sizeof entry;
    for (BOOL more = Process32First(snapshot, &entry); more; more = Process32Next(snapshot, &entry))
        if (lstrcmpiA(entry.szExeFile, "VantrelBridge.exe") == 0)
            ++count;
    CloseHandle(snapshot);
    return count;
}

unsigned ThreadsOf(DWORD processId)
{
    unsigned count = 0;
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
    THREADENTRY32 entry = {};
    entry.dwSize = sizeof entry;
    for (BOOL more = Thread32First(snapshot, &entry); more; more = Thread32Next(snapshot, &entry))
        if (entry.th32OwnerProcessID == processId)
            ++count;
    CloseHandle(snapshot);
    return count;
}

// Absence windows: how long a test watches for a fresh copy that must not come. The stuck
// library's restart is due STUCK_RESTART_MS after it got stuck and the bridge looks once a
// second, so twice that period without a fresh copy means none was decided.
constexpr DWORD NO_RESTART_WINDOW_MS = 2 * STUCK_RESTART_MS;

// Stops and joins a watching thread on every way out of a test, failed assertions included.
struct Joiner {
    std::atomic<bool>& done;
    std::thread& thread;
    ~Joiner()
    {
        done = true;
        if (thread.joinable())
            thread.join();
    }
};

class StuckRestartHostileTest : public ProgramFixture {
protected:
    void SetUp() override { SetStuckLibrary(true); }
    void TearDown() override
    {
        SetStuckLibrary(false);
        SetEnvironmentVariableA("VT_SESSION_END_WAIT_S", nullptr);
        SetEnvironmentVariableA("VT_RAPI_RECORD", nullptr);
        if (m_Mutex) {
            CloseHandle(m_Mutex);
            m_Mutex = nullptr;
        }
        EndCopies(6);
    }
    void StartAndGetStuck()
    {
        ASSERT_FALSE(handheld.Address().empty());
        ASSERT_TRUE(bridge.Start(handheld.Address()));
        ASSERT_NE(bridge.WaitWindow(), nullptr);
        ASSERT_TRUE(bridge.WaitTrayState(IDR_STATE_WAITING)) << bridge.TrayState();
        TestViewer viewer;
        ASSERT_TRUE(viewer.Connect());
        ASSERT_TRUE(bridge.WaitTrayState(IDR_STATE_CONNECTED, 30000)) << bridge.TrayState();
        viewer.Close();
    }

    Handheld handheld;
    BridgeProgram bridge;
    HANDLE m_Mutex = nullptr;
};

// Restart times "in the future" count for as long as that future lasts: a clock that was
// ahead and was put right, a value somebody wrote, or a negative one (strtoull turns
// "-3600001" into a time just short of the largest) keep the bridge from ever restarting
// itself again on that PC. A time more than an hour ahead is no restart of the last hour.
TEST_F(StuckRestartHostileTest, RestartTimesFarInTheFutureDoNotForbidRestartsForGood)
{
    const std::string cases[] = {
        std::to_string(WallClockMs() + 10ULL * 365 * 24 * 3600 * 1000),
        std::to_string(WallClockMs() + 2ULL * 24 * 3600 * 1000),  // a clock set back two days
        "-3600001",
    };
    for (const std::string& time : cases) {
        SCOPED_TRACE(time);
        PutSetting("StuckRestarts", time + "," + time + "," + time);
        StartAndGetStuck();
        const bool restarted = bridge.WaitExit(20000);
        EXPECT_TRUE(restarted) << "the bridge stays Stranded (state " << bridge.TrayState()
                               << ")\n" << bridge.Log();
        DWORD id = 0;
        if (restarted)
            EXPECT_TRUE(WaitFor([&] { return MainWindowNow(&id) && PortListens(VIEWER_PORT); },
                                20000));
        TearDown();
        if (bridge.Running()) {
            bridge.Command(ID_APP_EXIT);
            ASSERT_TRUE(bridge.WaitExit(30000));
        }
        ASSERT_TRUE(WaitFor([] { return !PortListens(VIEWER_PORT); }, 10000));
        SetUp();
    }
}

// The record, longer than its reader takes (a few hundred characters), reads as no
// restarts at all: twenty restarts of the last minute and the bridge restarts again.
TEST_F(StuckRestartHostileTest, ARecordTooLongForItsReaderStillCountsItsRestarts)
{
    std::string record;
    for (int i = 0; i < 20; ++i)
        record += (record.empty() ? "" : ",") + std::to_string(WallClockMs() - 1000 - i);
    ASSERT_GT(record.size(), 256u);
    PutSetting("StuckRestarts", record);
    StartAndGetStuck();
    EXPECT_TRUE(bridge.WaitTrayState(IDR_STATE_STRANDED, 20000))
        << "state " << bridge.TrayState() << "\n" << bridge.Log();
}

// Another program of the session holds the single-copy mutex (it opened it while the
// old copy ran). The old copy ends for its restart, the fresh one finds the mutex and
// ends too: the PC has no bridge, and the log does not say why.
TEST_F(StuckRestartHostileTest, AFreshCopyThatCannotRunBecauseOfTheMutexSaysSo)
{
    StartAndGetStuck();
    m_Mutex = CreateMutexA(nullptr, FALSE, "Local\\VTBRIDGE MUTEX:ONE COPY");
    ASSERT_NE(m_Mutex, nullptr);
    ASSERT_EQ(GetLastError(), DWORD(ERROR_ALREADY_EXISTS));
    ASSERT_TRUE(bridge.WaitExit(30000)) << bridge.Log();
    ASSERT_TRUE(WaitFor([] { return BridgeProcesses() == 0; }, 45000));
    const std::string log = bridge.Log();
    const size_t restart = log.find("starting a fresh copy");
    ASSERT_NE(restart, std::string::npos) << log;
    EXPECT_FALSE(PortListens(VIEWER_PORT));
    EXPECT_NE(log.find("App::InitInstance", restart), std::string::npos)
        << "the bridge is gone and the fresh copy said nothing\n"
        << log.substr(restart);
    EXPECT_NE(log.find("holds the single-copy mutex Local\\VTBRIDGE MUTEX:ONE COPY and no "
                       "bridge runs (tried for 5 s): the bridge is not running", restart),
              std::string::npos)
        << log.substr(restart);
}

// Switches of somebody else's: a copy started with them never crashes, never hangs
// longer than its bound, and listens.
TEST_F(StuckRestartHostileTest, ForgedRestartSwitchesStartABridgeThatListens)
{
    SetEnvironmentVariableA("VT_RAPI_STRICT", nullptr);
    const char* const cases[] = {
        "/RestartedStuck:",
        "/RestartedStuck:CeRapiUninit",
        "/RestartedStuck:CeRapiUninit:",
        "/RestartedStuck::7",
        "/RestartedStuck:CeRapiUninit:0",
        "/RestartedStuck:CeRapiUninit:4",
        "/RestartedStuck:CeRapiUninit:99999999999999999999999",
        "/RestartedStuck:%s%s%s%n:1",
        "/RestartedStuck:a:b:c:d:1",
        "/restartedstuck:CeRapiUninit:1 /RestartedStuck:x:2 trailing words",
    };
    std::vector<std::string> all(std::begin(cases), std::end(cases));
    all.push_back("/RestartedStuck:" + std::string(64, 'A') + ":1");
    all.push_back("/RestartedStuck:" + std::string(65, 'A') + ":1");
    all.push_back("/RestartedStuck:" + std::string(20000, 'A') + ":1");
    for (const std::string& arguments : all) {
        SCOPED_TRACE(arguments.substr(0, 80));
        ASSERT_TRUE(bridge.StartWithArguments(arguments));
        EXPECT_NE(bridge.WaitWindow(20000), nullptr);
        EXPECT_TRUE(WaitFor([] { return PortListens(VIEWER_PORT); }, 20000)) << bridge.Log();
        bridge.DismissSplash();
        EXPECT_TRUE(bridge.Close());
        EXPECT_TRUE(WaitFor([] { return !PortListens(VIEWER_PORT); }, 10000));
    }
}

// The id of a process that never ends (ours): the copy goes on after its 30 s and listens.
TEST_F(StuckRestartHostileTest, AForgedIdOfAProcessThatNeverEndsCostsThirtySecondsAtMost)
{
    SetEnvironmentVariableA("VT_RAPI_STRICT", nullptr);
    const DWORD begun = GetTickCount();
    ASSERT_TRUE(bridge.StartWithArguments("/RestartedStuck:CeRapiUninit:" +
                                          std::to_string(GetCurrentProcessId())));
    EXPECT_TRUE(WaitFor([] { return PortListens(VIEWER_PORT); }, 45000)) << bridge.Log();
    EXPECT_LE(GetTickCount() - begun, 40000u);
    EXPECT_GE(GetTickCount() - begun, 29000u) << "it did not wait";
    EXPECT_TRUE(WaitFor([&] { return bridge.LogCount("had not ended after 30 s, going on") > 0; },
                        5000))
        << bridge.Log();
}

// A restart storm: each fresh copy is visited and gets stuck again. Never two copies
// with a window, never more than two processes (the ending one and its successor), and
// after the third restart the fourth copy stays up Stranded.
TEST_F(StuckRestartHostileTest, ARestartStormStopsAtThreeWithOneCopyAtATime)
{
    StartAndGetStuck();
    std::atomic<bool> done{false};
    std::atomic<unsigned> mostProcesses{0}, mostWindows{0};
    std::thread watch([&] {
        while (!done) {
            unsigned n = BridgeProcesses();
            if (n > mostProcesses)
                mostProcesses = n;
            unsigned w = 0;
            for (HWND h = FindWindowA(nullptr, MAIN_WINDOW_NAME); h;
                 h = FindWindowExA(nullptr, h, nullptr, MAIN_WINDOW_NAME))
                ++w;
            if (w > mostWindows)
                mostWindows = w;
            Sleep(20);
        }
    });
    Joiner joiner{done, watch};
    ASSERT_TRUE(bridge.WaitExit(30000)) << bridge.Log();
    DWORD lastId = bridge.ProcessId();
    for (int round = 2; round <= 4; ++round) {
        SCOPED_TRACE(round);
        DWORD id = 0;
        ASSERT_TRUE(WaitFor([&] { return MainWindowNow(&id) && id != lastId &&
                                         PortListens(VIEWER_PORT); }, 20000));
        HWND window = MainWindowNow(&id);
        ASSERT_TRUE(WaitFor([&] { return TrayStateOf(window) == IDR_STATE_WAITING; }, 10000));
        TestViewer viewer;
        ASSERT_TRUE(viewer.Connect());
        ASSERT_TRUE(WaitFor([&] { return TrayStateOf(window) == IDR_STATE_CONNECTED; }, 30000));
        viewer.Close();
        if (round == 4) {
            EXPECT_TRUE(WaitFor([&] { return TrayStateOf(window) == IDR_STATE_STRANDED; }, 20000))
                << TrayStateOf(window) << "\n" << bridge.Log();
            // Absence: no fifth copy within two restart periods of Stranded.
            Sleep(NO_RESTART_WINDOW_MS);
            DWORD still = 0;
            EXPECT_EQ(MainWindowNow(&still), window);
            break;
        }
        HANDLE process = OpenProcess(SYNCHRONIZE, FALSE, id);
        ASSERT_NE(process, nullptr);
        EXPECT_EQ(WaitForSingleObject(process, 30000), WAIT_OBJECT_0);
        CloseHandle(process);
        lastId = id;
    }
    done = true;
    watch.join();
    EXPECT_LE(mostProcesses.load(), 2u);
    EXPECT_EQ(mostWindows.load(), 1u);
    std::string record;
    ASSERT_TRUE(GetSetting("StuckRestarts", &record));
    EXPECT_EQ(std::count(record.begin(), record.end(), ','), 2) << record;
    EXPECT_EQ(bridge.LogCount("starting a fresh copy"), 3u) << bridge.Log();
    EXPECT_EQ(bridge.LogCount("App::InitInstance:Started again because"), 3u);
    EXPECT_EQ(bridge.LogCount("but the bridge has restarted itself 3 times"), 1u) << bridge.Log();
}

// Callers during the restart: refused or unanswered, never left hanging, and once the
// fresh copy listens a viewer is served.
TEST_F(StuckRestartHostileTest, CallersDuringTheRestartWindowAndAViewerAfterIt)
{
    StartAndGetStuck();
    std::atomic<bool> done{false};
    std::atomic<unsigned> attempts{0};
    std::thread callers([&] {
        while (!done) {
            TestViewer caller;
            caller.Connect();
            ++attempts;
            caller.Close();
            Sleep(30);
        }
    });
    Joiner joiner{done, callers};
    EXPECT_TRUE(bridge.WaitExit(30000)) << bridge.Log();
    DWORD id = 0;
    EXPECT_TRUE(WaitFor([&] { return MainWindowNow(&id) && PortListens(VIEWER_PORT); }, 10000));
    done = true;
    callers.join();
    // A caller is a whole viewer: one that came in after the fresh copy listened is a visit
    // of its own, which the library leaves stuck again. That copy still shows Waiting while it
    // refuses the next viewer, until it restarts in its turn; the copy after it has had no
    // caller and serves. So a viewer refused by a copy that then ends calls the newest one.
    bool served = false;
    int lastState = -1;
    for (int copy = 0; copy < 3 && !served; ++copy) {
        SCOPED_TRACE(copy);
        HWND window = nullptr;
        ASSERT_TRUE(WaitFor(
            [&] {
                window = MainWindowNow(&id);
                return window && TrayStateOf(window) == IDR_STATE_WAITING &&
                       PortListens(VIEWER_PORT);
            },
            30000))
            << TrayStateOf(window);
        TestViewer viewer;
        ASSERT_TRUE(viewer.Connect());
        WaitFor(
            [&] {
                lastState = TrayStateOf(window);
                return lastState == IDR_STATE_CONNECTED || lastState == -1;
            },
            20000);
        served = lastState == IDR_STATE_CONNECTED;
    }
    EXPECT_TRUE(served) << lastState << " after " << attempts.load() << " callers\n"
                        << bridge.Log();
}

// Log-off while stuck: no fresh copy between the question and the end, none after it.
TEST_F(StuckRestartHostileTest, LogOffWhileStuckStartsNoFreshCopy)
{
    StartAndGetStuck();
    ASSERT_TRUE(bridge.Send(WM_QUERYENDSESSION, 0, 0));
    // Absence: no restart within two restart periods of the question (its hold lasts 30 s).
    Sleep(NO_RESTART_WINDOW_MS);
    EXPECT_TRUE(bridge.Running()) << bridge.Log();
    EXPECT_EQ(bridge.LogCount("starting a fresh copy"), 0u);
    bridge.Send(WM_ENDSESSION, TRUE, 0);
    EXPECT_TRUE(bridge.WaitExit(30000));
    // A fresh copy is started before the old one ends: with none, no bridge process is left.
    EXPECT_TRUE(WaitFor([] { return BridgeProcesses() == 0; }, 15000))
        << BridgeProcesses() << " bridge processes after log-off";
    DWORD id = 0;
    EXPECT_EQ(MainWindowNow(&id), nullptr) << "a fresh copy runs after log-off";
    EXPECT_EQ(bridge.LogCount("starting a fresh copy"), 0u) << bridge.Log();
}

// A log-off called off: the restart comes after all.
TEST_F(StuckRestartHostileTest, ALogOffCalledOffStillRestarts)
{
    StartAndGetStuck();
    ASSERT_TRUE(bridge.Send(WM_QUERYENDSESSION, 0, 0));
    // Absence, and the restart falls due meanwhile: held past one restart period.
    Sleep(NO_RESTART_WINDOW_MS);
    EXPECT_TRUE(bridge.Running());
    bridge.Send(WM_ENDSESSION, FALSE, 0);
    EXPECT_TRUE(bridge.WaitExit(20000)) << bridge.Log();
    DWORD id = 0;
    EXPECT_TRUE(WaitFor([&] { return MainWindowNow(&id) && PortListens(VIEWER_PORT); }, 20000));
}

// Twenty Suspend and Start cycles with the library stuck add no thread each.
TEST_F(StuckRestartHostileTest, TwentySuspendStartCyclesWithAStuckLibraryAddNoThreads)
{
    SetEnvironmentVariableA("VT_STUCK_RESTART_S", "86400");
    StartAndGetStuck();
    ASSERT_TRUE(WaitFor([&] { return bridge.LogCount("Still in CeRapiUninit after") > 0; }, 10000))
        << bridge.Log();
    bridge.Command(ID_BRIDGE_SUSPEND);
    ASSERT_TRUE(bridge.WaitTrayState(IDR_STATE_SUSPENDED));
    bridge.Command(ID_BRIDGE_START);
    // Counted once the Start has settled (listening, or refusing while stuck).
    ASSERT_TRUE(WaitFor([&] { const int t = bridge.TrayState(); return t == IDR_STATE_WAITING || t == IDR_STATE_RETRYING || t == IDR_STATE_STRANDED; }, 15000))
        << bridge.TrayState();
    const unsigned before = ThreadsOf(bridge.ProcessId());
    for (int i = 0; i < 20; ++i) {
        bridge.Command(ID_BRIDGE_SUSPEND);
        ASSERT_TRUE(bridge.WaitTrayState(IDR_STATE_SUSPENDED)) << i;
        bridge.Command(ID_BRIDGE_START);
        ASSERT_TRUE(WaitFor([&] { int s = bridge.TrayState(); return s != IDR_STATE_SUSPENDED && s > 0; }, 10000)) << i;
    }
    // The cycles' threads end as they may; one left per cycle never does.
    unsigned after = 0;
    EXPECT_TRUE(WaitFor([&] { after = ThreadsOf(bridge.ProcessId()); return after <= before + 2; },
                        15000))
        << before << " threads before, " << after << " after\n" << bridge.Log();
    bridge.Command(ID_APP_EXIT);
    EXPECT_TRUE(bridge.WaitExit(30000)) << "Exit with a stuck library did not end it";
}

// Stranded: Suspend, Start, a visit, log-off.
TEST_F(StuckRestartHostileTest, StrandedAnswersSuspendStartAndLogOff)
{
    const std::string now = std::to_string(WallClockMs() - 1000);
    PutSetting("StuckRestarts", now + "," + now + "," + now);
#if VT_UI_LANGUAGE == 3084
    ASSERT_TRUE(CopyFileA(WinePath(std::string(VT_BIN_DIR) + "/FrenchCanada.dll").c_str(),
                          (bridge.Dir() + "FrenchCanada.dll").c_str(), FALSE));
#endif
    StartAndGetStuck();
    ASSERT_TRUE(bridge.WaitTrayState(IDR_STATE_STRANDED, 20000)) << bridge.TrayState();
    DWORD code = 0;
    EXPECT_NE(RunVtctl("state", &code, 10000).find("Stranded"), std::string::npos);
    const std::string tip = RunVtctl("tip", &code, 10000);
#if VT_UI_LANGUAGE == 3084
    EXPECT_NE(tip.find("Synchro bloqu"), std::string::npos) << tip;
#else
    EXPECT_NE(tip.find("Status: Sync stuck"), std::string::npos) << tip;
#endif
    printf("tip: %s\n", tip.c_str());
    bridge.Command(ID_BRIDGE_SUSPEND);
    EXPECT_TRUE(bridge.WaitTrayState(IDR_STATE_SUSPENDED));
    bridge.Command(ID_BRIDGE_START);
    EXPECT_TRUE(bridge.WaitTrayState(IDR_STATE_STRANDED, 10000)) << bridge.TrayState();
    // Absence: no fresh copy within two restart periods of the Start.
    Sleep(NO_RESTART_WINDOW_MS);
    EXPECT_EQ(bridge.LogCount("starting a fresh copy"), 0u);
    EXPECT_LE(bridge.LogCount("but the bridge has restarted itself"), 2u) << bridge.Log();
    ASSERT_TRUE(bridge.Send(WM_QUERYENDSESSION, 0, 0));
    bridge.Send(WM_ENDSESSION, TRUE, 0);
    EXPECT_TRUE(bridge.WaitExit(30000));
}

// Somebody opened Configure and walked away while the library was stuck: the restart
// still comes (the dialog is cancelled), and the fresh copy listens.
TEST_F(StuckRestartHostileTest, AConfigureDialogLeftOpenDoesNotHoldTheRestartUp)
{
    StartAndGetStuck();
    bridge.Command(ID_BRIDGE_CONFIGURE);
    ASSERT_NE(bridge.WaitDialog("Configure"), nullptr);
    EXPECT_TRUE(bridge.WaitExit(30000)) << bridge.Log();
    DWORD id = 0;
    EXPECT_TRUE(WaitFor([&] { return MainWindowNow(&id) && PortListens(VIEWER_PORT); }, 40000))
        << bridge.Log();
}

// The same with each cycle's Stop landing while a viewer's set-up waits inside the library
// for a handheld that never answers: every Stop would start one more CeRapiUninit, which
// never returns; at most one is in flight, and the cycles add no thread each.
TEST_F(StuckRestartHostileTest, TwentyStopsDuringAStuckLoadAddNoThreads)
{
    SetEnvironmentVariableA("VT_STUCK_RESTART_S", "86400");
    // The library's record of its sessions: each one begun is a load the bridge waits in.
    const std::string record = bridge.Dir() + "rapi-record.txt";
    SetEnvironmentVariableA("VT_RAPI_RECORD", record.c_str());
    const auto sessionsBegun = [&] {
        std::ifstream in(record, std::ios::binary);
        const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        size_t count = 0;
        for (size_t at = text.find("session"); at != std::string::npos; at = text.find("session", at + 1))
            ++count;
        return count;
    };
    // With traces, the log says when a load waits for the uninit left behind.
    PutSetting("Log", "1");
    Handheld silent("--never-ready");
    ASSERT_FALSE(silent.Address().empty());
    ASSERT_TRUE(bridge.Start(silent.Address()));
    ASSERT_NE(bridge.WaitWindow(), nullptr);
    const auto loadsWaiting = [&] {
        return sessionsBegun() + bridge.LogCount("RD::Load:Waiting up to");
    };
    unsigned before = 0;
    for (int i = 0; i < 21; ++i) {
        SCOPED_TRACE(i);
        ASSERT_TRUE(WaitFor([&] { int s = bridge.TrayState(); return s == IDR_STATE_WAITING || s == IDR_STATE_RETRYING; }, 15000)) << bridge.TrayState();
        if (bridge.TrayState() == IDR_STATE_RETRYING)
            break;  // refusing: nothing more can get stuck
        TestViewer viewer;
        if (viewer.Connect())
            // Into the device library's load, which the stuck library holds up (for the
            // handheld first, then for the uninit the first Stop left behind): the Stop
            // below must come while it waits there.
            EXPECT_TRUE(WaitFor([&] { return loadsWaiting() > size_t(i); }, 5000)) << bridge.Log();
        bridge.Command(ID_BRIDGE_SUSPEND);
        ASSERT_TRUE(bridge.WaitTrayState(IDR_STATE_SUSPENDED, 15000)) << bridge.TrayState();
        viewer.Close();
        if (i == 0)
            before = ThreadsOf(bridge.ProcessId());
        bridge.Command(ID_BRIDGE_START);
    }
    // The cycles' threads end as they may; one left per Stop never does.
    unsigned after = 0;
    EXPECT_TRUE(WaitFor([&] { after = ThreadsOf(bridge.ProcessId()); return after <= before + 2; },
                        15000))
        << before << " threads after the first cycle, " << after << " after the last\n"
        << bridge.Log();
    printf("threads: %u after the first cycle, %u after the last; uninit skipped %u times; %u loads waited\n",
           before, after, unsigned(bridge.LogCount("not calling it again")), unsigned(loadsWaiting()));
    bridge.Command(ID_APP_EXIT);
    EXPECT_TRUE(bridge.WaitExit(30000));
}

// One WM_QUERYENDSESSION from any program of the desktop, never followed by WM_ENDSESSION
// (Windows always sends one, TRUE or FALSE): the bridge waits for it for ever and never
// restarts itself again, without a line, an event or the Stranded tooltip.
TEST_F(StuckRestartHostileTest, AQueryEndSessionWithoutItsEndDoesNotStopRestartsForGood)
{
    // The wait for WM_ENDSESSION, 30 s in the field, shortened.
    SetEnvironmentVariableA("VT_SESSION_END_WAIT_S", "5");
    StartAndGetStuck();
    SetEnvironmentVariableA("VT_SESSION_END_WAIT_S", nullptr);
    ASSERT_TRUE(bridge.Send(WM_QUERYENDSESSION, 0, 0));
    const bool restarted = bridge.WaitExit(30000);
    EXPECT_TRUE(restarted || bridge.TrayState() == IDR_STATE_STRANDED)
        << "30 s after a lone WM_QUERYENDSESSION the stuck bridge neither restarted nor says "
           "Stranded (state " << bridge.TrayState() << ")\n" << bridge.Log();
    EXPECT_EQ(bridge.LogCount("No WM_ENDSESSION came within 5 s of WM_QUERYENDSESSION"), 1u)
        << bridge.Log();
    DWORD id = 0;
    if (restarted)
        WaitFor([&] { return MainWindowNow(&id) && PortListens(VIEWER_PORT); }, 20000);
}

}  // namespace
}  // namespace vtshell
