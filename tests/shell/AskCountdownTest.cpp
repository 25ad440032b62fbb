// The seconds the question before a viewer takes control shows as left, on a clock of
// the test's own: rounded up, never 0 while it shows, across the tick counter's wrap,
// and the moment the number next changes.
#include "shell/AskCountdown.h"

#include <gtest/gtest.h>

namespace {

TEST(AskCountdown, ShowsWholeSecondsRoundedUpAndNeverNone)
{
    // Started just before the tick counter wraps: the count goes on across it.
    for (const DWORD start : {DWORD(1000), DWORD(0xFFFFF000)}) {
        SCOPED_TRACE(start);
        const CAskCountdown count(start, 15000);
        struct Case {
            DWORD after;
            unsigned seconds;
            DWORD nextChange;
        };
        const Case cases[] = {
            {0, 15, 1000},  {1, 15, 999},    {999, 15, 1},   {1000, 14, 1000}, {1001, 14, 999},
            {13999, 2, 1},  {14000, 1, 1000}, {14999, 1, 1}, {15000, 1, 1000}, {60000, 1, 1000},
        };
        for (const Case& c : cases) {
            EXPECT_EQ(count.SecondsLeft(start + c.after), c.seconds) << c.after << " ms after";
            EXPECT_EQ(count.MsToNextChange(start + c.after), c.nextChange) << c.after << " ms after";
        }
    }
    // The longest time a question can be given.
    EXPECT_EQ(CAskCountdown(0, 300000).SecondsLeft(0), 300u);
}

}  // namespace
