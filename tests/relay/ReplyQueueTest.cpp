// The UI reply queue on its own: the flush rule's test, the limit that holds the reader,
// and the lock that keeps a byte appended during a send from being emptied with it. The
// test's threads stand in for the UI reader and the UI TCP thread.
#include "WineTest.h"

#include "net/WinEvent.h"
#include "relay/ReplyQueue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

namespace {

using vttest::WaitFor;

constexpr int kLimit = 4;
// How often a waiting append looks at its flags again: short, so that a test whose
// flag says "no more" does not sit out the program's 100 ms slices.
constexpr DWORD kSliceMs = 10;
// A reader that must stay held is watched this long for going on anyway.
constexpr DWORD kHeldMs = 300;

bool Always() { return true; }

std::string TakeAll(CReplyQueue& queue)
{
    std::string sent;
    queue.TakeAll([&](const unsigned char* data, int length) {
        sent.append(reinterpret_cast<const char*>(data), static_cast<size_t>(length));
    });
    return sent;
}

void Fill(CReplyQueue& queue, const std::string& bytes, HANDLE stop)
{
    for (char c : bytes)
        ASSERT_TRUE(queue.Append(static_cast<unsigned char>(c), stop, kSliceMs, &Always));
}

class ReplyQueueTest : public ::testing::Test {
protected:
    CReplyQueue queue{kLimit};
    CWinEvent stop{WE_MANUAL_RESET};
};

// Any reply goes out in a quiet slice; while the viewer keeps sending only a full queue.
TEST_F(ReplyQueueTest, AQuietSliceSendsAnyReplyAndABusyOneOnlyAFullQueue)
{
    struct Case {
        int held;
        bool quiet;  // sent at a quiet slice
        bool busy;   // sent between the viewer's chunks
    };
    const Case cases[] = {{0, false, false}, {1, true, false}, {kLimit - 1, true, false},
                          {kLimit, true, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.held);
        Fill(queue, std::string(static_cast<size_t>(c.held), 'r'), stop.GetHandle());
        EXPECT_EQ(queue.HasToSend(false), c.quiet);
        EXPECT_EQ(queue.HasToSend(true), c.busy);
        EXPECT_EQ(TakeAll(queue), std::string(static_cast<size_t>(c.held), 'r'));
        EXPECT_FALSE(queue.HasToSend(false));
    }
}

// At its limit the queue holds the reader (the handheld is not read on) until a send has
// made room; then the byte goes in after the sent ones, and nothing is lost or reordered.
TEST_F(ReplyQueueTest, AFullQueueHoldsTheReaderUntilASendMakesRoom)
{
    Fill(queue, "abcd", stop.GetHandle());
    std::atomic<bool> appended{false};
    std::thread reader([&] {
        appended = queue.Append('e', stop.GetHandle(), kSliceMs, &Always);
    });
    EXPECT_FALSE(WaitFor([&] { return appended.load(); }, kHeldMs))
        << "the reader went past a full queue";
    EXPECT_EQ(queue.HeldForTest(), kLimit);
    EXPECT_EQ(TakeAll(queue), "abcd");
    EXPECT_TRUE(WaitFor([&] { return appended.load(); }, 5000)) << "the send made no room";
    reader.join();
    EXPECT_EQ(TakeAll(queue), "e");
    EXPECT_LE(queue.CapacityForTest(), kLimit + MB_DEFAULT_GROW_STEP);
}

// A reader waiting for room leaves when the run stops or its connection ends, and the
// byte it held is not added.
TEST_F(ReplyQueueTest, AReaderWaitingForRoomLeavesWhenTheRunEnds)
{
    struct Case {
        const char* what;
        bool stopEvent;  // the stop event wakes it; else it sees the flag at its next slice
        DWORD sliceMs;
    };
    // With the stop event the slice is longer than any test waits: only the event can
    // have woken the reader.
    const Case cases[] = {{"a stop", true, 600000}, {"the connection's end", false, kSliceMs}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        stop.Reset();
        Fill(queue, "abcd", stop.GetHandle());
        std::atomic<bool> wanted{true};
        std::atomic<int> result{-1};
        std::thread reader([&] {
            result = queue.Append('x', stop.GetHandle(), c.sliceMs, [&] { return wanted.load(); });
        });
        EXPECT_FALSE(WaitFor([&] { return result.load() != -1; }, kHeldMs));
        wanted = false;
        if (c.stopEvent)
            stop.Set();
        EXPECT_TRUE(WaitFor([&] { return result.load() != -1; }, 5000));
        // A reader that stayed is let in, so that the thread is never left behind.
        const std::string held = result.load() == -1 ? TakeAll(queue) : std::string();
        reader.join();
        EXPECT_EQ(result.load(), 0);
        EXPECT_EQ(held + TakeAll(queue), "abcd");
    }
}

// The replies are handed over under the lock: a byte the reader appends while they are
// being sent waits, and goes out with the next send instead of being emptied with these.
TEST_F(ReplyQueueTest, AByteAppendedDuringASendGoesOutWithTheNext)
{
    Fill(queue, "ab", stop.GetHandle());
    std::atomic<bool> appended{false};
    std::thread reader;
    std::string sent;
    queue.TakeAll([&](const unsigned char* data, int length) {
        reader = std::thread([&] { appended = queue.Append('c', stop.GetHandle(), kSliceMs, &Always); });
        EXPECT_FALSE(WaitFor([&] { return appended.load(); }, kHeldMs))
            << "the reader appended into the replies being sent";
        sent.assign(reinterpret_cast<const char*>(data), static_cast<size_t>(length));
    });
    reader.join();
    EXPECT_TRUE(appended);
    EXPECT_EQ(sent, "ab");
    EXPECT_EQ(TakeAll(queue), "c");
}

}  // namespace
