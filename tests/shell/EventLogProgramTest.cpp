// What the real program reports to the Event Log, read where Wine shows it: ReportEventW's
// call (type, id, user SID, number of strings) on the advapi channel and each insertion
// string on the eventlog channel, at the level of the event's type (err, warn, trace).
// A refused viewer, a visit, a malformed setting, and a port another program holds.
#include "PolicyValues.h"
#include "ProgramHarness.h"
#include "WineEvents.h"

#include "VantrelBridgeEvents.h"
#include "res/resource.h"

#include <gtest/gtest.h>

#define SECURITY_WIN32
#include <security.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <sstream>

namespace vtshell {
namespace {

// The account the program runs as, the way Windows names it to people: DOMAIN\name.
std::string ThisUser()
{
    char name[512];
    ULONG size = sizeof name;
    return GetUserNameExA(NameSamCompatible, name, &size) ? name : "";
}

class EventLogProgram : public ProgramFixture {
protected:
    void SetUp() override
    {
        if (!bridge.CaptureWineDebug(EVENT_CHANNELS))
            GTEST_SKIP() << "Wine's output of the program is kept only in a sandbox (scripts/test)";
    }

    void StartWith(const std::string& settings, const std::string& handheld = "127.0.0.1:1")
    {
        if (!settings.empty())
            bridge.WriteFile("VantrelBridge.ini", "[Settings]\n" + settings);
        ASSERT_TRUE(bridge.Start(handheld));
        ASSERT_NE(bridge.WaitWindow(), nullptr) << "no main window";
    }

    // Waits for the event with that id and returns it; the test fails without it.
    ReportedEvent WaitEvent(DWORD id)
    {
        ReportedEvent found;
        const bool seen = WaitFor(
            [&] {
                for (const ReportedEvent& e : EventsIn(bridge.WineDebug()))
                    if (e.id == id && e.strings.size() >= 2) {
                        found = e;
                        return true;
                    }
                return false;
            },
            20000);
        EXPECT_TRUE(seen) << "no event 0x" << std::hex << id << "; reported:\n"
                          << Describe(EventsIn(bridge.WineDebug())) << "log:\n"
                          << bridge.Log();
        return found;
    }

    // An event's type, its channel level, its user SID and its closing strings: the
    // user and session the program runs in.
    void ExpectKindAndIdentity(const ReportedEvent& event, WORD type)
    {
        const char* level = type == EVENTLOG_ERROR_TYPE     ? "err"
                            : type == EVENTLOG_WARNING_TYPE ? "warn"
                                                            : "trace";
        EXPECT_EQ(event.type, type);
        EXPECT_EQ(event.level, level);
        EXPECT_TRUE(event.hasUser) << "no user SID";
        ASSERT_GE(event.strings.size(), 2u);
        DWORD session = 0;
        ASSERT_TRUE(ProcessIdToSessionId(bridge.ProcessId(), &session));
        EXPECT_EQ(event.strings[event.strings.size() - 2], ThisUser());
        EXPECT_EQ(event.strings.back(), std::to_string(session));
    }

    std::vector<std::string> Own(const ReportedEvent& event) const
    {
        return std::vector<std::string>(event.strings.begin(),
                                        event.strings.end() - (event.strings.size() >= 2 ? 2 : 0));
    }

    // Waits for the event, checks its type and identity and returns its own strings, as
    // many as the event has (none when it did not come).
    std::vector<std::string> Expect(DWORD id, WORD type, size_t strings)
    {
        const ReportedEvent event = WaitEvent(id);
        ExpectKindAndIdentity(event, type);
        const std::vector<std::string> own = Own(event);
        EXPECT_EQ(own.size(), strings) << "event 0x" << std::hex << id;
        return own.size() == strings ? own : std::vector<std::string>(strings);
    }

    // How many events of that id Wine has shown so far.
    size_t Count(DWORD id) const
    {
        size_t n = 0;
        for (const ReportedEvent& e : EventsIn(bridge.WineDebug()))
            n += e.id == id;
        return n;
    }

