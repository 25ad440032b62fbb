// What a handheld or a viewer can make the relay hold, end to end: a screen length is
// buffered only up to its limit, and the handheld's collected UI replies never grow past
// theirs while the viewer keeps typing. Small limits through the engine's seams where
// the real ones would take long to fill; the real ones where a case is cheap.
#include "RelayEngineTest.h"

#include "relay/MsgBuffer.h"
#include "relay/Protocol.h"

#include "TestLog.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

using namespace vtrelay;

namespace {

// Bytes that show their order: a cycle that does not divide any size used here.
std::string Pattern(size_t n, char first)
{
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i)
        s[i] = static_cast<char>(first + i % 23);
    return s;
}

class RelayBounds : public RelayEngineTest {
protected:
    RelayBounds() : RelayEngineTest("relay_bounds.log") {}
};

}  // namespace

TEST_F(RelayBounds, AScreenLengthAboveTheLimitEndsTheConnectionBeforeItsBody)
{
    struct Case {
        const char* what;
        unsigned long limit;   // the screen thread's, 0: the real one
        unsigned long length;  // L of the message sent
        bool forwarded;
    };
    const Case cases[] = {
        {"the real limit, L one above it", 0, VT_SCR_MAX_LENGTH + 1, false},
        {"L at a small limit", 1000, 1000, true},
        {"L one above a small limit", 1000, 1001, false},
        {"L near 2^31", 0, 0x7FFFFF00ul, false},
    };
    int visits = 0;
    int restarts = 0;
    Viewer viewer;
    int ui = -1, screen = -1;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        vttest::UseFreshLog("relay_bounds.log");
        if (!viewer.ui.IsOpen()) {
            host->Engine().PartsForTest().screenThread.m_MaxLength = c.limit ? c.limit : VT_SCR_MAX_LENGTH;
            Serve(viewer, ++visits, &ui, &screen);
        }
        // The handheld sends the header, and the body only if the bridge waits for it.
        std::string header = "\x32" + Be32(c.length);
        ASSERT_TRUE(handheld->Send(screen, header));
        if (c.forwarded) {
            const std::string body = Pattern(c.length + VT_SCR_BODY_EXTRA, 'a');
            ASSERT_TRUE(handheld->Send(screen, body));
            std::string got;
            ASSERT_TRUE(viewer.screen.RecvExact(got, header.size() + body.size(), 5000));
            EXPECT_EQ(got, header + body);
            // The next case's limit takes effect with the next viewer.
            viewer.Close();
            ASSERT_TRUE(host->WaitRestarts(++restarts, 10000));
            continue;
        }
        std::string after;
        EXPECT_TRUE(viewer.screen.WaitClosed(10000, &after))
            << "the bridge waits for a body it should not have taken on";
        EXPECT_EQ(after, "");
        ASSERT_TRUE(host->WaitRestarts(++restarts, 10000));
        EXPECT_TRUE(vttest::LogContains("CScrTCPThread::DoWork m_ActiveSyncScr.Read scr failed"));
        char line[96];
        snprintf(line, sizeof line, "CScrTCPThread::DoWork:Screen length %lu above the limit of %lu",
                 c.length, c.limit ? c.limit : VT_SCR_MAX_LENGTH);
        EXPECT_TRUE(vttest::LogContains(line)) << vttest::ReadLog();
        EXPECT_FALSE(vttest::LogContains("MB::MakeRoom")) << "room was sought for it";
        viewer.Close();
    }
}

