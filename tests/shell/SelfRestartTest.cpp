// The self-restart's decisions, on a clock and a record of the test's own: when a thread
// left inside the device library makes the program start a fresh copy, how many times an
// hour, and the switch the copy is started with.
#include "shell/SelfRestart.h"

#include <gtest/gtest.h>

#include <string>

namespace {

constexpr unsigned long long kSecond = 1000;
constexpr unsigned long long kHour = 3600 * kSecond;

class SelfRestartTest : public ::testing::Test {
protected:
    CSelfRestart Make(DWORD stuckMs = 60000)
    {
        CSelfRestart::Record record;
        record.read = [this](std::string* text, std::string* why) {
            *text = m_Record;
            *why = m_ReadFails;
            return m_ReadFails.empty();
        };
        record.write = [this](const std::string& text) {
            m_Record = text;
            ++m_Writes;
        };
        return CSelfRestart(stuckMs, [this] { return m_Now; }, record);
    }
    // Looks once a second for the given seconds; the verdicts other than SELF_WAIT. A
    // fresh copy starts after each SELF_RESTART unless startFails.
    std::string LookFor(CSelfRestart& restart, int seconds, const char* call, bool served = false,
                        bool startFails = false)
    {
        std::string verdicts;
        for (int i = 0; i < seconds; ++i) {
            m_Now += kSecond;
            switch (restart.Look(call, served)) {
            case CSelfRestart::SELF_RESTART:
                verdicts += "R";
                if (!startFails)
                    restart.Started();
                break;
            case CSelfRestart::SELF_GIVE_UP: verdicts += "G"; break;
            case CSelfRestart::SELF_WAIT: break;
            }
        }
        return verdicts;
    }

