// The main window's two small helpers, on a clock of the test's own: how often the same
// policy line may be written again, and the relay commands kept while another waits.
#include "shell/LineLimit.h"
#include "shell/RelayCommands.h"

#include <gtest/gtest.h>

#include <string>

namespace {

DWORD g_Now = 0;
DWORD WINAPI TestClock() { return g_Now; }

TEST(LineLimit, AFewLinesInAPeriodThenNoneUntilTheNextPeriod)
{
    g_Now = 0xFFFFF000;  // the tick count wraps within the period: still counted right
    CLineLimit limit(3, 60000, &TestClock);
    EXPECT_TRUE(limit.Allow());
    EXPECT_TRUE(limit.Allow());
    g_Now += 59999;
    EXPECT_TRUE(limit.Allow());
    for (int i = 0; i < 100; ++i)
        EXPECT_FALSE(limit.Allow());
    g_Now += 1;  // a minute after the first
    EXPECT_TRUE(limit.Allow());
    EXPECT_TRUE(limit.Allow());
    EXPECT_TRUE(limit.Allow());
    EXPECT_FALSE(limit.Allow());
}

TEST(RelayCommands, WhatComesWhileOneRunsRunsAfterItInOrderTheLaterOfAKindDeciding)
{
    CRelayCommands commands;
    std::string ran;
    EXPECT_FALSE(commands.Busy());
    commands.Enter();
    EXPECT_TRUE(commands.Busy());
    commands.Enter();  // a command inside a command: still the one under way
    commands.Defer("run", [&] { ran += "suspend "; });
    commands.Defer("policy", [&] { ran += "policy "; });
    commands.Defer("run", [&] { ran += "start "; });
    commands.Defer("policy", [&] { ran += "policy "; });
    EXPECT_FALSE(commands.Leave()) << "the outer command is still under way";
    EXPECT_TRUE(commands.HasKept());
    EXPECT_TRUE(commands.Leave());
    // One kept command waits in its turn: what comes meanwhile runs after it, here.
    commands.Defer("disconnect", [&] {
        commands.Enter();
        commands.Defer("run", [&] { ran += "suspend "; });
        ran += "disconnect ";
        EXPECT_FALSE(commands.Leave()) << "the kept commands are run by RunKept alone";
    });
    commands.RunKept();
    EXPECT_EQ(ran, "start policy disconnect suspend ");
    EXPECT_FALSE(commands.HasKept());
    EXPECT_FALSE(commands.Busy());
}

}  // namespace
