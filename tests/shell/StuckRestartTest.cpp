// A device library whose CeRapiUninit never returns (the stand-in's strict mode,
// VT_RAPI_UNINIT_RETURN_MS=never) keeps a thread of the bridge inside it after the first
// visit, and every later viewer is refused. With nobody at the PC the bridge starts a fresh
// copy of itself after VT_STUCK_RESTART_S (3 s here) and ends; the copy waits for it, shows
// no splash, says why, and listens. Past three restarts in an hour it stays up, Stranded.
#include "StuckLibrary.h"

#include "VantrelBridgeEvents.h"
#include "res/resource.h"

#include <gtest/gtest.h>

#include <stdio.h>

#include <string>

namespace vtshell {
namespace {

const char* const EVENT_CHANNELS = "-all,+eventlog,fixme+advapi";

// The ReportEventW call of an event id in Wine's output, as the advapi channel prints it.
bool Reported(const std::string& debug, DWORD id)
{
    char text[32];
    snprintf(text, sizeof text, ",0x%lx,", static_cast<unsigned long>(id));
    return debug.find(text) != std::string::npos;
}

class StuckRestartTest : public ProgramFixture {
protected:
    void SetUp() override
    {
        SetStuckLibrary(true);
        m_Debug = bridge.CaptureWineDebug(EVENT_CHANNELS);
    }
    void TearDown() override
    {
        SetStuckLibrary(false);
        // Copies this test did not start itself are ended here; the fixture ends the rest.
        EndCopies(5, bridge.ProcessId());
    }

    // A viewer's visit, served and then left: the visit's end leaves a thread inside
    // CeRapiUninit.
    void VisitAndLeave()
    {
        TestViewer viewer;
        ASSERT_TRUE(viewer.Connect());
        ASSERT_TRUE(bridge.WaitTrayState(IDR_STATE_CONNECTED, 30000)) << bridge.TrayState();
        viewer.Close();
    }

    BridgeProgram bridge;
    bool m_Debug = false;
};

TEST_F(StuckRestartTest, AThreadLeftInsideTheLibraryMakesAFreshCopyThatListensOnceTheOldHasEnded)
{
    Handheld handheld;
    ASSERT_FALSE(handheld.Address().empty()) << "the emulated handheld did not start";
    ASSERT_TRUE(bridge.Start(handheld.Address()));
    ASSERT_NE(bridge.WaitWindow(), nullptr);
    ASSERT_TRUE(bridge.WaitTrayState(IDR_STATE_WAITING)) << bridge.TrayState();
    const DWORD oldId = bridge.ProcessId();
    VisitAndLeave();

    ASSERT_TRUE(bridge.WaitExit(30000)) << "the stuck copy did not end\n" << bridge.Log();
    const DWORD ended = GetTickCount();
    ASSERT_TRUE(WaitFor([] { return PortListens(VIEWER_PORT); }, 10000))
        << "no fresh copy listens 10 s after the old one ended\n"
        << bridge.Log();
    EXPECT_LE(GetTickCount() - ended, 10000u);
    DWORD freshId = 0;
    HWND fresh = MainWindowNow(&freshId);
    ASSERT_NE(fresh, nullptr);
    EXPECT_NE(freshId, oldId);
    EXPECT_TRUE(WaitFor([&] { return TrayStateOf(fresh) == IDR_STATE_WAITING; }, 10000))
        << TrayStateOf(fresh);
    // Nobody sat down to start it: no splash.
    const DWORD since = GetTickCount();
    while (GetTickCount() - since < 2000) {
        EXPECT_TRUE(WindowsOf(freshId, true).empty()) << "the fresh copy shows a window";
        Sleep(100);
    }

    const std::string log = bridge.Log();
    EXPECT_NE(log.find("RD::CeRapiUninit:Still in CeRapiUninit after"), std::string::npos) << log;
    EXPECT_NE(log.find("MF::OnTimer:A thread has been inside CeRapiUninit for 3 s and no viewer "
                       "is served: starting a fresh copy of the bridge and ending (restart 1 of "
                       "at most 3 in an hour)"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("App::InitInstance:Started again because a call into the device library "
                       "(CeRapiUninit) never returned, no splash (restart 1 of at most 3 in an "
                       "hour)"),
              std::string::npos)
        << log;
    EXPECT_EQ(log.find("App::InitInstance:The earlier copy"), std::string::npos) << log;
    std::string restarts;
    ASSERT_TRUE(GetSetting("StuckRestarts", &restarts));
    EXPECT_EQ(restarts.find(','), std::string::npos) << restarts;
    EXPECT_GT(strtoull(restarts.c_str(), nullptr, 10), WallClockMs() - 60000) << restarts;
    if (m_Debug) {
        const std::string debug = bridge.WineDebug();
        EXPECT_TRUE(Reported(debug, VT_EVENT_RESTARTED_STUCK)) << debug;
        EXPECT_NE(debug.find("L\"CeRapiUninit\""), std::string::npos);
    }
}

TEST_F(StuckRestartTest, PastThreeRestartsInAnHourItStaysUpStrandedAndExitStillEndsIt)
{
    const std::string now = std::to_string(WallClockMs() - 1000);
    PutSetting("StuckRestarts", now + "," + now + "," + now);
    Handheld handheld;
    ASSERT_FALSE(handheld.Address().empty()) << "the emulated handheld did not start";
    ASSERT_TRUE(bridge.Start(handheld.Address()));
    ASSERT_NE(bridge.WaitWindow(), nullptr);
    ASSERT_TRUE(bridge.WaitTrayState(IDR_STATE_WAITING)) << bridge.TrayState();
    VisitAndLeave();

    ASSERT_TRUE(bridge.WaitTrayState(IDR_STATE_STRANDED, 20000)) << bridge.TrayState() << "\n"
                                                                 << bridge.Log();
    EXPECT_TRUE(bridge.Running());
    DWORD code = 0;
    const std::string tip = RunVtctl("tip", &code, 10000);
    EXPECT_NE(tip.find("Status: Sync stuck"), std::string::npos) << tip;
    const std::string log = bridge.Log();
    EXPECT_NE(log.find("MF::OnTimer:A thread has been inside CeRapiUninit for 3 s, but the bridge "
                       "has restarted itself 3 times in the last hour: staying up and refusing "
                       "viewers until the call returns; restart the device-sync software"),
              std::string::npos)
        << log;
    EXPECT_EQ(log.find("starting a fresh copy"), std::string::npos) << log;
    if (m_Debug)
        EXPECT_TRUE(Reported(bridge.WineDebug(), VT_EVENT_RESTARTS_EXHAUSTED)) << bridge.WineDebug();
    // It stays so, and says it once. Absence window: one more restart period, in which
    // the bridge looks at the stuck thread three more times.
    Sleep(STUCK_RESTART_MS);
    EXPECT_EQ(bridge.TrayState(), IDR_STATE_STRANDED);
    EXPECT_EQ(bridge.LogCount("but the bridge has restarted itself"), 1u);

    // Suspend and Exit answer as ever.
    bridge.Command(ID_BRIDGE_SUSPEND);
    ASSERT_TRUE(bridge.WaitTrayState(IDR_STATE_SUSPENDED));
    bridge.Command(ID_APP_EXIT);
    ASSERT_TRUE(bridge.WaitExit(30000)) << "Exit did not end the stranded bridge";
    EXPECT_EQ(bridge.LogCount("starting a fresh copy"), 0u);
}

}  // namespace
}  // namespace vtshell
