// The rate limit on refused callers' lines, driven through its clock: no waiting.
#include "relay/RefusalLimit.h"

#include <gtest/gtest.h>

namespace {

DWORD g_Now = 0;
DWORD WINAPI TestClock() { return g_Now; }

unsigned long Address(unsigned n) { return 0xC0000200UL + n; }  // 192.0.2.n

class RefusalLimitTest : public ::testing::Test {
protected:
    // Near the wrap of the tick counter, which a window may span.
    void SetUp() override { g_Now = 0xFFFFFFFFUL - 1000; }
    CRefusalLimit limit{&TestClock};
};

TEST_F(RefusalLimitTest, TheFirstRefusalOfAnAddressIsWrittenItsRepeatsAreSummedUpAfterAMinute)
{
    EXPECT_TRUE(limit.Refused(Address(9)).writeLine);
    for (int i = 0; i < 1000; ++i) {
        g_Now += 50;
        const RefusalVerdict v = limit.Refused(Address(9));
        EXPECT_FALSE(v.writeLine);
        EXPECT_EQ(v.heldBack, 0u) << "a summary before the minute was over";
    }
    g_Now += VT_REFUSAL_WINDOW_MS - 50 * 1000 + 10;
    const RefusalVerdict next = limit.Refused(Address(9));
    EXPECT_EQ(next.heldBack, 1000u);
    EXPECT_EQ(next.addresses, 1u);
    EXPECT_FALSE(next.moreAddresses);
    EXPECT_GE(next.windowMs, VT_REFUSAL_WINDOW_MS);
    // A new minute: the address's first refusal in it is written again.
    EXPECT_TRUE(next.writeLine);
}

TEST_F(RefusalLimitTest, ManyAddressesGiveAFewLinesAMinuteInAll)
{
    struct Case {
        unsigned addresses;
        unsigned long heldBack;
        unsigned long told;
        bool more;
    };
    const Case cases[] = {
        {3, 0, 0, false},
        {VT_REFUSAL_LINES_PER_WINDOW + 1, 1, 1, false},
        {40, 40 - VT_REFUSAL_LINES_PER_WINDOW, 40 - VT_REFUSAL_LINES_PER_WINDOW, false},
        // More than it can tell apart: counted all the same, and said to be more.
        {1000, 1000 - VT_REFUSAL_LINES_PER_WINDOW, VT_REFUSAL_ADDRESSES - VT_REFUSAL_LINES_PER_WINDOW,
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.addresses);
        CRefusalLimit fresh(&TestClock);
        unsigned lines = 0;
        for (unsigned n = 0; n < c.addresses; ++n) {
            g_Now += 10;
            lines += fresh.Refused(Address(n)).writeLine ? 1 : 0;
        }
        EXPECT_EQ(lines, std::min(c.addresses, VT_REFUSAL_LINES_PER_WINDOW));
        // Not yet over: a stop says nothing; the program's end says what is held.
        EXPECT_EQ(fresh.Flush().heldBack, 0u);
        const RefusalVerdict last = fresh.Flush(true);
        EXPECT_EQ(last.heldBack, c.heldBack);
        EXPECT_EQ(last.addresses, c.told);
        EXPECT_EQ(last.moreAddresses, c.more);
        EXPECT_EQ(fresh.Flush(true).heldBack, 0u) << "told twice";
    }
}

TEST_F(RefusalLimitTest, AStopAfterTheMinuteTellsTheCounts)
{
    limit.Refused(Address(1));
    limit.Refused(Address(1));
    limit.Refused(Address(2));
    g_Now += VT_REFUSAL_WINDOW_MS + 1;
    const RefusalVerdict v = limit.Flush();
    EXPECT_EQ(v.heldBack, 1u);
    EXPECT_EQ(v.addresses, 1u);
    EXPECT_TRUE(limit.Refused(Address(1)).writeLine);
}

}  // namespace
