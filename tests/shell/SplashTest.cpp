// The splash picture at start-up: its window, its four seconds, and what dismisses it.
// "Gone" is the moment the window is hidden on its way out: on an X display without a
// window manager, Wine then waits two seconds before the destroyed window is freed.
#include "ProgramHarness.h"

#include "res/resource.h"

#include <gtest/gtest.h>

namespace vtshell {
namespace {

class SplashTest : public ::testing::Test {
protected:
    void SetUp() override { DeleteProductKey(); }
    void TearDown() override { DeleteProductKey(); }
    BridgeProgram bridge;
};

TEST_F(SplashTest, TopmostBorderlessPictureCentredThatGoesAfterFourSeconds)
{
    ASSERT_TRUE(bridge.Start());
    HWND splash = bridge.WaitSplash(10000);
    const DWORD seen = GetTickCount();
    ASSERT_NE(splash, nullptr) << "no splash";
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

    // Moving the mouse over it is no reason to go.
    PostMessageA(splash, WM_MOUSEMOVE, 0, MAKELPARAM(10, 10));
    Sleep(2000);
    EXPECT_TRUE(IsWindow(splash));

    ASSERT_TRUE(WaitFor([&] { return !IsWindowVisible(splash); }, 5000)) << "the splash stayed";
    const DWORD shown = GetTickCount() - seen;
    EXPECT_GE(shown, 3000u);
    EXPECT_LE(shown, 4600u);
    EXPECT_TRUE(bridge.Running());
    EXPECT_EQ(bridge.TrayState(), IDR_STATE_WAITING);
}

struct Dismissal {
    const char* name;
    UINT message;
    WPARAM wParam;
};

class SplashDismissTest : public SplashTest, public ::testing::WithParamInterface<Dismissal> {};

TEST_P(SplashDismissTest, GoesAtOnce)
{
    ASSERT_TRUE(bridge.Start());
    HWND splash = bridge.WaitSplash(10000);
    ASSERT_NE(splash, nullptr);
    ASSERT_NE(bridge.WaitWindow(), nullptr);
    PostMessageA(splash, GetParam().message, GetParam().wParam, MAKELPARAM(20, 20));
    EXPECT_TRUE(WaitFor([&] { return !IsWindowVisible(splash); }, 1000));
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
