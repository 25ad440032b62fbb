// The comm manager's hand-over to the main window, without sockets on the viewer port.
#include <winsock2.h>

#include "relay/BridgeWindow.h"
#include "relay/CommManager.h"

#include "TestLog.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

namespace {

HWND g_Window = nullptr;

BridgeWindow TestWindow()
{
    BridgeWindow window;
    window.hwnd = g_Window;
    return window;
}

// The restarts waiting in this thread's queue, taken out.
int TakeRestarts()
{
    int count = 0;
    MSG msg;
    while (PeekMessageA(&msg, g_Window, WM_BRIDGE_RESTART, WM_BRIDGE_RESTART, PM_REMOVE))
        ++count;
    return count;
}

class CommManagerEnd : public ::testing::Test {
protected:
    void SetUp() override
    {
        vttest::UseFreshLog("relay_comm.log");
        g_Window = CreateWindowExA(0, "STATIC", "comm test", 0, 0, 0, 1, 1, HWND_MESSAGE,
                                   nullptr, nullptr, nullptr);
        ASSERT_NE(g_Window, nullptr);
        SetBridgeWindowAccessor(&TestWindow);
    }
    void TearDown() override
    {
        SetBridgeWindowAccessor(nullptr);
        DestroyWindow(g_Window);
    }
    CCommManager engine;
};

TEST_F(CommManagerEnd, ThreadsEndingOneConnectionTogetherPostOneRestart)
{
    // Four relay threads notice the same end at the same moment, many times over.
    const int rounds = 50, threads = 4;
    for (int round = 0; round < rounds; ++round) {
        engine.SetFlagsForTest(true, true);
        std::atomic<int> ready{0};
        std::vector<std::thread> pool;
        for (int t = 0; t < threads; ++t)
            pool.emplace_back([&] {
                ++ready;
                while (ready < threads) {
                }
                engine.EndConnection("CScrTCPThread::DoWork %s%n%d failed", false);
            });
        for (std::thread& t : pool)
            t.join();
        ASSERT_EQ(TakeRestarts(), 1) << "round " << round;
        EXPECT_FALSE(engine.IsConnected());
        EXPECT_TRUE(engine.IsStopping());
    }
}

TEST_F(CommManagerEnd, ForcePostsWithoutAViewerAndNothingElseDoes)
{
    engine.SetFlagsForTest(true, false);
    engine.EndConnection(nullptr, false);  // no viewer: only a log line, if any
    EXPECT_EQ(TakeRestarts(), 0);
    EXPECT_FALSE(engine.IsStopping());

    engine.EndConnection(nullptr, true);  // a failed set-up
    EXPECT_EQ(TakeRestarts(), 1);
    EXPECT_TRUE(engine.IsStopping());

    // With no window to tell, nothing is posted anywhere and nothing breaks.
    SetBridgeWindowAccessor(nullptr);
    engine.SetFlagsForTest(!engine.IsStopping(), true);
    engine.EndConnection("CUIASyncThread::DoWork %s%n%d failed", false);
    EXPECT_FALSE(engine.IsConnected());
    // The message is logged as text: a format in it is never expanded.
    const std::vector<std::string> messages = vttest::LogMessages();
    EXPECT_NE(std::find(messages.begin(), messages.end(), "CUIASyncThread::DoWork %s%n%d failed"),
              messages.end());
}

TEST_F(CommManagerEnd, StopOfAnIdleEngineIsQuickAndLeavesItStopped)
{
    const DWORD start = GetTickCount();
    EXPECT_TRUE(engine.Stop());
    EXPECT_LT(GetTickCount() - start, 3000u);
    EXPECT_TRUE(engine.IsStopping());
    EXPECT_FALSE(engine.IsConnected());
    EXPECT_EQ(TakeRestarts(), 0);
}

}  // namespace
