// IdleMinutes and MaxVisitMinutes on a clock and a byte count of the test's own: which
// limit a visit has reached, across the tick counter's wrap, and that a reached limit
// says so once.
#include "relay/VisitLimits.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

constexpr DWORD MINUTE = 1000;

struct Step {
    DWORD after;               // ms since the visit began
    unsigned long long moved;  // bytes moved by then
    VisitLimit expected;
};

struct Case {
    const char* name;
    unsigned idle, max;
    DWORD start;
    std::vector<Step> steps;
};

TEST(VisitLimits, EachLimitIsReachedWhenItsTimeHasPassed)
{
    const Case cases[] = {
        {"no limits", 0, 0, 5000, {{100000000, 0, VisitLimit::NONE}}},
        {"idle from the start", 2, 0, 5000,
         {{1999, 0, VisitLimit::NONE}, {2000, 0, VisitLimit::IDLE}}},
        {"a byte starts the quiet time anew", 2, 0, 5000,
         {{1500, 10, VisitLimit::NONE}, {3000, 10, VisitLimit::NONE},
          {3499, 10, VisitLimit::NONE}, {3500, 10, VisitLimit::IDLE}}},
        {"busy until the visit's length", 1, 3, 5000,
         {{900, 1, VisitLimit::NONE}, {1800, 2, VisitLimit::NONE}, {2700, 3, VisitLimit::NONE},
          {2999, 4, VisitLimit::NONE}, {3000, 5, VisitLimit::LENGTH}}},
        {"across the wrap", 1, 2, 0xFFFFFF00u,
         {{500, 1, VisitLimit::NONE}, {1499, 1, VisitLimit::NONE}, {1500, 1, VisitLimit::IDLE}}},
        {"a week's limit in 64 bits", 0, 10080, 0,
         {{10079u * MINUTE, 1, VisitLimit::NONE}, {10080u * MINUTE, 1, VisitLimit::LENGTH}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        unsigned long long moved = 0;
        CVisitLimits limits([&moved] { return moved; }, MINUTE);
        limits.Begin(c.start, "192.0.2.1", 1234, c.idle, c.max);
        for (const Step& step : c.steps) {
            moved = step.moved;
            EXPECT_EQ(limits.Check(c.start + step.after), step.expected) << "at " << step.after;
        }
    }
}

TEST(VisitLimits, AReachedLimitEndsTheVisitOnceAndANewVisitStartsAfresh)
{
    unsigned long long moved = 100;  // what an earlier visit left in the count
    CVisitLimits limits([&moved] { return moved; }, MINUTE);
    EXPECT_FALSE(limits.EndsVisit(1000)) << "no visit yet";
    limits.Begin(1000, "192.0.2.1", 1234, 1, 0);
    EXPECT_FALSE(limits.EndsVisit(1999));
    EXPECT_TRUE(limits.EndsVisit(2000));
    EXPECT_FALSE(limits.EndsVisit(3000)) << "said twice";
    limits.Begin(5000, "192.0.2.1", 1235, 1, 0);
    EXPECT_FALSE(limits.EndsVisit(5999));
    EXPECT_TRUE(limits.EndsVisit(6000));
}

}  // namespace
