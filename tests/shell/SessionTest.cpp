// The program keeps the user's choice and behaves as a desktop program should: a Suspend
// during a viewer's set-up stays a Suspend, a port that another program holds shows as
// Suspended until Start succeeds, two copies started at the same moment leave one, a
// log-off lets go of the handheld and keeps the choice, and a diagnostic question from a
// window that hangs does not hang the tray.
#include "ProgramHarness.h"

#include "diag/BridgeNames.h"
#include "res/resource.h"
#include "shell/RestartAfterUpdate.h"

#include <gtest/gtest.h>

#include <tlhelp32.h>

#include <stdio.h>

#include <algorithm>
#include <string>
#include <atomic>
#include <thread>
#include <vector>

namespace vtshell {
namespace {

class SessionTest : public ProgramFixture {
protected:
    void StartAndWait(BridgeProgram& program, int state, const std::string& handheld = "127.0.0.1:1")
    {
        ASSERT_TRUE(program.Start(handheld));
        ASSERT_NE(program.WaitWindow(), nullptr) << "no main window";
        ASSERT_TRUE(program.WaitTrayState(state)) << "tray state " << program.TrayState();
    }

    bool WaitLogLine(const std::string& line, DWORD timeoutMs = 30000)
    {
        return WaitFor([&] { return bridge.Log().find(line) != std::string::npos; }, timeoutMs);
    }