    BridgeProgram bridge;
};

TEST_F(EventLogProgram, ASettingThatKeepsTheRelayFromListeningIsAnError)
{
    struct Case {
        std::string settings;
        std::vector<std::string> strings;  // after the file's path, where it has one
    };
    std::string pasted;
    while (pasted.size() < 5000)
        pasted += "10.20.5.1 ";
    const Case cases[] = {
        {"AllowedViewers=10.1.0.0/16, 192.0.2.x\n", {"AllowedViewers", "192.0.2.x"}},
        {"ListenAddress=10.20.5\n", {"ListenAddress", "10.20.5"}},
        // Too long to be read whole (4094 characters at most): said so, as for the list.
        {"AllowedViewers=" + pasted + "\n", {"AllowedViewers", "longer than 4094 characters"}},
        {"ListenAddress=" + pasted + "\n", {"ListenAddress", "longer than 4094 characters"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.settings.substr(0, 40));
        StartWith(c.settings);
        std::vector<std::string> expected = c.strings;
        expected.push_back(bridge.Dir() + "VantrelBridge.ini");
        EXPECT_EQ(Expect(VT_EVENT_MALFORMED_SETTING, EVENTLOG_ERROR_TYPE, 3), expected);
        EXPECT_EQ(bridge.TrayState(), IDR_STATE_SUSPENDED);
        ASSERT_TRUE(bridge.Close());
    }
}

// A caller that connects and waits until the bridge has closed its connection.
bool CallAndGetClosed()
{
    SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_port = htons(VIEWER_PORT);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    DWORD limit = 15000;
    setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&limit), sizeof limit);
    char byte;
    const bool closed = connect(s, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
                        recv(s, &byte, 1, 0) <= 0 && WSAGetLastError() != WSAETIMEDOUT;
    closesocket(s);
    return closed;
}

TEST_F(EventLogProgram, RefusedCallersAreWarningsRateLimitedAsTheLogsLines)
{
    StartWith("AllowedViewers=127.0.0.2/32\n");
    ASSERT_TRUE(WaitFor([] { return PortListens(VIEWER_PORT); }, 15000));
    // The same caller three times within the minute: one event, as one line, the other
    // two summed up when the program ends.
    for (int call = 0; call < 3; ++call)
        ASSERT_TRUE(CallAndGetClosed()) << "call " << call << " was not closed";
    EXPECT_EQ(Expect(VT_EVENT_VIEWER_REFUSED, EVENTLOG_WARNING_TYPE, 1),
              std::vector<std::string>{"127.0.0.1"});
    EXPECT_NE(bridge.Log().find("CM::StartSocketNThreads:Refused viewer 127.0.0.1 (not in AllowedViewers)"),
              std::string::npos);

    ASSERT_TRUE(bridge.Close());
    const std::vector<std::string> held =
        Expect(VT_EVENT_REFUSALS_HELD_BACK, EVENTLOG_WARNING_TYPE, 3);
    EXPECT_EQ(held[0], "2");
    EXPECT_EQ(held[1], "1");
    size_t refused = 0;
    for (const ReportedEvent& e : EventsIn(bridge.WineDebug()))
        refused += e.id == VT_EVENT_VIEWER_REFUSED;
    EXPECT_EQ(refused, 1u);
}

TEST_F(EventLogProgram, AVisitIsReportedWhenTheViewerComesAndWhenItLeaves)
{
    Handheld handheld;
    ASSERT_FALSE(handheld.Address().empty());
    StartWith("", handheld.Address());
    ASSERT_TRUE(WaitFor([] { return PortListens(VIEWER_PORT); }, 15000));
    TestViewer viewer;
    ASSERT_TRUE(viewer.Connect());
    const std::vector<std::string> who =
        Expect(VT_EVENT_VIEWER_ACCEPTED, EVENTLOG_INFORMATION_TYPE, 2);
    EXPECT_EQ(who[0], "127.0.0.1");
    ASSERT_TRUE(bridge.WaitTrayState(IDR_STATE_CONNECTED));
    ASSERT_TRUE(viewer.SendUI("visit"));
    viewer.Close();

    const std::vector<std::string> visit =
        Expect(VT_EVENT_VISIT_ENDED, EVENTLOG_INFORMATION_TYPE, 5);
    // The same figures as the log's line of the visit.
    const std::string line = "CM::Stop:Viewer " + who[0] + ":" + who[1] + " left after " + visit[2] +
                             " s, " + visit[3] + " bytes from viewer, " + visit[4] +
                             " bytes to viewer";
    EXPECT_EQ(visit[0], who[0]);
    EXPECT_EQ(visit[1], who[1]);
    EXPECT_NE(bridge.Log().find(line), std::string::npos) << line << "\n" << bridge.Log();
    // Both settings bytes and what was sent came from the viewer.
    EXPECT_GE(strtoull(visit[3].c_str(), nullptr, 10), 7u);
}

TEST_F(EventLogProgram, APortHeldByAnotherProgramIsAWarningUntilTheBridgeListensAgain)
{
    // Another program on the viewer port, before the bridge starts.
    SOCKET holder = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_port = htons(VIEWER_PORT);
    ASSERT_EQ(bind(holder, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(listen(holder, 1), 0);
    StartWith("");
    const std::vector<std::string> why = Expect(VT_EVENT_NOT_LISTENING, EVENTLOG_WARNING_TYPE, 4);
    EXPECT_EQ(why[0], "0.0.0.0");
    EXPECT_EQ(why[1], "5492");
    EXPECT_EQ(why[3], "5");

    closesocket(holder);
    const std::vector<std::string> where =
        Expect(VT_EVENT_LISTENING_AGAIN, EVENTLOG_INFORMATION_TYPE, 3);
    EXPECT_EQ(where[0], "0.0.0.0");
    EXPECT_EQ(where[1], "5492");
    EXPECT_TRUE(PortListens(VIEWER_PORT));
}

// A viewer the person at the PC does not let in (here Disconnect answers the question)
// is a warning naming it and how it was turned away.
TEST_F(EventLogProgram, AViewerNotLetInAtThePCIsAWarning)
{
    Handheld handheld;
    ASSERT_FALSE(handheld.Address().empty());
    StartWith("AskBeforeConnect=1\n", handheld.Address());
    ASSERT_TRUE(WaitFor([] { return PortListens(VIEWER_PORT); }, 15000));
    TestViewer viewer;
    ASSERT_TRUE(viewer.Connect());
    ASSERT_TRUE(WaitFor(
        [&] {
            return bridge.Log().find("CM::StartSocketNThreads:Asking the person at the PC") !=
                   std::string::npos;
        },
        15000))
        << bridge.Log();
    DWORD code = 1;
    RunVtctl("disconnect", &code, 30000);
    EXPECT_EQ(code, 0u);
    const std::vector<std::string> denied = Expect(VT_EVENT_VIEWER_DENIED, EVENTLOG_WARNING_TYPE, 2);
    EXPECT_EQ(denied[0], "127.0.0.1");
    EXPECT_EQ(denied[1], "denied");
    // It never controlled the handheld: no visit is reported, neither its start nor its
    // end (all that was queued has gone out once the program has ended).
    ASSERT_TRUE(bridge.Close());
    EXPECT_EQ(Count(VT_EVENT_VIEWER_ACCEPTED), 0u) << Describe(EventsIn(bridge.WineDebug()));
    EXPECT_EQ(Count(VT_EVENT_VISIT_ENDED), 0u) << Describe(EventsIn(bridge.WineDebug()));
}

// A half-made visit (the viewer left before its Screen connection) is no visit of the
// handheld either: its line says how far it got, and no 1000 or 1001 is reported. Only
// its UI connection was open, so it costs no restart of the relay.
TEST_F(EventLogProgram, AViewerThatLeftDuringTheSetUpIsNoVisit)
{
    Handheld handheld;
    ASSERT_FALSE(handheld.Address().empty());
    StartWith("", handheld.Address());
    ASSERT_TRUE(WaitFor([] { return PortListens(VIEWER_PORT); }, 15000));
    TestViewer viewer;
    ASSERT_TRUE(viewer.ConnectUIOnly());
    ASSERT_TRUE(WaitFor(
        [&] {
            return bridge.Log().find("UI connection accepted") != std::string::npos;
        },
        15000))
        << bridge.Log();
    viewer.Close();
    ASSERT_TRUE(WaitFor(
        [&] {
            return bridge.Log().find("closed its UI connection before opening its Screen "
                                     "connection") != std::string::npos;
        },
        15000))
        << bridge.Log();
    EXPECT_EQ(bridge.LogCount("CM::Start:Viewers allowed"), 1u) << bridge.Log();
    EXPECT_TRUE(PortListens(VIEWER_PORT));
    ASSERT_TRUE(bridge.Close());
    EXPECT_EQ(Count(VT_EVENT_VIEWER_ACCEPTED), 0u) << Describe(EventsIn(bridge.WineDebug()));
    EXPECT_EQ(Count(VT_EVENT_VISIT_ENDED), 0u) << Describe(EventsIn(bridge.WineDebug()));
}

// How a quick caller leaves: with or without a settings byte sent first, by a close or
// a reset.
struct QuickCaller {
    const char* what;
    bool settingsByte;
    bool reset;
};
const QuickCaller QUICK_CALLERS[] = {
    {"connects and closes", false, false},
    {"connects and resets", false, true},
    {"sends its settings byte and closes", true, false},
    {"sends its settings byte and resets", true, true},
};
constexpr int QUICK_KINDS = sizeof QUICK_CALLERS / sizeof QUICK_CALLERS[0];

// A caller that connects and leaves at once as told, from a loopback address of its
// own: 0 once it has connected (and gone again), else the connect's error.
int CallAndLeave(const char* from, const QuickCaller& how)
{
    SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in local = {};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = inet_addr(from);
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_port = htons(VIEWER_PORT);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int error = 0;
    if (bind(s, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
        connect(s, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
        error = WSAGetLastError();
    const char settings = 0x06;
    if (!error && how.settingsByte && send(s, &settings, 1, 0) != 1)
        error = WSAGetLastError();
    if (how.reset) {
        const linger abortive = {1, 0};
        setsockopt(s, SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&abortive),
                   sizeof abortive);
    }
    closesocket(s);
    return error;
}

// 200 callers that connect and leave at once (a port scan, a monitor's probe, a client
// that gives up after its first byte) cost the bridge a close each, not a restart: few
// lines, no visit events, and the next viewer is served at once.
TEST_F(EventLogProgram, CallersThatLeaveAtOnceAreCountedAndHoldNobodyUp)
{
    Handheld handheld;
    ASSERT_FALSE(handheld.Address().empty());
    StartWith("", handheld.Address());
    ASSERT_TRUE(WaitFor([] { return PortListens(VIEWER_PORT); }, 15000));
    ASSERT_TRUE(bridge.WaitTrayState(IDR_STATE_WAITING));
    const auto lines = [&] {
        const std::string log = bridge.Log();
        return static_cast<size_t>(std::count(log.begin(), log.end(), '\n'));
    };
    const size_t before = lines();

    constexpr int CALLERS = 200;
    constexpr int ADDRESSES = 8;
    // A caller that finds the port closed (the relay restarting) tries again, within one
    // budget for all. They come a few milliseconds apart: faster, the listener's short
    // queue (two waiting) is full, and Linux holds the next caller's connection back for
    // a second whoever serves it.
    const DWORD start = GetTickCount();
    int done = 0;
    while (done < CALLERS && GetTickCount() - start < 60000) {
        // Each kind of caller comes from every one of the addresses in turn.
        const std::string from =
            "127.0.0." + std::to_string(1 + (done / QUICK_KINDS) % ADDRESSES);
        if (CallAndLeave(from.c_str(), QUICK_CALLERS[done % QUICK_KINDS]) == 0)
            ++done;
        Sleep(QUICK_CALLERS[done % QUICK_KINDS].reset ? 5 : 10);
    }
    ASSERT_EQ(done, CALLERS) << "only " << done << " callers got through in 60 s\n" << bridge.Log();
    const DWORD calling = GetTickCount() - start;

    const DWORD lastLeft = GetTickCount();
    TestViewer viewer;
    ASSERT_TRUE(viewer.Connect());
    ASSERT_TRUE(bridge.WaitTrayState(IDR_STATE_CONNECTED, 15000)) << bridge.Log();
    const DWORD served = GetTickCount() - lastLeft;
    EXPECT_LE(served, 2000u) << "the next viewer waited " << served << " ms";
    const size_t added = lines() - before;
    // For each kind of leaving, the lines of the first few addresses, and the viewer's own
    // few; the rest are counted.
    EXPECT_LE(added, 34u) << bridge.Log();
    EXPECT_EQ(bridge.LogCount(" left before sending its settings byte"), 5u) << bridge.Log();
    EXPECT_EQ(bridge.LogCount(" UI connection before opening its Screen connection"), 5u)
        << bridge.Log();
    // Each such line comes with its caller's "UI connection accepted"; the viewer has its own.
    EXPECT_EQ(bridge.LogCount(" UI connection accepted"), 6u) << bridge.Log();
    // Each Start names the list in effect: one for the program's start and none since,
    // so no caller cost a restart.
    EXPECT_EQ(bridge.LogCount("CM::Start:Viewers allowed"), 1u);
    printf("%d quick callers in %lu ms: %u lines added, next viewer served %lu ms after the "
           "last\n",
           CALLERS, static_cast<unsigned long>(calling), static_cast<unsigned>(added),
           static_cast<unsigned long>(served));

    // The viewer's visit is the only one reported.
    Expect(VT_EVENT_VIEWER_ACCEPTED, EVENTLOG_INFORMATION_TYPE, 2);
    EXPECT_EQ(Count(VT_EVENT_VIEWER_ACCEPTED), 1u) << Describe(EventsIn(bridge.WineDebug()));
    EXPECT_EQ(Count(VT_EVENT_VISIT_ENDED), 0u);
    viewer.Close();
    // The callers not written one by one are summed up in one line and one event. (A
    // caller whose reset reached the listener before the accept is not seen at all.) Half
    // the callers send no settings byte, one in four closes without one.
    ASSERT_TRUE(bridge.Close());
    const std::vector<std::string> held =
        Expect(VT_EVENT_EARLY_LEAVERS_HELD_BACK, EVENTLOG_WARNING_TYPE, 3);
    const unsigned long counted = strtoul(held[0].c_str(), nullptr, 10);
    EXPECT_GE(counted, static_cast<unsigned long>(CALLERS / QUICK_KINDS - 5));
    EXPECT_LE(counted, static_cast<unsigned long>(CALLERS / 2 - 5));
    EXPECT_EQ(bridge.LogCount("CM::StartSocketNThreads:" + held[0] + " more callers from " +
                              held[1] + " address(es) that left before sending their settings "
                              "byte in the last "),
              1u)
        << bridge.Log();
    // Those that sent their settings byte first are summed up on their own.
    const std::vector<std::string> heldAfterByte =
        Expect(VT_EVENT_SCREEN_LEAVERS_HELD_BACK, EVENTLOG_WARNING_TYPE, 3);
    const unsigned long countedAfterByte = strtoul(heldAfterByte[0].c_str(), nullptr, 10);
    EXPECT_GE(countedAfterByte, static_cast<unsigned long>(CALLERS / QUICK_KINDS - 5));
    EXPECT_LE(countedAfterByte, static_cast<unsigned long>(CALLERS / 2 - 5));
    EXPECT_EQ(bridge.LogCount("CM::StartSocketNThreads:" + heldAfterByte[0] +
                              " more callers from " + heldAfterByte[1] +
                              " address(es) that left after their settings byte, before opening "
                              "their Screen connection, in the last "),
              1u)
        << bridge.Log();
    EXPECT_EQ(Count(VT_EVENT_VISIT_ENDED), 1u);
}

// A viewer that a policy pushed during its visit excludes is ended, and the warning says
// who and why: written by reg's way (RegSetValueEx), announced as Group Policy does.
TEST_F(EventLogProgram, AViewerEndedByAChangedPolicyIsAWarning)
{
    Handheld handheld;
    ASSERT_FALSE(handheld.Address().empty());
    StartWith("", handheld.Address());
    ASSERT_TRUE(WaitFor([] { return PortListens(VIEWER_PORT); }, 15000));
    TestViewer viewer;
    ASSERT_TRUE(viewer.Connect());
    ASSERT_TRUE(bridge.WaitTrayState(IDR_STATE_CONNECTED, 30000));

    PutPolicyText(HKLM32, "AllowedViewers", "192.0.2.7");
    ASSERT_TRUE(AnnouncePolicyChange(bridge));

    const std::vector<std::string> excluded = Expect(VT_EVENT_VIEWER_EXCLUDED, EVENTLOG_WARNING_TYPE, 2);
    EXPECT_EQ(excluded[0], "127.0.0.1");
    EXPECT_EQ(excluded[1],
              "not in AllowedViewers (policy AllowedViewers in HKLM\\Software\\Policies\\Ostrevan\\Vantrel-Bridge)");
    EXPECT_TRUE(viewer.WaitClosedByBridge(10000));
    DeletePolicies();
}

// The person at the PC lets a viewer in: who was let in, and who answered (the PC's user
// and session, where the question showed).
TEST_F(EventLogProgram, AViewerLetInAtThePCIsReportedWithWhoAnswered)
{
    Handheld handheld;
    ASSERT_FALSE(handheld.Address().empty());
    StartWith("AskBeforeConnect=1\n", handheld.Address());
    ASSERT_TRUE(WaitFor([] { return PortListens(VIEWER_PORT); }, 15000));
    TestViewer viewer;
    ASSERT_TRUE(viewer.Connect());
    HWND question = nullptr;
    ASSERT_TRUE(WaitFor(
        [&] {
            for (HWND w : WindowsOf(bridge.ProcessId(), true))
                if (GetDlgItem(w, IDC_ASK_TEXT))
                    question = w;
            return question != nullptr;
        },
        15000))
        << bridge.Log();
    PostMessageA(question, WM_COMMAND, IDOK, 0);
    EXPECT_EQ(Expect(VT_EVENT_VIEWER_ALLOWED, EVENTLOG_INFORMATION_TYPE, 1),
              std::vector<std::string>{"127.0.0.1"});
    Expect(VT_EVENT_VIEWER_ACCEPTED, EVENTLOG_INFORMATION_TYPE, 2);
}

// The person at the PC ends a visit with Disconnect viewer (the menu's, the indicator
// bar's), Suspend or Exit: the event names the viewer and the command.
TEST_F(EventLogProgram, AVisitEndedAtThePCIsReportedWithItsCommand)
{
    struct Case {
        UINT command;
        const char* name;
    };
    const Case cases[] = {
        {ID_BRIDGE_DISCONNECT, "Disconnect viewer"},
        {ID_BRIDGE_SUSPEND, "Suspend"},
        {ID_APP_EXIT, "Exit"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Handheld handheld;
        ASSERT_FALSE(handheld.Address().empty());
        StartWith("", handheld.Address());
        ASSERT_TRUE(WaitFor([] { return PortListens(VIEWER_PORT); }, 15000));
        TestViewer viewer;
        ASSERT_TRUE(viewer.Connect());
        const std::vector<std::string> who =
            Expect(VT_EVENT_VIEWER_ACCEPTED, EVENTLOG_INFORMATION_TYPE, 2);
        ASSERT_TRUE(bridge.WaitTrayState(IDR_STATE_CONNECTED, 30000));
        bridge.Command(c.command);
        const std::vector<std::string> ended =
            Expect(VT_EVENT_VISIT_ENDED_AT_PC, EVENTLOG_INFORMATION_TYPE, 3);
        EXPECT_EQ(ended, (std::vector<std::string>{who[0], who[1], c.name}));
        EXPECT_TRUE(viewer.WaitClosedByBridge(15000));
        if (c.command == ID_APP_EXIT)
            ASSERT_TRUE(bridge.WaitExit(30000));
        else
            ASSERT_TRUE(bridge.Close());
        EXPECT_EQ(Count(VT_EVENT_VISIT_ENDED_AT_PC), 1u) << Describe(EventsIn(bridge.WineDebug()));
    }
}

// A policy's Enabled=0 pushed during a visit ends it: the event names the policy, not a
// person at the PC.
TEST_F(EventLogProgram, AVisitEndedByAPushedEnabledPolicyIsReportedWithThePolicy)
{
    Handheld handheld;
    ASSERT_FALSE(handheld.Address().empty());
    StartWith("", handheld.Address());
    ASSERT_TRUE(WaitFor([] { return PortListens(VIEWER_PORT); }, 15000));
    TestViewer viewer;
    ASSERT_TRUE(viewer.Connect());
    const std::vector<std::string> who = Expect(VT_EVENT_VIEWER_ACCEPTED, EVENTLOG_INFORMATION_TYPE, 2);
    ASSERT_TRUE(bridge.WaitTrayState(IDR_STATE_CONNECTED, 30000));
    PutPolicyNumber(HKLM32, "Enabled", 0);
    ASSERT_TRUE(AnnouncePolicyChange(bridge));
    const std::vector<std::string> ended = Expect(VT_EVENT_VISIT_ENDED_BY_POLICY, EVENTLOG_INFORMATION_TYPE, 3);
    EXPECT_EQ(ended, (std::vector<std::string>{who[0], who[1], "HKLM\\Software\\Policies\\Ostrevan\\Vantrel-Bridge"}));
    EXPECT_TRUE(viewer.WaitClosedByBridge(15000));
    EXPECT_TRUE(bridge.WaitTrayState(IDR_STATE_SUSPENDED));
    EXPECT_EQ(Count(VT_EVENT_VISIT_ENDED_AT_PC), 0u) << Describe(EventsIn(bridge.WineDebug()));
    DeletePolicies();
}

// Values the bridge works around (a limit of the settings file that is no number, a
// policy value of the wrong type) are warnings that say what the bridge does instead,
// while it goes on serving; they are read at every visit and said once.
TEST_F(EventLogProgram, AValueTheBridgeWorksAroundIsAWarningSaidOnceWhileItServes)
{
    PutPolicyText(HKLM32, "MaxVisitMinutes", "480");
    Handheld handheld;
    ASSERT_FALSE(handheld.Address().empty());
    StartWith("IdleMinutes=thirty\n", handheld.Address());
    ASSERT_TRUE(WaitFor([] { return PortListens(VIEWER_PORT); }, 15000));
    for (int visit = 1; visit <= 2; ++visit) {
        SCOPED_TRACE(visit);
        TestViewer viewer;
        ASSERT_TRUE(viewer.Connect());
        ASSERT_TRUE(bridge.WaitTrayState(IDR_STATE_CONNECTED, 30000));
        viewer.Close();
        ASSERT_TRUE(WaitFor([&] { return Count(VT_EVENT_VISIT_ENDED) == static_cast<size_t>(visit); }, 20000));
        ASSERT_TRUE(bridge.WaitTrayState(IDR_STATE_WAITING, 20000));
    }
    EXPECT_EQ(Expect(VT_EVENT_MALFORMED_SETTING_WORKED_AROUND, EVENTLOG_WARNING_TYPE, 4),
              (std::vector<std::string>{"MaxVisitMinutes", "REG_SZ where a REG_DWORD belongs",
                                        "HKLM\\Software\\Policies\\Ostrevan\\Vantrel-Bridge",
                                        "ends every visit after 1 minute"}));
    EXPECT_EQ(Expect(VT_EVENT_SETTINGS_ENTRY_PASSED_OVER, EVENTLOG_WARNING_TYPE, 5),
              (std::vector<std::string>{"IdleMinutes", "thirty", bridge.Dir() + "VantrelBridge.ini", "0", "1440"}));
    EXPECT_EQ(Count(VT_EVENT_MALFORMED_SETTING_WORKED_AROUND), 1u) << Describe(EventsIn(bridge.WineDebug()));
    EXPECT_EQ(Count(VT_EVENT_SETTINGS_ENTRY_PASSED_OVER), 1u);
    EXPECT_EQ(Count(VT_EVENT_MALFORMED_SETTING), 0u);
    EXPECT_EQ(bridge.LogCount("Malformed value MaxVisitMinutes"), 1u) << bridge.Log();
    EXPECT_EQ(bridge.LogCount("Settings:Entry IdleMinutes of [Settings] in "), 1u);
    DeletePolicies();
}

// Any program may announce a policy change as often as it likes (WM_SETTINGCHANGE
// "Policy"), and the bridge reads Log and Notify again at each. A malformed Log is
// worked around (no trace log) and said once: announcements that change nothing say nothing again, in
// the log or in the Event Log. A Notify of the wrong type laid after them is the mark
// that every event of the announcements before it has been handed to the Event Log.
TEST_F(EventLogProgram, AWorkedAroundValueIsNotSaidAgainAtEachAnnouncedPolicyChange)
{
    struct Case {
        HKEY root;  // HKCU: what a standard user of the PC can write
        const char* name;
        DWORD type;
        std::string data;
    };
    const std::string one = "1";
    const DWORD seven = 7;
    const Case cases[] = {
        {HKEY_LOCAL_MACHINE, "Log", REG_SZ, one + '\0'},
        {HKEY_LOCAL_MACHINE, "Log", REG_DWORD, std::string(reinterpret_cast<const char*>(&seven), sizeof seven)},
        {HKEY_CURRENT_USER, "Log", REG_SZ, one + '\0'},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.root == HKEY_CURRENT_USER ? "HKCU " : "HKLM ") + c.name);
        const HKEY root = c.root;
        PutValue(root, POLICY_PATH, KEY_WOW64_32KEY, c.name, c.type, c.data.data(),
                 DWORD(c.data.size()));
        const std::string line = std::string("Malformed value ") + c.name + " in ";
        const size_t linesBefore = bridge.LogCount(line);
        StartWith("");
        // Announced once the relay listens, each one then handled on its own.
        ASSERT_TRUE(WaitFor([] { return PortListens(VIEWER_PORT); }, 15000));
        for (int announced = 0; announced < 3; ++announced) {
            ASSERT_TRUE(AnnouncePolicyChange(bridge));
        }
        PutValue(root, POLICY_PATH, KEY_WOW64_32KEY, "Notify", REG_SZ, reinterpret_cast<const BYTE*>("1"), 2);
        ASSERT_TRUE(AnnouncePolicyChange(bridge));
        ASSERT_TRUE(WaitFor(
            [&] {
                for (const ReportedEvent& e : EventsIn(bridge.WineDebug()))
                    if (e.id == VT_EVENT_MALFORMED_SETTING_WORKED_AROUND && !e.strings.empty() &&
                        e.strings[0] == "Notify")
                        return true;
                return false;
            },
            20000))
            << Describe(EventsIn(bridge.WineDebug()));
        size_t said = 0;
        for (const ReportedEvent& e : EventsIn(bridge.WineDebug()))
            said += e.id == VT_EVENT_MALFORMED_SETTING_WORKED_AROUND && !e.strings.empty() && e.strings[0] == c.name;
        EXPECT_EQ(said, 1u) << Describe(EventsIn(bridge.WineDebug()));
        EXPECT_EQ(bridge.LogCount(line) - linesBefore, 1u) << bridge.Log();
        ASSERT_TRUE(bridge.Close());
        DeletePolicies();
    }
}

// A malformed policy Enabled, AllowedViewers or ListenAddress keeps the relay from
// serving, and its error is said when it is read. Any program of the PC may announce a
// policy change as often as it likes, and Group Policy announces every refresh: an
// announcement that changes nothing says it again neither in the log nor in the Event
// Log (else any user's program could fill both with errors at will). A Notify of the
// wrong type laid after them is the mark that every event before it has been handed on.
TEST_F(EventLogProgram, AMalformedEnabledIsNotSaidAgainAtEachAnnouncedPolicyChange)
{
    struct Case {
        HKEY root;  // HKCU: what the PC's user can write
        const char* name;
        DWORD type;  // the wrong one
    };
    const Case cases[] = {
        {HKEY_LOCAL_MACHINE, "Enabled", REG_SZ},
        {HKEY_CURRENT_USER, "Enabled", REG_SZ},
        {HKEY_LOCAL_MACHINE, "AllowedViewers", REG_DWORD},
        {HKEY_LOCAL_MACHINE, "ListenAddress", REG_DWORD},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.root == HKEY_CURRENT_USER ? "HKCU " : "HKLM ") + c.name);
        const HKEY root = c.root;
        const DWORD one = 1;
        if (c.type == REG_SZ)
            PutValue(root, POLICY_PATH, KEY_WOW64_32KEY, c.name, REG_SZ, reinterpret_cast<const BYTE*>("1"), 2);
        else
            PutValue(root, POLICY_PATH, KEY_WOW64_32KEY, c.name, REG_DWORD, reinterpret_cast<const BYTE*>(&one), sizeof one);
        const std::string line = std::string("Malformed value ") + c.name + " in ";
        const size_t linesBefore = bridge.LogCount(line);
        StartWith("");
        EXPECT_EQ(Expect(VT_EVENT_MALFORMED_SETTING, EVENTLOG_ERROR_TYPE, 3)[0], c.name);
        ASSERT_TRUE(bridge.WaitTrayState(IDR_STATE_SUSPENDED));
        for (int announced = 0; announced < 3; ++announced) {
            ASSERT_TRUE(AnnouncePolicyChange(bridge));
        }
        PutValue(root, POLICY_PATH, KEY_WOW64_32KEY, "Notify", REG_SZ, reinterpret_cast<const BYTE*>("1"), 2);
        ASSERT_TRUE(AnnouncePolicyChange(bridge));
        ASSERT_EQ(Expect(VT_EVENT_MALFORMED_SETTING_WORKED_AROUND, EVENTLOG_WARNING_TYPE, 4)[0], "Notify");
        EXPECT_EQ(Count(VT_EVENT_MALFORMED_SETTING), 1u) << Describe(EventsIn(bridge.WineDebug()));
        EXPECT_EQ(bridge.LogCount(line) - linesBefore, 1u) << bridge.Log();
        ASSERT_TRUE(bridge.Close());
        DeletePolicies();
    }
}

// Error 1010 tells what to do about a malformed policy Enabled: correct it, then choose
// Suspend and Start. The administrator corrects it as reg add does, with no announcement,
// and the person at the PC does what the event says: the bridge listens again.
TEST_F(EventLogProgram, AMalformedEnabledCorrectedThenSuspendAndStartListensAsItsErrorSays)
{
    const HKEY root = HKEY_LOCAL_MACHINE;
    PutValue(root, POLICY_PATH, KEY_WOW64_32KEY, "Enabled", REG_SZ, reinterpret_cast<const BYTE*>("1"), 2);
    StartWith("");
    EXPECT_EQ(Expect(VT_EVENT_MALFORMED_SETTING, EVENTLOG_ERROR_TYPE, 3)[0], "Enabled");
    ASSERT_TRUE(bridge.WaitTrayState(IDR_STATE_SUSPENDED));
    const DWORD on = 1;
    PutValue(root, POLICY_PATH, KEY_WOW64_32KEY, "Enabled", REG_DWORD, reinterpret_cast<const BYTE*>(&on), sizeof on);
    bridge.Command(ID_BRIDGE_SUSPEND);
    bridge.Command(ID_BRIDGE_START);
    EXPECT_TRUE(WaitFor([] { return PortListens(VIEWER_PORT); }, 15000)) << bridge.Log();
    EXPECT_TRUE(bridge.WaitTrayState(IDR_STATE_WAITING)) << "tray state " << bridge.TrayState();
    DeletePolicies();
}

// With a handheld that never answers, and without the device library, a viewer cannot
// be served: a warning with the seconds waited, an error that names the library's load
// error. (The second sits out the set-up's 20 s wait for the handheld: it has no seam.)
TEST_F(EventLogProgram, AHandheldThatCannotBeReachedIsReported)
{
    {
        SCOPED_TRACE("the handheld never answers");
        Handheld silent("--never-ready");
        ASSERT_FALSE(silent.Address().empty());
        StartWith("", silent.Address());
        ASSERT_TRUE(WaitFor([] { return PortListens(VIEWER_PORT); }, 15000));
        TestViewer viewer;
        ASSERT_TRUE(viewer.Connect());
        ASSERT_TRUE(WaitFor([&] { return bridge.Log().find("RD::Load:RAPIInit Timeout") != std::string::npos; },
                            40000));
        EXPECT_EQ(Expect(VT_EVENT_HANDHELD_NOT_ANSWERING, EVENTLOG_WARNING_TYPE, 1),
                  std::vector<std::string>{"20"});
        EXPECT_TRUE(viewer.WaitClosedByBridge(15000));
        ASSERT_TRUE(bridge.Close());
    }
    {
        SCOPED_TRACE("RAPI.DLL missing");
        ASSERT_TRUE(DeleteFileA((bridge.Dir() + "RAPI.DLL").c_str()));
        StartWith("");
        ASSERT_TRUE(WaitFor([] { return PortListens(VIEWER_PORT); }, 15000));
        TestViewer viewer;
        viewer.Connect();
        EXPECT_EQ(Expect(VT_EVENT_RAPI_MISSING, EVENTLOG_ERROR_TYPE, 1),
                  std::vector<std::string>{"126"});  // ERROR_MOD_NOT_FOUND
        EXPECT_TRUE(viewer.WaitClosedByBridge(15000));
    }
}

// IdleMinutes and MaxVisitMinutes end a visit as a leaving viewer does: the line, the
// event, the handheld's close bytes, the viewer's connections closed and the bridge
// listening again. The limits' minute is short here (VT_TEST_MINUTE_MS).
class VisitLimitsProgram : public EventLogProgram {
protected:
    void SetUp() override
    {
        EventLogProgram::SetUp();
        SetEnvironmentVariableA("VT_TEST_MINUTE_MS", "1000");
    }
    void TearDown() override { SetEnvironmentVariableA("VT_TEST_MINUTE_MS", nullptr); }

    // The end of the visit as the viewer and the handheld see it, and the bridge after it.
    void ExpectEndedTheSameWay(TestViewer& viewer, const Handheld& handheld)
    {
        EXPECT_TRUE(viewer.WaitClosedByBridge(15000)) << bridge.Log();
        EXPECT_TRUE(WaitFor(
            [&] {
                const std::string out = handheld.Output();
                return out.find("UI END") != std::string::npos &&
                       out.find("SCREEN END") != std::string::npos &&
                       out.find("closebyte=no") == std::string::npos;
            },
            15000))
            << handheld.Output();
        EXPECT_TRUE(bridge.WaitTrayState(IDR_STATE_WAITING, 15000)) << bridge.TrayState();
        EXPECT_TRUE(WaitFor([] { return PortListens(VIEWER_PORT); }, 15000));
        Expect(VT_EVENT_VISIT_ENDED, EVENTLOG_INFORMATION_TYPE, 5);
    }
};

// A viewer that sends one chunk and then nothing, with a handheld that answers nothing:
// two quiet minutes end the visit.
TEST_F(VisitLimitsProgram, AnIdleVisitEndsAfterIdleMinutes)
{
    Handheld handheld("--no-echo --screen-script 00");
    ASSERT_FALSE(handheld.Address().empty());
    StartWith("IdleMinutes=2\n", handheld.Address());
    ASSERT_TRUE(WaitFor([] { return PortListens(VIEWER_PORT); }, 15000));
    TestViewer viewer;
    ASSERT_TRUE(viewer.Connect());
    ASSERT_TRUE(bridge.WaitTrayState(IDR_STATE_CONNECTED, 30000));
    ASSERT_TRUE(viewer.SendUI("one chunk"));
    const DWORD sent = GetTickCount();

    const std::vector<std::string> idle =
        Expect(VT_EVENT_VISIT_IDLE_LIMIT, EVENTLOG_INFORMATION_TYPE, 3);
    EXPECT_GE(GetTickCount() - sent, 2000u) << "ended before two quiet minutes";
    EXPECT_EQ(idle[0], "127.0.0.1");
    EXPECT_EQ(idle[2], "2");
    const std::string line = "CVisitLimits::Check:Viewer 127.0.0.1:" + idle[1] +
                             " sent and got nothing for 2 min (IdleMinutes), ending the visit";
    EXPECT_NE(bridge.Log().find(line), std::string::npos) << line << "\n" << bridge.Log();
    ExpectEndedTheSameWay(viewer, handheld);
    EXPECT_EQ(Count(VT_EVENT_VISIT_LENGTH_LIMIT), 0u);
}

// A viewer that types five times a second keeps its visit busy (the handheld answers
// nothing): IdleMinutes does not end it, MaxVisitMinutes does.
TEST_F(VisitLimitsProgram, ABusyVisitOutlivesIdleMinutesAndEndsAfterMaxVisitMinutes)
{
    Handheld handheld("--no-echo --screen-script 00");
    ASSERT_FALSE(handheld.Address().empty());
    StartWith("IdleMinutes=1\nMaxVisitMinutes=4\n", handheld.Address());
    ASSERT_TRUE(WaitFor([] { return PortListens(VIEWER_PORT); }, 15000));
    TestViewer viewer;
    ASSERT_TRUE(viewer.Connect());
    ASSERT_TRUE(bridge.WaitTrayState(IDR_STATE_CONNECTED, 30000));
    const DWORD connected = GetTickCount();
    std::atomic<bool> typing{true};
    std::thread typist([&] {
        while (typing && viewer.SendUI("k"))
            Sleep(200);  // the pace of the typing, not a wait for the bridge
    });

    const std::vector<std::string> length =
        Expect(VT_EVENT_VISIT_LENGTH_LIMIT, EVENTLOG_INFORMATION_TYPE, 3);
    typing = false;
    typist.join();
    EXPECT_GE(GetTickCount() - connected, 3500u) << "ended before four minutes";
    EXPECT_EQ(length[0], "127.0.0.1");
    EXPECT_EQ(length[2], "4");
    const std::string line = "CVisitLimits::Check:Viewer 127.0.0.1:" + length[1] +
                             " has had its 4 min (MaxVisitMinutes), ending the visit";
    EXPECT_NE(bridge.Log().find(line), std::string::npos) << line << "\n" << bridge.Log();
    ExpectEndedTheSameWay(viewer, handheld);
    EXPECT_EQ(Count(VT_EVENT_VISIT_IDLE_LIMIT), 0u) << Describe(EventsIn(bridge.WineDebug()));
}

}  // namespace
}  // namespace vtshell