    unsigned long long m_Now = 13400000000000ULL;  // some day in 2025, in ms since 1601
    std::string m_Record;
    std::string m_ReadFails;  // not empty: the record is there but cannot be read whole
    int m_Writes = 0;
};

TEST_F(SelfRestartTest, NothingStuckNeverRestarts)
{
    CSelfRestart restart = Make();
    EXPECT_EQ(LookFor(restart, 600, nullptr), "");
    EXPECT_EQ(m_Writes, 0);
}

TEST_F(SelfRestartTest, AThreadStuckForTheWholeTimeRestartsOnceAndIsCounted)
{
    CSelfRestart restart = Make();
    EXPECT_EQ(LookFor(restart, 60, "CeRapiUninit"), "") << "restarted before its time";
    EXPECT_EQ(LookFor(restart, 1, "CeRapiUninit"), "R");
    EXPECT_EQ(restart.Call(), "CeRapiUninit");
    EXPECT_EQ(restart.RestartsInLastHour(), 1u);
    EXPECT_EQ(m_Record, std::to_string(m_Now));
}

TEST_F(SelfRestartTest, AThreadThatComesOutInTimeStartsTheCountAgain)
{
    CSelfRestart restart = Make();
    EXPECT_EQ(LookFor(restart, 50, "CeRapiUninit"), "");
    EXPECT_EQ(LookFor(restart, 1, nullptr), "");
    EXPECT_EQ(LookFor(restart, 50, "CeRapiInvoke"), "");
    EXPECT_EQ(LookFor(restart, 11, "CeRapiInvoke"), "R");
    EXPECT_EQ(restart.Call(), "CeRapiInvoke");
}

TEST_F(SelfRestartTest, AViewerBeingServedPutsTheRestartOffUntilItLeaves)
{
    CSelfRestart restart = Make();
    EXPECT_EQ(LookFor(restart, 300, "IRAPIStream::Release", true), "");
    EXPECT_EQ(LookFor(restart, 1, "IRAPIStream::Release", false), "R");
}

TEST_F(SelfRestartTest, ThreeAnHourAndThenItGivesUpOnceUntilTheThreadComesOut)
{
    // Each copy is a new object that reads the record the last one wrote.
    for (int copy = 0; copy < 3; ++copy) {
        CSelfRestart restart = Make();
        EXPECT_EQ(LookFor(restart, 61, "CeRapiUninit"), "R") << copy;
        m_Now += 5 * kSecond;  // the next copy's start
    }
    CSelfRestart fourth = Make();
    EXPECT_EQ(LookFor(fourth, 61, "CeRapiUninit"), "G");
    EXPECT_TRUE(fourth.GaveUp());
    EXPECT_EQ(fourth.RestartsInLastHour(), 3u);
    EXPECT_EQ(LookFor(fourth, 600, "CeRapiUninit"), "") << "said more than once";
    EXPECT_EQ(m_Writes, 3);
    EXPECT_EQ(LookFor(fourth, 1, nullptr), "");
    EXPECT_FALSE(fourth.GaveUp());
    // An hour after the first restart, one may come again.
    m_Now += kHour;
    EXPECT_EQ(LookFor(fourth, 61, "CeRapiUninit"), "R");
    EXPECT_EQ(fourth.RestartsInLastHour(), 1u) << m_Record;
}

// A record that cannot be read whole, or is not a list of times, counts as all the hour's
// restarts but one: one restart more, and the record it writes holds the bound.
TEST_F(SelfRestartTest, ARecordThatIsNotOursAllowsOneRestartAndIsWrittenAnew)
{
    struct Case {
        const char* record;
        const char* readFails;
    };
    const Case cases[] = {
        {"garbage", ""},
        {"-3600001", ""},
        {"+13400000000000", ""},
        {"13400000000000x", ""},
        {"1,,2", ""},
        {"99999999999999999999999", ""},
        {"", "REG_DWORD where a REG_SZ belongs"},
        {"", "cannot be read (error 5)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.record) + c.readFails);
        m_Record = c.record;
        m_ReadFails = c.readFails;
        CSelfRestart restart = Make();
        EXPECT_EQ(LookFor(restart, 61, "CeRapiUninit"), "R");
        EXPECT_EQ(restart.Number(), 3u);
        m_ReadFails.clear();
        const std::string t = std::to_string(m_Now);
        EXPECT_EQ(m_Record, t + "," + t + "," + t);
        m_Now += 5 * kSecond;
        CSelfRestart next = Make();
        EXPECT_EQ(LookFor(next, 61, "CeRapiUninit"), "G");
    }
}

// Times ahead of the clock: within a minute (the clocks of one PC) they count; further
// ahead (a clock put right, a value somebody wrote) they are no restarts of this hour, and
// the next record leaves them out.
TEST_F(SelfRestartTest, RestartTimesAheadOfTheClockCountForAMinuteOnly)
{
    struct Case {
        unsigned long long ahead;
        const char* verdict;
    };
    const Case cases[] = {
        {30 * kSecond, "G"},
        {60 * kSecond, "G"},
        {61 * kSecond, "R"},
        {kHour, "R"},
        {2 * 24 * kHour, "R"},
        {10ULL * 365 * 24 * kHour, "R"},
        {18446744073709551615ULL - 13400000000000ULL - 1000 * kSecond, "R"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.ahead);
        // The look that decides comes 61 s from now.
        const std::string t = std::to_string(m_Now + 61 * kSecond + c.ahead);
        m_Record = t + "," + t + "," + t;
        CSelfRestart restart = Make();
        EXPECT_EQ(LookFor(restart, 61, "CeRapiUninit"), c.verdict);
        if (std::string(c.verdict) == "R")
            EXPECT_EQ(m_Record, std::to_string(m_Now)) << "the time ahead was kept";
    }
}

// A copy that could not be started is no restart: three failed starts leave the record as
// it was, and the fourth try still restarts.
TEST_F(SelfRestartTest, OnlyACopyThatStartedIsCounted)
{
    CSelfRestart restart = Make();
    EXPECT_EQ(LookFor(restart, 61, "CeRapiUninit", false, true), "R");
    EXPECT_EQ(restart.Number(), 1u);
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(LookFor(restart, 61, "CeRapiUninit", false, true), "R") << i;
    EXPECT_EQ(m_Writes, 0);
    EXPECT_EQ(restart.RestartsInLastHour(), 0u);
    EXPECT_EQ(LookFor(restart, 61, "CeRapiUninit"), "R");
    EXPECT_EQ(m_Writes, 1);
    EXPECT_EQ(restart.RestartsInLastHour(), 1u) << m_Record;
}

// A WM_QUERYENDSESSION holds restarts off until its WM_ENDSESSION, or for the limit.
TEST_F(SelfRestartTest, AnEndOfSessionAskedHoldsRestartsOffForItsLimitAtMost)
{
    CSessionEndWait wait(30000);
    EXPECT_EQ(wait.LimitSeconds(), 30u);
    DWORD now = 0xFFFFF000u;  // the tick count wraps meanwhile
    EXPECT_EQ(wait.Look(now), CSessionEndWait::HOLD_NONE);
    wait.Asked(now);
    EXPECT_EQ(wait.Look(now + 29999), CSessionEndWait::HOLD_WAITING);
    EXPECT_EQ(wait.Look(now + 30000), CSessionEndWait::HOLD_LAPSED);
    EXPECT_EQ(wait.Look(now + 30001), CSessionEndWait::HOLD_NONE) << "lapsed twice";
    wait.Asked(now);
    wait.Answered();
    EXPECT_EQ(wait.Look(now + 1), CSessionEndWait::HOLD_NONE);
    EXPECT_EQ(wait.Look(now + 60000), CSessionEndWait::HOLD_NONE);
}

TEST_F(SelfRestartTest, TheSessionEndWaitIsReadInOnePlace)
{
    SetEnvironmentVariableA("VT_SESSION_END_WAIT_S", nullptr);
    EXPECT_EQ(SessionEndWaitSeconds(), 30u);
    SetEnvironmentVariableA("VT_SESSION_END_WAIT_S", "4");
    EXPECT_EQ(SessionEndWaitSeconds(), 4u);
    for (const char* wrong : {"0", "-3", "5s", "", "3601"}) {
        SetEnvironmentVariableA("VT_SESSION_END_WAIT_S", wrong);
        EXPECT_EQ(SessionEndWaitSeconds(), 30u) << wrong;
    }
    SetEnvironmentVariableA("VT_SESSION_END_WAIT_S", nullptr);
}

TEST_F(SelfRestartTest, TheTimeIsAParameter)
{
    CSelfRestart restart = Make(3000);
    EXPECT_EQ(restart.StuckSeconds(), 3u);
    EXPECT_EQ(LookFor(restart, 3, "CeRapiUninit"), "");
    EXPECT_EQ(LookFor(restart, 1, "CeRapiUninit"), "R");
}

TEST_F(SelfRestartTest, TheEnvironmentSettingIsReadInOnePlace)
{
    SetEnvironmentVariableA("VT_STUCK_RESTART_S", nullptr);
    EXPECT_EQ(StuckRestartSeconds(), 60u);
    SetEnvironmentVariableA("VT_STUCK_RESTART_S", "5");
    EXPECT_EQ(StuckRestartSeconds(), 5u);
    for (const char* wrong : {"0", "-3", "5s", "", "86401"}) {
        SetEnvironmentVariableA("VT_STUCK_RESTART_S", wrong);
        EXPECT_EQ(StuckRestartSeconds(), 60u) << wrong;
    }
    SetEnvironmentVariableA("VT_STUCK_RESTART_S", nullptr);
}

TEST_F(SelfRestartTest, TheSwitchNamesTheCallAndTheOldProcess)
{
    const std::string arguments = StuckRestartArguments("IRAPIStream::Release", 4242);
    EXPECT_EQ(arguments, "/RestartedStuck:IRAPIStream::Release:4242");
    std::string call;
    DWORD old = 0;
    ASSERT_TRUE(StartedAgainWhenStuck(arguments.c_str(), &call, &old));
    EXPECT_EQ(call, "IRAPIStream::Release");
    EXPECT_EQ(old, 4242u);
    EXPECT_TRUE(StartedAgainWhenStuck("  /restartedstuck:CeRapiUninit:7 ", &call, &old));
    EXPECT_EQ(call, "CeRapiUninit");
    for (const char* wrong : {"", "/Restarted", "/RestartedStuck:", "/RestartedStuck:CeRapiUninit",
                              "/RestartedStuck::12", "/RestartedStuck:CeRapiUninit:",
                              "/RestartedStuck:Ce%s:12", "/RestartedStuck:CeRapiUninit:12x",
                              "/RestartedStuckX:CeRapiUninit:12"})
        EXPECT_FALSE(StartedAgainWhenStuck(wrong, &call, &old)) << wrong;
}

TEST_F(SelfRestartTest, TheOldCopyThatIsGoneIsNotWaitedFor)
{
    const DWORD start = GetTickCount();
    EXPECT_TRUE(WaitForEarlierCopy(0, 5000));
    EXPECT_TRUE(WaitForEarlierCopy(GetCurrentProcessId(), 5000));
    EXPECT_LT(GetTickCount() - start, 1000u);
}

}  // namespace
