// The program as a whole: start-up, the relay's started state across runs, the ways it
// ends, one copy per desktop, a viewer's visit and the return of the tray icon after
// Explorer restarts.
#include "ProgramHarness.h"

#include "res/resource.h"

#include <gtest/gtest.h>

#include <vector>

namespace vtshell {
namespace {

class ProgramTest : public ProgramFixture {
protected:
    // Starts the program and waits until it shows the given state.
    void StartAndWait(BridgeProgram& bridge, int state, const std::string& handheld = "127.0.0.1:1")
    {
        ASSERT_TRUE(bridge.Start(handheld));
        ASSERT_NE(bridge.WaitWindow(), nullptr) << "no main window";
        ASSERT_TRUE(bridge.WaitTrayState(state)) << "tray state " << bridge.TrayState();
    }

    BridgeProgram bridge;
};

bool WaitListening(bool listening, DWORD timeoutMs = 10000)
{
    return WaitFor([&] { return PortListens(VIEWER_PORT) == listening; }, timeoutMs);
}

TEST_F(ProgramTest, FirstRunStartsRelayAndExitWhileStartedStartsItNextTime)
{
    StartAndWait(bridge, IDR_STATE_WAITING);
    EXPECT_TRUE(WaitListening(true));
    std::string enabled;
    EXPECT_FALSE(GetSetting("Enabled", &enabled)) << "a first run stores nothing";

    bridge.Command(ID_APP_EXIT);
    ASSERT_TRUE(bridge.WaitExit(30000));
    EXPECT_EQ(bridge.ExitCode(), 0u);
    ASSERT_TRUE(GetSetting("Enabled", &enabled));
    EXPECT_EQ(enabled, "1");
    EXPECT_TRUE(WaitListening(false));

    StartAndWait(bridge, IDR_STATE_WAITING);
    EXPECT_TRUE(WaitListening(true));
}

TEST_F(ProgramTest, SuspendedAtExitStaysSuspendedUntilStart)
{
    StartAndWait(bridge, IDR_STATE_WAITING);
    bridge.Command(ID_BRIDGE_SUSPEND);
    ASSERT_TRUE(bridge.WaitTrayState(IDR_STATE_SUSPENDED));
    EXPECT_TRUE(WaitListening(false));

    bridge.Command(ID_APP_EXIT);
    ASSERT_TRUE(bridge.WaitExit(30000));
    std::string enabled;
    ASSERT_TRUE(GetSetting("Enabled", &enabled));
    EXPECT_EQ(enabled, "0");

    StartAndWait(bridge, IDR_STATE_SUSPENDED);
    Sleep(500);
    EXPECT_EQ(bridge.TrayState(), IDR_STATE_SUSPENDED);
    EXPECT_FALSE(PortListens(VIEWER_PORT));

    bridge.Command(ID_BRIDGE_START);
    EXPECT_TRUE(bridge.WaitTrayState(IDR_STATE_WAITING));
    EXPECT_TRUE(WaitListening(true));
}

TEST_F(ProgramTest, CloseFromAnotherProgramStopsRelayButKeepsEnabled)
{
    PutSetting("Enabled", "1");
    StartAndWait(bridge, IDR_STATE_WAITING);
    bridge.Command(ID_BRIDGE_SUSPEND);
    ASSERT_TRUE(bridge.WaitTrayState(IDR_STATE_SUSPENDED));

    // Exit would store "0" now; a close from outside must leave the setting alone.
    bridge.Post(WM_CLOSE);
    ASSERT_TRUE(bridge.WaitExit(30000));
    EXPECT_EQ(bridge.ExitCode(), 0u);
    std::string enabled;
    ASSERT_TRUE(GetSetting("Enabled", &enabled));
    EXPECT_EQ(enabled, "1");
    EXPECT_FALSE(PortListens(VIEWER_PORT));
}

TEST_F(ProgramTest, CloseWhileStartedEndsRelay)
{
    StartAndWait(bridge, IDR_STATE_WAITING);
    ASSERT_TRUE(WaitListening(true));
    bridge.Post(WM_CLOSE);
    ASSERT_TRUE(bridge.WaitExit(30000));
    EXPECT_EQ(bridge.ExitCode(), 0u);
    EXPECT_FALSE(PortListens(VIEWER_PORT));
    std::string enabled;
    EXPECT_FALSE(GetSetting("Enabled", &enabled));
}

// Any top-level window with the main window's name, the program's own or another's,
// makes a new copy end during its start-up without showing anything.
TEST_F(ProgramTest, SecondCopyEndsAtOnce)
{
    StartAndWait(bridge, IDR_STATE_WAITING);
    BridgeProgram second("-second");
    ASSERT_TRUE(second.Start());
    ASSERT_TRUE(second.WaitExit(10000));
    EXPECT_TRUE(WindowsOf(second.ProcessId(), false).empty());
    EXPECT_TRUE(bridge.Running());
    EXPECT_EQ(bridge.TrayState(), IDR_STATE_WAITING);
    EXPECT_EQ(FindWindowA(nullptr, MAIN_WINDOW_NAME), bridge.Window());
    EXPECT_EQ(second.ReadFile("VTBridge.log"), "") << "it never got as far as its frame";
}

TEST_F(ProgramTest, WindowOfAnotherProgramWithTheNameStopsStart)
{
    HWND impostor = CreateWindowExA(0, "STATIC", MAIN_WINDOW_NAME, WS_POPUP, 0, 0, 10, 10,
                                    nullptr, nullptr, nullptr, nullptr);
    ASSERT_NE(impostor, nullptr);
    ASSERT_TRUE(bridge.Start());
    const bool ended = bridge.WaitExit(10000);
    DestroyWindow(impostor);
    ASSERT_TRUE(ended);
    EXPECT_FALSE(PortListens(VIEWER_PORT));
}

TEST_F(ProgramTest, ViewerVisitShowsConnectedThenListensAgain)
{
    Handheld handheld;
    ASSERT_FALSE(handheld.Address().empty()) << "the emulated handheld did not start";
    StartAndWait(bridge, IDR_STATE_WAITING, handheld.Address());

    for (int visit = 1; visit <= 2; ++visit) {
        SCOPED_TRACE("visit " + std::to_string(visit));
        ASSERT_TRUE(WaitListening(true));
        TestViewer viewer;
        ASSERT_TRUE(viewer.Connect());
        ASSERT_TRUE(bridge.WaitTrayState(IDR_STATE_CONNECTED, 30000))
            << "tray state " << bridge.TrayState();
        EXPECT_TRUE(WaitListening(false)) << "one viewer at a time";
        viewer.Close();
        EXPECT_TRUE(bridge.WaitTrayState(IDR_STATE_WAITING, 30000))
            << "tray state " << bridge.TrayState();
    }
    EXPECT_TRUE(WaitListening(true));
}

UINT TaskbarCreated() { return RegisterWindowMessageA("TaskbarCreated"); }

// What Explorer's restart does to the program: the new notification area is empty, then
// "TaskbarCreated" comes. The shell must hold the icon again as soon as the program has
// handled the message (the program's own record alone would not tell: it still names the
// icon it showed before), and the program's record must show the state it is in.
::testing::AssertionResult RestartShowsIconAgain(BridgeProgram& bridge, int state)
{
    if (!bridge.DeleteIconFromShell())
        return ::testing::AssertionFailure() << "the shell held no icon of the program";
    if (bridge.ShellHasIcon())
        return ::testing::AssertionFailure() << "the shell still has the icon it deleted";
    if (!bridge.Send(TaskbarCreated()))
        return ::testing::AssertionFailure() << "no answer to TaskbarCreated";
    if (!bridge.ShellHasIcon())
        return ::testing::AssertionFailure() << "the icon did not come back to the shell";
    if (bridge.TrayState() != state)
        return ::testing::AssertionFailure() << "tray state " << bridge.TrayState();
    return ::testing::AssertionSuccess();
}

// The broadcast can also come while the area still holds the icon: it must not lose it.
::testing::AssertionResult BroadcastKeepsIcon(BridgeProgram& bridge, int state)
{
    if (!bridge.ShellHasIcon())
        return ::testing::AssertionFailure() << "the shell holds no icon before the broadcast";
    if (!bridge.Send(TaskbarCreated()))
        return ::testing::AssertionFailure() << "no answer to TaskbarCreated";
    if (!bridge.ShellHasIcon())
        return ::testing::AssertionFailure() << "a broadcast with the icon in place lost it";
    if (bridge.TrayState() != state)
        return ::testing::AssertionFailure() << "tray state " << bridge.TrayState();
    return ::testing::AssertionSuccess();
}

TEST_F(ProgramTest, TaskbarCreatedShowsIconAgainInItsState)
{
    Handheld handheld;
    ASSERT_FALSE(handheld.Address().empty());
    StartAndWait(bridge, IDR_STATE_WAITING, handheld.Address());
    bridge.DismissSplash();
    EXPECT_TRUE(RestartShowsIconAgain(bridge, IDR_STATE_WAITING));
    EXPECT_TRUE(BroadcastKeepsIcon(bridge, IDR_STATE_WAITING));

    TestViewer viewer;
    ASSERT_TRUE(viewer.Connect());
    ASSERT_TRUE(bridge.WaitTrayState(IDR_STATE_CONNECTED, 30000));
    EXPECT_TRUE(RestartShowsIconAgain(bridge, IDR_STATE_CONNECTED));
    EXPECT_TRUE(BroadcastKeepsIcon(bridge, IDR_STATE_CONNECTED));
    viewer.Close();
    ASSERT_TRUE(bridge.WaitTrayState(IDR_STATE_WAITING, 30000));

    // Sent, so that the restart below comes once Suspend is over: while Suspend waits on
    // the shell, the program answers queries, and the relay's last report, shown under
    // the animation during the Stop, already says Suspended.
    ASSERT_TRUE(bridge.Send(WM_COMMAND, ID_BRIDGE_SUSPEND));
    ASSERT_TRUE(bridge.WaitTrayState(IDR_STATE_SUSPENDED));
    EXPECT_TRUE(RestartShowsIconAgain(bridge, IDR_STATE_SUSPENDED));
    EXPECT_TRUE(BroadcastKeepsIcon(bridge, IDR_STATE_SUSPENDED));
}

// While a viewer's set-up waits for its Screen connection the icon animates; after the
// restart the shell shows a frame of the animation at once (the animation alone would
// bring it back only two frames later), and the animation goes on.
TEST_F(ProgramTest, TaskbarCreatedDuringAnimationKeepsAnimating)
{
    StartAndWait(bridge, IDR_STATE_WAITING);
    bridge.DismissSplash();
    TestViewer viewer;
    ASSERT_TRUE(viewer.ConnectUIOnly());
    auto isFrame = [](int state) {
        return state >= IDR_STATE_NEGOTIATING_1 && state <= IDR_STATE_NEGOTIATING_3;
    };
    ASSERT_TRUE(WaitFor([&] { return isFrame(bridge.TrayState()); }, 10000)) << bridge.TrayState();

    ASSERT_TRUE(bridge.DeleteIconFromShell()) << "the shell held no icon of the program";
    ASSERT_TRUE(bridge.Send(TaskbarCreated())) << "no answer to TaskbarCreated";
    EXPECT_TRUE(bridge.ShellHasIcon()) << "the icon did not come back to the shell";
    const int first = bridge.TrayState();
    EXPECT_TRUE(isFrame(first)) << first;

    // The animation goes on: another frame follows, and every state seen is a frame.
    std::vector<int> notFrames;
    const bool moved = WaitFor(
        [&] {
            const int state = bridge.TrayState();
            if (!isFrame(state))
                notFrames.push_back(state);
            return state != first;
        },
        10000);
    EXPECT_TRUE(moved) << "the animation stopped at " << first;
    EXPECT_TRUE(notFrames.empty()) << "a state outside the animation: " << notFrames.front();
    EXPECT_TRUE(bridge.ShellHasIcon()) << "the frames did not reach the shell";

    // The Screen connection comes and goes without its byte: the set-up fails, and the
    // relay starts again.
    ASSERT_TRUE(viewer.ConnectScreenAndLeave());
    EXPECT_TRUE(bridge.WaitTrayState(IDR_STATE_WAITING, 30000)) << bridge.TrayState();
    EXPECT_TRUE(WaitListening(true));
}

// The system's double-click time for one test, long enough that a click which held the
// program for it could not pass for one that did not; the old time again afterwards.
class DoubleClickTime {
public:
    explicit DoubleClickTime(UINT ms) : m_Old(GetDoubleClickTime()) { m_Set = SetDoubleClickTime(ms); }
    ~DoubleClickTime() { SetDoubleClickTime(m_Old); }
    bool Set() const { return m_Set; }

private:
    UINT m_Old;
    bool m_Set;
};

// A left click waits whether a double click follows without holding the program: it
// answers at once meanwhile, and the menu opens once the double-click time has passed. A
// double click opens one menu at once; the first click's delayed one, which comes back
// while that menu is still open, opens none, and a single click after it opens the menu
// again.
TEST_F(ProgramTest, ALeftClickLeavesTheProgramAnsweringAndADoubleClickOpensOneMenu)
{
    constexpr DWORD kClickMs = 1000;
    DoubleClickTime clickTime(kClickMs);
    ASSERT_TRUE(clickTime.Set());
    // With traces, the log says when a double click's first click has come back.
    PutSetting("Log", "1");
    StartAndWait(bridge, IDR_STATE_WAITING);
    bridge.DismissSplash();
    auto waitMenu = [&] {
        HWND menu = nullptr;
        WaitFor([&] { return (menu = bridge.PopupMenu()) != nullptr; }, 10000);
        return menu;
    };
    auto closeMenu = [&](HWND menu) {
        PostMessageA(menu, WM_KEYDOWN, VK_ESCAPE, 0);
        return WaitFor([&] { return bridge.PopupMenu() == nullptr; }, 10000);
    };

    DWORD clicked = GetTickCount();
    ASSERT_TRUE(bridge.Send(WM_TRAY_NOTIFY, IDR_TRAY, WM_LBUTTONUP));
    EXPECT_LT(GetTickCount() - clicked, kClickMs / 2) << "the click held the program";
    EXPECT_EQ(bridge.TrayState(), IDR_STATE_WAITING);
    EXPECT_EQ(bridge.PopupMenu(), nullptr) << "the menu opened before the double-click time";
    HWND menu = waitMenu();
    ASSERT_NE(menu, nullptr) << "a single left click opened no menu";
    EXPECT_GE(GetTickCount() - clicked + 50, kClickMs) << "the menu came early";
    ASSERT_TRUE(closeMenu(menu));

    // As the shell reports a double click: up, double click, up.
    clicked = GetTickCount();
    bridge.Post(WM_TRAY_NOTIFY, IDR_TRAY, WM_LBUTTONUP);
    bridge.Post(WM_TRAY_NOTIFY, IDR_TRAY, WM_LBUTTONDBLCLK);
    bridge.Post(WM_TRAY_NOTIFY, IDR_TRAY, WM_LBUTTONUP);
    menu = waitMenu();
    ASSERT_NE(menu, nullptr) << "a double click opened no menu";
    EXPECT_LT(GetTickCount() - clicked, kClickMs) << "the double click's menu waited";
    // Open until the first click's delayed click has come back: it comes into the menu.
    EXPECT_TRUE(WaitFor([&] { return bridge.LogCount("The first click of a double click came back") == 1; },
                        kClickMs + 10000))
        << bridge.Log();
    EXPECT_EQ(bridge.TrayState(), IDR_STATE_WAITING);
    ASSERT_TRUE(closeMenu(menu));
    EXPECT_FALSE(WaitFor([&] { return bridge.PopupMenu() != nullptr; }, 500)) << "a second menu";

    clicked = GetTickCount();
    ASSERT_TRUE(bridge.Send(WM_TRAY_NOTIFY, IDR_TRAY, WM_LBUTTONUP));
    menu = waitMenu();
    EXPECT_NE(menu, nullptr) << "a single click after the double click opened no menu";
    if (menu)
        closeMenu(menu);
}

}  // namespace
}  // namespace vtshell