// The viewer types without a pause of the 100 ms that would send the replies, while the
// handheld answers two and a half limits' worth: the two full ones go out while the
// viewer types, the rest when it pauses, all in order; the buffer that holds them never
// grew beyond the limit.
TEST_F(RelayBounds, CollectedUIRepliesAreSentAtTheirLimitWhileTheViewerKeepsTyping)
{
    struct Case {
        const char* what;
        int limit;  // 0: the real one
    };
    const Case cases[] = {
        {"a small limit", 256},
        {"the real limit", 0},
    };
    int visits = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const size_t limit = c.limit ? c.limit : VT_UI_REPLY_LIMIT;
        host->Engine().PartsForTest().replies.SetLimitForTest(static_cast<int>(limit));
        Viewer viewer;
        int ui, screen;
        Serve(viewer, ++visits, &ui, &screen);

        std::atomic<bool> typing{true};
        std::atomic<int> typed{0};
        std::atomic<bool> sendFailed{false};
        std::thread typist([&] {
            while (typing) {
                if (!viewer.ui.SendByte('k')) {
                    sendFailed = true;
                    return;
                }
                ++typed;
                Sleep(10);  // the pace of the typing, not a wait for anything
            }
        });
        const std::string replies = Pattern(2 * limit + limit / 2, 'A');
        ASSERT_TRUE(handheld->Send(ui, replies));
        std::string got;
        const bool full = viewer.ui.RecvExact(got, 2 * limit, 30000);
        const int typedMeanwhile = typed;
        typing = false;
        typist.join();
        EXPECT_FALSE(sendFailed);
        ASSERT_TRUE(full) << "the viewer got " << got.size() << " of the " << 2 * limit
                          << " reply bytes of two full buffers while it typed";
        EXPECT_GT(typedMeanwhile, 0);
        // The rest once the viewer is quiet.
        ASSERT_TRUE(viewer.ui.RecvExact(got, replies.size() - got.size(), 5000));
        EXPECT_TRUE(got == replies) << "replies out of order";
        // Capacity never shrinks: it shows the most the buffer ever held.
        EXPECT_LE(host->Engine().PartsForTest().replies.CapacityForTest(),
                  static_cast<int>(limit) + MB_DEFAULT_GROW_STEP);
        // And the typing reached the handheld whole.
        ASSERT_TRUE(handheld->WaitReceived(ui, static_cast<size_t>(typed), 5000));
        EXPECT_EQ(handheld->Get(ui).received, std::string(static_cast<size_t>(typed), 'k'));

        viewer.Close();
        ASSERT_TRUE(host->WaitRestarts(visits, 10000));
    }
}

// While the UI TCP thread cannot send (here: held still, as behind a slow viewer or a
// busy handheld), the reader stops taking the handheld's replies at the limit instead of
// collecting them without end; once the thread goes on, every byte arrives in order.
TEST_F(RelayBounds, TheReaderWaitsForRoomWhileTheRepliesCannotBeSent)
{
    const int limit = 256;
    host->Engine().PartsForTest().replies.SetLimitForTest(limit);
    Viewer viewer;
    int ui, screen;
    Serve(viewer, 1, &ui, &screen);
    CCommManager& engine = host->Engine();
    HANDLE sender = OpenThread(THREAD_SUSPEND_RESUME, FALSE, engine.PartsForTest().uiThread.m_ThreadId);
    ASSERT_NE(sender, nullptr);
    ASSERT_NE(SuspendThread(sender), static_cast<DWORD>(-1));

    const std::string replies = Pattern(4 * limit, 'a');
    const bool sent = handheld->Send(ui, replies);
    const bool filled = WaitFor([&] { return engine.PartsForTest().uiChannel.m_nBytesRead >= limit; }, 5000);
    // Nothing to wait for here: the reader must not go on, so a while passes unchanged.
    // It may hold one byte more in hand, read and waiting for room.
    const bool overran =
        WaitFor([&] { return engine.PartsForTest().uiChannel.m_nBytesRead > limit + 1; }, 500);
    const long taken = engine.PartsForTest().uiChannel.m_nBytesRead;
    const int held = engine.PartsForTest().replies.HeldForTest();
    ResumeThread(sender);
    CloseHandle(sender);
    ASSERT_TRUE(sent);
    ASSERT_TRUE(filled) << "the reader took " << taken << " bytes";
    EXPECT_FALSE(overran) << "the reader took " << taken << " bytes past a full buffer";
    EXPECT_LE(held, limit);

    std::string got;
    ASSERT_TRUE(viewer.ui.RecvExact(got, replies.size(), 10000))
        << "the viewer got " << got.size() << " of " << replies.size();
    EXPECT_TRUE(got == replies) << "replies out of order";
}
