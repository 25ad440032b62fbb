// The splash picture at start-up: its window, its four seconds, and what dismisses it.
// "Gone" is the moment the window is hidden on its way out: on an X display without a
// window manager, Wine then waits two seconds before the destroyed window is freed.
// Times are measured from a moment known to come before the splash, so that a machine
// that lets us see it late cannot make it look short.
#include "ProgramHarness.h"

#include "res/resource.h"
#include "shell/RestartAfterUpdate.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

namespace vtshell {
namespace {

// The splash's own time without input; the program shows it for this long.
constexpr DWORD SPLASH_TIME_MS = 4000;

DWORD Now()
{
    static LARGE_INTEGER frequency, start;
    if (!frequency.QuadPart) {
        QueryPerformanceFrequency(&frequency);
        QueryPerformanceCounter(&start);
    }
    LARGE_INTEGER t;
    QueryPerformanceCounter(&t);
    return DWORD((t.QuadPart - start.QuadPart) * 1000 / frequency.QuadPart);
}

class SplashTest : public ProgramFixture {
protected:
    // Starts the program and looks for its splash until it shows. m_notBefore is when the
    // last look that did not find it began: the splash, and its time, began after that,
    // however late a loaded machine lets us see it.
    HWND StartAndFindSplash()
    {
        m_notBefore = Now();
        if (!bridge.Start())
            return nullptr;
        for (;;) {
            const DWORD look = Now();
            if (HWND splash = bridge.WaitSplash(0))
                return splash;
            if (!bridge.Running() || look - m_notBefore > 60000)
                return nullptr;
            m_notBefore = look;
            Sleep(10);
        }
    }

    // Waits until the splash is hidden on its way out; the time since m_notBefore, or -1
    // when it stays.
    long TimeToGo(HWND splash, DWORD timeoutMs = 60000)
    {
        if (!WaitFor([&] { return !IsWindowVisible(splash); }, timeoutMs))
            return -1;
        return long(Now() - m_notBefore);
    }

    BridgeProgram bridge;
    DWORD m_notBefore = 0;
};

TEST_F(SplashTest, TopmostBorderlessPictureCentredThatGoesAfterFourSeconds)
{
    HWND splash = StartAndFindSplash();
    ASSERT_NE(splash, nullptr) << "no splash";
    // Moving the mouse over it is no reason to go (its time below shows that it stayed).
    PostMessageA(splash, WM_MOUSEMOVE, 0, MAKELPARAM(10, 10));
    ASSERT_NE(bridge.WaitWindow(), nullptr);

    RECT client, window, work;
    GetClientRect(splash, &client);
    GetWindowRect(splash, &window);
    SystemParametersInfoA(SPI_GETWORKAREA, 0, &work, 0);
    EXPECT_EQ(client.right, 400);
    EXPECT_EQ(client.bottom, 269);
    EXPECT_EQ(window.right - window.left, 400) << "no border";
    EXPECT_EQ(GetWindowLongA(splash, GWL_STYLE) & (WS_CAPTION | WS_THICKFRAME), 0);
    EXPECT_EQ(GetWindow(splash, GW_OWNER), bridge.Window()) << "owned: no taskbar button";
    EXPECT_NEAR((window.left + window.right) / 2, (work.left + work.right) / 2, 1);
    EXPECT_NEAR((window.top + window.bottom) / 2, (work.top + work.bottom) / 2, 1);

    // It goes by itself, and not before its time: a little is allowed for the moment
    // between its timer's start and its showing. Only a splash that stays breaks the limit.
    const long shown = TimeToGo(splash);
    ASSERT_GE(shown, 0) << "the splash stayed";
    EXPECT_GE(shown, long(SPLASH_TIME_MS) - 500) << "the splash went early";
    EXPECT_TRUE(bridge.Running());
    EXPECT_EQ(bridge.TrayState(), IDR_STATE_WAITING);
}

// Started again by Windows after an update closed it, the program shows no picture:
// nobody sat down to start it. Watched from its start until it has ended.
TEST_F(SplashTest, StartedAgainAfterAnUpdateItShowsNoSplash)
{
    ASSERT_TRUE(bridge.StartWithArguments(VT_RESTARTED_SWITCH));
    std::atomic<bool> ended{false};
    std::atomic<bool> seen{false};
    std::thread watcher([&] {
        WaitFor(
            [&] {
                if (bridge.WaitSplash(0))
                    seen = true;
                return ended.load();
            },
            180000);
    });
    ASSERT_NE(bridge.WaitWindow(), nullptr);
    EXPECT_TRUE(bridge.WaitTrayState(IDR_STATE_WAITING)) << bridge.TrayState();
    const std::string said = "App::InitInstance:Started again by Windows after an update, no splash";
    EXPECT_TRUE(WaitFor([&] { return bridge.Log().find(said) != std::string::npos; }, 15000))
        << bridge.Log();
    // And it asks to be started again after the next update too.
    EXPECT_NE(bridge.Log().find("After an update Windows starts the bridge again"),
              std::string::npos)
        << bridge.Log();
    EXPECT_TRUE(bridge.Close());
    ended = true;
    watcher.join();
    EXPECT_FALSE(seen) << "a splash showed";
}

struct Dismissal {
    const char* name;
    UINT message;
    WPARAM wParam;
};

class SplashDismissTest : public SplashTest, public ::testing::WithParamInterface<Dismissal> {};

// The input takes it away before its own time could have ended: the splash began after
// m_notBefore, so its timer cannot have fired before m_notBefore + four seconds.
TEST_P(SplashDismissTest, GoesAtOnce)
{
    HWND splash = StartAndFindSplash();
    ASSERT_NE(splash, nullptr) << "no splash";
    PostMessageA(splash, GetParam().message, GetParam().wParam, MAKELPARAM(20, 20));
    const long shown = TimeToGo(splash);
    ASSERT_GE(shown, 0) << "the splash stayed";
    EXPECT_LT(shown, long(SPLASH_TIME_MS)) << "it went by its timer, not by the input";
    ASSERT_NE(bridge.WaitWindow(), nullptr);
    EXPECT_TRUE(bridge.Running());
}

INSTANTIATE_TEST_SUITE_P(Input, SplashDismissTest,
                         ::testing::Values(Dismissal{"RightClick", WM_RBUTTONDOWN, MK_RBUTTON},
                                           Dismissal{"Key", WM_KEYDOWN, VK_SPACE},
                                           Dismissal{"FrameMiddleClick", WM_NCMBUTTONDOWN, HTCAPTION}),
                         [](const ::testing::TestParamInfo<Dismissal>& info) {
                             return std::string(info.param.name);
                         });

}  // namespace
}  // namespace vtshell