    BridgeProgram bridge;
};

bool IsAnimationFrame(int state)
{
    return state >= IDR_STATE_NEGOTIATING_1 && state <= IDR_STATE_NEGOTIATING_3;
}

// A viewer opens only its UI connection and the user picks Suspend: Suspend closes the
// set-up under it, and the set-up's failure asks for a restart of a run that is over.
// The program must not start the relay again: Exit, posted behind that request, stores
// the user's Suspend.
TEST_F(SessionTest, SuspendDuringASetUpStaysSuspendedAndExitStoresIt)
{
    StartAndWait(bridge, IDR_STATE_WAITING);
    TestViewer viewer;
    ASSERT_TRUE(viewer.ConnectUIOnly());
    ASSERT_TRUE(WaitFor([&] { return IsAnimationFrame(bridge.TrayState()); }, 10000))
        << "the set-up did not begin: tray state " << bridge.TrayState();

    bridge.Command(ID_BRIDGE_SUSPEND);
    ASSERT_TRUE(bridge.WaitTrayState(IDR_STATE_SUSPENDED, 60000))
        << "tray state " << bridge.TrayState();
    // The set-up failed under the Suspend, which is what asks for the restart.
    EXPECT_TRUE(WaitLogLine("CM::StartSocketNThreads:Timeout or error accepting Screen socket"))
        << bridge.Log();

    bridge.Command(ID_APP_EXIT);
    ASSERT_TRUE(bridge.WaitExit(60000));
    std::string enabled;
    ASSERT_TRUE(GetSetting("Enabled", &enabled));
    EXPECT_EQ(enabled, "0") << "the relay was started again after the Suspend";
    EXPECT_EQ(bridge.ExitCode(), 0u);
}

// Picks Start from the tray menu by its key, as a user would: a greyed item is not
// carried out.
void PickStartFromTheMenu(const BridgeProgram& program) { program.PickFromMenu('s'); }

SOCKET ListenOnViewerPort()
{
    vttest::EnsureWinsock();
    SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_port = htons(VIEWER_PORT);
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    if (s == INVALID_SOCKET || bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        listen(s, 2) != 0) {
        if (s != INVALID_SOCKET)
            closesocket(s);
        return INVALID_SOCKET;
    }
    return s;
}

// Another program holds the viewer port for a while (another desktop session's copy,
// say): the icon says so (Retrying, not Waiting and not Suspended), the log says why
// once however often it is tried (here by Start from the menu, too), and once the port
// is free the bridge listens by itself within the retry time, with nobody picking Start.
TEST_F(SessionTest, APortHeldByAnotherProgramForAWhileIsTakenByItselfOnceFree)
{
    SOCKET holder = ListenOnViewerPort();
    ASSERT_NE(holder, INVALID_SOCKET) << "could not take the viewer port for the test";
    ASSERT_TRUE(bridge.Start());
    ASSERT_NE(bridge.WaitWindow(), nullptr);
    const std::string why = "CM::Start:Port 5492 could not be taken";
    EXPECT_TRUE(WaitLogLine(why)) << bridge.Log();
    EXPECT_TRUE(bridge.WaitTrayState(IDR_STATE_RETRYING)) << "tray state " << bridge.TrayState();
    bridge.DismissSplash();

    // Start while the port is still held: tried again, quietly, and still honest.
    PickStartFromTheMenu(bridge);
    PickStartFromTheMenu(bridge);
    // Waited for, not read once: Start shows Suspended, then Retrying, and our question
    // can be answered between the two while the shell takes the icon.
    EXPECT_TRUE(bridge.WaitTrayState(IDR_STATE_RETRYING)) << "tray state " << bridge.TrayState();

    closesocket(holder);
    const DWORD freed = GetTickCount();
    ASSERT_TRUE(WaitFor([] { return PortListens(VIEWER_PORT); }, 20000)) << "nothing listens";
    const DWORD took = GetTickCount() - freed;
    printf("listening %lu ms after the port came free\n", static_cast<unsigned long>(took));
    EXPECT_LT(took, 10000u);
    EXPECT_TRUE(bridge.WaitTrayState(IDR_STATE_WAITING)) << "tray state " << bridge.TrayState();
    const std::string log = bridge.Log();
    EXPECT_EQ(log.find(why), log.rfind(why)) << "a line per try:\n" << log;
    EXPECT_NE(log.find("CM::Start:Listening on 0.0.0.0:5492 after "), std::string::npos) << log;
}

// Every command answers at once (well under Windows' patience and a user's), whatever
// the relay is in the middle of, and the tray answers questions meanwhile.
TEST_F(SessionTest, EveryCommandAnswersWithinASecondInEveryState)
{
    enum Visitor { SILENT_CALLER, HALF_WAY_VIEWER, STUCK_HANDHELD, QUIET_VISIT };
    enum Command { SUSPEND, EXIT, LOG_OFF };
    // The device library: the stand-in as it is, or in its strict mode, where
    // CeRapiUninit wakes no thread blocked in a stream, or never returns at all.
    enum Library { COOPERATIVE, WAKES_NOTHING, NEVER_RETURNS };
    struct Case {
        const char* name;
        Visitor visitor;
        Command command;
        Library library = COOPERATIVE;
    };
    const Case cases[] = {
        {"silent caller, Suspend", SILENT_CALLER, SUSPEND},
        {"silent caller, Exit", SILENT_CALLER, EXIT},
        {"silent caller, log-off", SILENT_CALLER, LOG_OFF},
        {"half-way viewer, Suspend", HALF_WAY_VIEWER, SUSPEND},
        {"half-way viewer, Exit", HALF_WAY_VIEWER, EXIT},
        {"half-way viewer, log-off", HALF_WAY_VIEWER, LOG_OFF},
        {"stuck handheld, Suspend", STUCK_HANDHELD, SUSPEND},
        {"stuck handheld, Exit", STUCK_HANDHELD, EXIT},
        {"stuck handheld, log-off", STUCK_HANDHELD, LOG_OFF},
        {"library that wakes nothing, Suspend", QUIET_VISIT, SUSPEND, WAKES_NOTHING},
        {"library that wakes nothing, Exit", QUIET_VISIT, EXIT, WAKES_NOTHING},
        {"library that wakes nothing, log-off", QUIET_VISIT, LOG_OFF, WAKES_NOTHING},
        {"library that wakes nothing, stuck handheld, Suspend", STUCK_HANDHELD, SUSPEND,
         WAKES_NOTHING},
        // Exit with a thread left behind in a stream the library does not break (its write
        // fails only 1.5 s later): the engine it works in is not freed under it.
        {"library that wakes nothing, stuck handheld, Exit", STUCK_HANDHELD, EXIT,
         WAKES_NOTHING},
        {"uninit that never returns, Suspend", QUIET_VISIT, SUSPEND, NEVER_RETURNS},
        {"uninit that never returns, Exit", QUIET_VISIT, EXIT, NEVER_RETURNS},
        {"uninit that never returns, log-off", QUIET_VISIT, LOG_OFF, NEVER_RETURNS},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DeleteProductKey();
        // The program inherits our environment, and with it the stand-in's switches.
        const bool strict = c.library != COOPERATIVE;
        SetEnvironmentVariableA("VT_RAPI_STRICT", strict ? "1" : nullptr);
        SetEnvironmentVariableA("VT_RAPI_UNINIT_WAKE_MS", strict ? "never" : nullptr);
        SetEnvironmentVariableA("VT_RAPI_UNINIT_RETURN_MS",
                                c.library == NEVER_RETURNS ? "never" : nullptr);
        Handheld handheld(c.visitor == STUCK_HANDHELD ? "--stop-reading ui" : "");
        ASSERT_FALSE(handheld.Address().empty()) << "the emulated handheld did not start";
        BridgeProgram program(std::string("-") + std::to_string(&c - cases));
        StartAndWait(program, IDR_STATE_WAITING, handheld.Address());
        TestViewer viewer;
        std::thread typist;
        std::atomic<bool> typing{true};
        if (c.visitor == SILENT_CALLER) {
            ASSERT_TRUE(viewer.ConnectSilent());
            ASSERT_TRUE(WaitFor([&] { return IsAnimationFrame(program.TrayState()); }, 10000))
                << "the set-up did not begin: tray state " << program.TrayState();
        } else if (c.visitor == HALF_WAY_VIEWER) {
            ASSERT_TRUE(viewer.ConnectUIOnly());
            ASSERT_TRUE(WaitFor([&] { return IsAnimationFrame(program.TrayState()); }, 10000))
                << "the set-up did not begin: tray state " << program.TrayState();
        } else if (c.visitor == QUIET_VISIT) {
            // Served, with both device readers blocked in streams the handheld sends
            // nothing into.
            ASSERT_TRUE(viewer.Connect());
            ASSERT_TRUE(program.WaitTrayState(IDR_STATE_CONNECTED, 30000)) << program.TrayState();
        } else {
            ASSERT_TRUE(viewer.Connect());
            ASSERT_TRUE(program.WaitTrayState(IDR_STATE_CONNECTED, 30000)) << program.TrayState();
            // More than the buffers on the way hold: the bridge's write into the UI
            // stream gets stuck behind a handheld that reads nothing.
            std::atomic<unsigned long long> sent{0};
            typist = std::thread([&] {
                const std::string chunk(16 * 1024, 'k');
                while (typing && viewer.SendUI(chunk))
                    sent += chunk.size();
            });
            // Stuck: nothing more goes for a while.
            unsigned long long seen = 0;
            DWORD since = GetTickCount();
            ASSERT_TRUE(WaitFor(
                [&] {
                    if (sent != seen) {
                        seen = sent;
                        since = GetTickCount();
                    }
                    return seen > 0 && GetTickCount() - since >= 1000;
                },
                30000))
                << "the viewer's bytes never got stuck";
        }
        // The tray answers while the relay is in that state.
        const DWORD askStart = GetTickCount();
        EXPECT_GT(program.TrayState(), 0);
        EXPECT_LT(GetTickCount() - askStart, 1000u) << "the tray did not answer at once";

        DWORD_PTR ignored = 0;
        if (c.command == LOG_OFF)
            ASSERT_TRUE(SendMessageTimeoutA(program.Window(), WM_QUERYENDSESSION, 0,
                                            ENDSESSION_LOGOFF, SMTO_ABORTIFHUNG, 10000, &ignored));
        const UINT message = c.command == LOG_OFF ? WM_ENDSESSION : WM_COMMAND;
        const WPARAM wParam = c.command == LOG_OFF ? TRUE
                              : c.command == EXIT  ? ID_APP_EXIT
                                                   : ID_BRIDGE_SUSPEND;
        const LPARAM lParam = c.command == LOG_OFF ? ENDSESSION_LOGOFF : 0;
        const DWORD start = GetTickCount();
        const BOOL answered = SendMessageTimeoutA(program.Window(), message, wParam, lParam,
                                                  SMTO_NORMAL, 30000, &ignored);
        const DWORD took = GetTickCount() - start;
        printf("%s: %lu ms\n", c.name, static_cast<unsigned long>(took));
        EXPECT_TRUE(answered || c.command == EXIT);
        EXPECT_LT(took, 1000u);
        if (c.command == SUSPEND) {
            // Run at once, or right after a restart of the relay that waits on the shell.
            EXPECT_TRUE(program.WaitTrayState(IDR_STATE_SUSPENDED, 1000)) << program.TrayState();
            // And Start right after it: at once too, listening or, while a thread of the
            // visit is still inside the device library, retrying.
            const DWORD startAt = GetTickCount();
            EXPECT_TRUE(SendMessageTimeoutA(program.Window(), WM_COMMAND, ID_BRIDGE_START, 0,
                                            SMTO_NORMAL, 30000, &ignored));
            const DWORD startTook = GetTickCount() - startAt;
            printf("%s, then Start: %lu ms\n", c.name, static_cast<unsigned long>(startTook));
            EXPECT_LT(startTook, 1000u);
            const UINT state = program.TrayState();
            EXPECT_TRUE(state == IDR_STATE_WAITING || state == IDR_STATE_RETRYING) << state;
            // A thread left behind in the device library holds up the next viewer only
            // until it comes out (here: the strict library's late write failure).
            EXPECT_TRUE(program.WaitTrayState(IDR_STATE_WAITING, 3000)) << program.TrayState();
            ASSERT_TRUE(program.Close());
        } else {
            EXPECT_TRUE(program.WaitExit(30000));
            if (c.command == EXIT && c.visitor == STUCK_HANDHELD && c.library == WAKES_NOTHING)
                EXPECT_NE(program.Log().find("MF::~CMainFrame:A thread is still inside "),
                          std::string::npos)
                    << program.Log();
        }
        typing = false;
        viewer.Close();
        if (typist.joinable())
            typist.join();
    }
    SetEnvironmentVariableA("VT_RAPI_STRICT", nullptr);
    SetEnvironmentVariableA("VT_RAPI_UNINIT_WAKE_MS", nullptr);
    SetEnvironmentVariableA("VT_RAPI_UNINIT_RETURN_MS", nullptr);
}

// Another program takes the log's lock (Global\VantrelBridge.Log, which every signed-in
// user may wait on) and keeps it: here the test program, a second process in the prefix.
// Meanwhile a viewer is served and leaves, and Suspend and Start each answer within a
// second; the log says that its lock was held, and then that it is free again.
TEST_F(SessionTest, AnotherProgramHoldingTheLogsLockHoldsNothingUp)
{
    Handheld handheld;
    ASSERT_FALSE(handheld.Address().empty()) << "the emulated handheld did not start";
    StartAndWait(bridge, IDR_STATE_WAITING, handheld.Address());
    const char* const name = "Global\\VantrelBridge.Log";
    HANDLE lock = OpenMutexA(SYNCHRONIZE | MUTEX_MODIFY_STATE, FALSE, name);
    if (!lock)
        lock = CreateMutexA(nullptr, FALSE, name);
    ASSERT_NE(lock, nullptr);
    ASSERT_EQ(WaitForSingleObject(lock, 5000), WAIT_OBJECT_0) << "could not take the log's lock";
    const DWORD heldAt = GetTickCount();

    TestViewer viewer;
    DWORD start = GetTickCount();
    ASSERT_TRUE(viewer.Connect());
    EXPECT_TRUE(bridge.WaitTrayState(IDR_STATE_CONNECTED, 10000)) << bridge.TrayState();
    const DWORD served = GetTickCount() - start;
    // The visit's lines have met the held lock before the viewer leaves.
    EXPECT_TRUE(WaitFor([&] { return bridge.LogCount("LG::Write:Another program holds the log's lock") > 0; },
                        10000))
        << bridge.Log();
    start = GetTickCount();
    viewer.Close();
    EXPECT_TRUE(bridge.WaitTrayState(IDR_STATE_WAITING, 10000)) << bridge.TrayState();
    const DWORD ended = GetTickCount() - start;

    DWORD_PTR ignored = 0;
    start = GetTickCount();
    EXPECT_TRUE(SendMessageTimeoutA(bridge.Window(), WM_COMMAND, ID_BRIDGE_SUSPEND, 0,
                                    SMTO_NORMAL, 30000, &ignored));
    const DWORD suspended = GetTickCount() - start;
    // A Suspend that comes while a restart of the relay waits on the shell is run right
    // after it: answered at once, in effect within the second.
    EXPECT_TRUE(bridge.WaitTrayState(IDR_STATE_SUSPENDED, 1000)) << bridge.TrayState();
    start = GetTickCount();
    EXPECT_TRUE(SendMessageTimeoutA(bridge.Window(), WM_COMMAND, ID_BRIDGE_START, 0,
                                    SMTO_NORMAL, 30000, &ignored));
    const DWORD started = GetTickCount() - start;
    printf("with the log's lock held: served in %lu ms, the visit's end in %lu ms, Suspend "
           "answered in %lu ms, Start in %lu ms\n",
           static_cast<unsigned long>(served), static_cast<unsigned long>(ended),
           static_cast<unsigned long>(suspended), static_cast<unsigned long>(started));
    EXPECT_LT(served, 3000u);
    EXPECT_LT(ended, 3000u);
    EXPECT_LT(suspended, 1000u);
    EXPECT_LT(started, 1000u);
    EXPECT_TRUE(bridge.WaitTrayState(IDR_STATE_WAITING, 5000)) << bridge.TrayState();
    EXPECT_EQ(bridge.LogCount("LG::Write:Another program holds the log's lock"), 1u) << bridge.Log();
    EXPECT_EQ(bridge.LogCount("left behind"), 0u) << bridge.Log();

    ReleaseMutex(lock);
    CloseHandle(lock);
    printf("the lock was held for %lu ms\n", static_cast<unsigned long>(GetTickCount() - heldAt));
    // The next line (Start's) takes the lock again and says so first.
    start = GetTickCount();
    EXPECT_TRUE(SendMessageTimeoutA(bridge.Window(), WM_COMMAND, ID_BRIDGE_SUSPEND, 0,
                                    SMTO_NORMAL, 30000, &ignored));
    EXPECT_TRUE(SendMessageTimeoutA(bridge.Window(), WM_COMMAND, ID_BRIDGE_START, 0,
                                    SMTO_NORMAL, 30000, &ignored));
    EXPECT_LT(GetTickCount() - start, 1000u);
    EXPECT_TRUE(WaitLogLine("LG::Write:The log's lock is free again after ", 5000)) << bridge.Log();
    ASSERT_TRUE(bridge.Close());
}

std::vector<HWND> MainWindows()
{
    std::vector<HWND> found;
    HWND w = nullptr;
    while ((w = FindWindowExA(nullptr, w, nullptr, MAIN_WINDOW_NAME)) != nullptr)
        found.push_back(w);
    return found;
}

// Two copies started at the same moment both look for the other's window before either
// has made its own: one of them must still end, every time.
TEST_F(SessionTest, TwoCopiesStartedAtTheSameMomentLeaveOne)
{
    const int rounds = 4;
    for (int round = 0; round < rounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        BridgeProgram first("-first"), second("-second");
        ASSERT_TRUE(first.StartHeld());
        ASSERT_TRUE(second.StartHeld());
        first.Resume();
        second.Resume();
        // One of them ends in its start-up; the other runs on with its icon.
        ASSERT_TRUE(WaitFor([&] { return !first.Running() || !second.Running(); }, 30000))
            << "both copies run; main windows: " << MainWindows().size();
        BridgeProgram& running = first.Running() ? first : second;
        BridgeProgram& ended = first.Running() ? second : first;
        EXPECT_EQ(ended.ExitCode(), 0u);
        EXPECT_TRUE(WindowsOf(ended.ProcessId(), false).empty());
        ASSERT_NE(running.WaitWindow(), nullptr) << "the copy that runs has no window";
        EXPECT_TRUE(running.WaitTrayState(IDR_STATE_WAITING)) << running.TrayState();
        EXPECT_EQ(MainWindows().size(), 1u);
        ASSERT_TRUE(running.Close());
    }
}

// Windows' log-off: the program may end; after WM_ENDSESSION it is ended by force at any
// moment, here at once. By then the handheld has had its close bytes, "Enabled" holds
// what the user chose and the icon is gone.
TEST_F(SessionTest, LogOffLetsGoOfTheHandheldKeepsTheChoiceAndTakesTheIcon)
{
    struct Case {
        const char* name;
        const char* storedBefore;  // null: nothing stored
        bool suspend;              // the user picked Suspend before the log-off
        bool setUp;                // a viewer is half-way through its set-up
        const char* storedAfter;
    };
    const Case cases[] = {
        {"connected", nullptr, false, false, "1"},
        {"suspended", "1", true, false, "0"},
        // Stop's usual wait for a set-up to finish would outlast Windows' patience.
        {"during a set-up", nullptr, false, true, "1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DeleteProductKey();
        if (c.storedBefore)
            PutSetting("Enabled", c.storedBefore);
        Handheld handheld;
        ASSERT_FALSE(handheld.Address().empty()) << "the emulated handheld did not start";
        StartAndWait(bridge, IDR_STATE_WAITING, handheld.Address());
        TestViewer viewer;
        if (c.setUp) {
            ASSERT_TRUE(viewer.ConnectUIOnly());
            ASSERT_TRUE(WaitFor([&] { return IsAnimationFrame(bridge.TrayState()); }, 10000))
                << "the set-up did not begin: tray state " << bridge.TrayState();
        } else {
            ASSERT_TRUE(viewer.Connect());
            ASSERT_TRUE(bridge.WaitTrayState(IDR_STATE_CONNECTED, 30000)) << bridge.TrayState();
        }
        if (c.suspend) {
            bridge.Command(ID_BRIDGE_SUSPEND);
            ASSERT_TRUE(bridge.WaitTrayState(IDR_STATE_SUSPENDED, 60000)) << bridge.TrayState();
        }
        const std::string reportBefore = handheld.Output();

        DWORD_PTR mayEnd = 0;
        ASSERT_TRUE(SendMessageTimeoutA(bridge.Window(), WM_QUERYENDSESSION, 0, ENDSESSION_LOGOFF,
                                        SMTO_ABORTIFHUNG, 10000, &mayEnd));
        EXPECT_EQ(mayEnd, DWORD_PTR(TRUE));
        DWORD_PTR ignored = 0;
        const DWORD endStart = GetTickCount();
        ASSERT_TRUE(SendMessageTimeoutA(bridge.Window(), WM_ENDSESSION, TRUE, ENDSESSION_LOGOFF,
                                        SMTO_ABORTIFHUNG, 30000, &ignored))
            << "no answer to WM_ENDSESSION";
        const DWORD endTook = GetTickCount() - endStart;
        printf("WM_ENDSESSION (%s) took %lu ms\n", c.name, static_cast<unsigned long>(endTook));
        // Windows' own limit before it ends a program that keeps the session waiting.
        EXPECT_LT(endTook, 5000u);
        const bool iconLeft = bridge.ShellHasIcon();
        HANDLE process = OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, bridge.ProcessId());
        ASSERT_NE(process, nullptr);
        TerminateProcess(process, 77);  // what Windows does after WM_ENDSESSION
        WaitForSingleObject(process, 10000);
        CloseHandle(process);

        EXPECT_FALSE(iconLeft) << "the icon was still in the notification area";
        std::string enabled;
        EXPECT_TRUE(GetSetting("Enabled", &enabled) && enabled == c.storedAfter)
            << "\"Enabled\" is \"" << enabled << "\"";
        if (!c.suspend && !c.setUp) {
            // Both streams ended with the close byte (Suspend already sent them in the
            // other case).
            auto ended = [&](const std::string& stream) {
                const std::string report = handheld.Output();
                const size_t at = report.find(stream + " END received=");
                if (at == std::string::npos)
                    return false;
                const std::string line = report.substr(at, report.find('\n', at) - at);
                return line.find("closebyte=yes") != std::string::npos;
            };
            EXPECT_TRUE(WaitFor([&] { return ended("UI") && ended("SCREEN"); }, 10000))
                << "before:\n" << reportBefore << "after:\n" << handheld.Output();
        }
        viewer.Close();
    }
}

// An installer that must replace the running program's files closes it through the
// Restart Manager: WM_QUERYENDSESSION and WM_ENDSESSION with ENDSESSION_CLOSEAPP, after
// which the program ends by itself and is started again once the update is done. That is
// no choice of the user's: "Enabled" keeps what the last Exit stored, whatever runs now.
// (Wine has no Restart Manager; the messages are what it would send.)
TEST_F(SessionTest, AnUpdateThatClosesTheProgramEndsItAndLeavesTheStoredChoice)
{
    struct Case {
        const char* name;
        const char* storedBefore;  // null: nothing stored
        UINT command;              // what the user picked before the update (0: nothing)
        int state;                 // and the state that shows then
    };
    const Case cases[] = {
        {"stored suspended, started by the user", "0", ID_BRIDGE_START, IDR_STATE_WAITING},
        {"stored started, suspended by the user", "1", ID_BRIDGE_SUSPEND, IDR_STATE_SUSPENDED},
        {"nothing stored, suspended by the user", nullptr, ID_BRIDGE_SUSPEND,
         IDR_STATE_SUSPENDED},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DeleteProductKey();
        if (c.storedBefore)
            PutSetting("Enabled", c.storedBefore);
        BridgeProgram program(std::string("-") + std::to_string(&c - cases));
        ASSERT_TRUE(program.Start());
        ASSERT_NE(program.WaitWindow(), nullptr) << "no main window";
        // What Windows is told to start again after the update.
        ASSERT_TRUE(WaitFor(
            [&] {
                return program.Log().find(
                           "App::InitInstance:After an update Windows starts the bridge again as "
                           "\"" + std::string(VT_RESTARTED_SWITCH) +
                           "\" (flags 8, RESTART_NO_REBOOT)") != std::string::npos;
            },
            15000))
            << program.Log();
        program.Command(c.command);
        ASSERT_TRUE(program.WaitTrayState(c.state, 60000)) << program.TrayState();

        DWORD_PTR mayEnd = 0;
        ASSERT_TRUE(SendMessageTimeoutA(program.Window(), WM_QUERYENDSESSION, 0,
                                        ENDSESSION_CLOSEAPP, SMTO_ABORTIFHUNG, 10000, &mayEnd));
        EXPECT_EQ(mayEnd, DWORD_PTR(TRUE));
        DWORD_PTR ignored = 0;
        ASSERT_TRUE(SendMessageTimeoutA(program.Window(), WM_ENDSESSION, TRUE,
                                        ENDSESSION_CLOSEAPP, SMTO_ABORTIFHUNG, 30000, &ignored))
            << "no answer to WM_ENDSESSION";
        // The Restart Manager waits for the program to end by itself.
        ASSERT_TRUE(program.WaitExit(30000)) << "the program did not end";
        EXPECT_EQ(program.ExitCode(), 0u);
        std::string enabled;
        if (c.storedBefore)
            EXPECT_TRUE(GetSetting("Enabled", &enabled) && enabled == c.storedBefore)
                << "\"Enabled\" is \"" << enabled << "\"";
        else
            EXPECT_FALSE(GetSetting("Enabled", &enabled)) << "\"Enabled\" is \"" << enabled << "\"";
        EXPECT_NE(program.Log().find("CMainFrame::OnEndSession:Closed by Windows for an update, "
                                     "\"Enabled\" left as it was"),
                  std::string::npos)
            << program.Log();
    }
}

// A window whose thread takes no message until the object goes: a program that hangs.
class HungWindow {
public:
    // A message-only window, or a top-level one with the given text.
    explicit HungWindow(const char* text = nullptr)
        : m_Created(CreateEventA(nullptr, TRUE, FALSE, nullptr)),
          m_Release(CreateEventA(nullptr, TRUE, FALSE, nullptr))
    {
        m_Thread = std::thread([this, text] {
            m_Window = CreateWindowExA(0, "STATIC", text ? text : "hung", text ? WS_POPUP : 0, 0,
                                       0, 1, 1, text ? nullptr : HWND_MESSAGE, nullptr, nullptr,
                                       nullptr);
            SetEvent(m_Created);
            WaitForSingleObject(m_Release, INFINITE);
            MSG msg;
            while (PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE))
                DispatchMessageA(&msg);
            DestroyWindow(m_Window);
        });
        WaitForSingleObject(m_Created, 10000);
    }
    ~HungWindow()
    {
        SetEvent(m_Release);
        m_Thread.join();
        CloseHandle(m_Created);
        CloseHandle(m_Release);
    }
    HWND Window() const { return m_Window; }
    // It answers again (what it was sent meanwhile is handled now).
    void Release() const { SetEvent(m_Release); }

private:
    HANDLE m_Created;
    HANDLE m_Release;
    HWND m_Window = nullptr;
    std::thread m_Thread;
};

// A window that asks for the tooltip and then hangs: the answer is given up after a
// while, and the tray goes on answering.
TEST_F(SessionTest, ATooltipQuestionFromAHungWindowDoesNotHangTheTray)
{
    StartAndWait(bridge, IDR_STATE_WAITING);

    HungWindow asker;
    ASSERT_NE(asker.Window(), nullptr);
    DWORD_PTR told = 99;
    const BOOL answered =
        SendMessageTimeoutA(bridge.Window(), RegisterWindowMessageA(VT_TRAY_TIP_QUERY),
                            WPARAM(asker.Window()), 0, SMTO_NORMAL, 30000, &told);
    const int state = bridge.TrayState();
    asker.Release();

    EXPECT_TRUE(answered) << "the program did not answer within 30 s";
    EXPECT_EQ(told, 0u) << "the hung window cannot have been told";
    EXPECT_EQ(state, IDR_STATE_WAITING);
}

// vtctl's questions: the answers of a running program, and a time-out, not a hang, from
// a window of the program's name that does not answer.
TEST_F(SessionTest, VtctlReportsTheStateAndTheTipAndGivesUpOnAHungWindow)
{
    DWORD code = 0;
    std::string stateOut, tipOut;
    DWORD stateCode = 0, tipCode = 0;
    {
        // A window with the program's name whose thread never takes a message.
        HungWindow hung(MAIN_WINDOW_NAME);
        ASSERT_NE(hung.Window(), nullptr);
        stateOut = RunVtctl("state", &stateCode, 30000);
        tipOut = RunVtctl("tip", &tipCode, 30000);
    }
    EXPECT_EQ(stateCode, 1u) << stateOut;
    EXPECT_NE(stateOut.find("did not answer"), std::string::npos) << stateOut;
    EXPECT_EQ(tipCode, 1u) << tipOut;
    EXPECT_NE(tipOut.find("did not answer"), std::string::npos) << tipOut;

    StartAndWait(bridge, IDR_STATE_WAITING);
    EXPECT_EQ(RunVtctl("state", &code, 30000), "101 Waiting\n");
    EXPECT_EQ(code, 0u);
    EXPECT_EQ(RunVtctl("tip", &code, 30000),
              "Vantrel-Bridge\\nStatus: Waiting\\nRight/Left-click the icon to see the menu.\n");
    EXPECT_EQ(code, 0u);
}

// The program's windows take no typed text, so no input method comes with them, and with
// it no COM libraries (which cost a megabyte of private memory under Wine): once the
// splash and the tray are up, neither ole32 nor rpcrt4 is in the process.
TEST_F(SessionTest, TheWindowsBringNoInputMethodAndSoNoComLibraries)
{
    StartAndWait(bridge, IDR_STATE_WAITING);
    ASSERT_NE(bridge.WaitSplash(15000), nullptr) << "no splash";
    std::vector<std::string> loaded;
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPMODULE, bridge.ProcessId());
    ASSERT_NE(snapshot, INVALID_HANDLE_VALUE);
    MODULEENTRY32 module = {};
    module.dwSize = sizeof module;
    for (BOOL more = Module32First(snapshot, &module); more; more = Module32Next(snapshot, &module))
        loaded.push_back(CharLowerA(module.szModule));
    CloseHandle(snapshot);
    ASSERT_FALSE(loaded.empty());
    for (const char* com : {"ole32.dll", "rpcrt4.dll", "combase.dll"})
        EXPECT_EQ(std::count(loaded.begin(), loaded.end(), com), 0) << com << " was loaded";
}

}  // namespace
}  // namespace vtshell
