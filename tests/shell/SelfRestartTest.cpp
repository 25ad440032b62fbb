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
        record.read = [this] { return m_Record; };
        record.write = [this](const std::string& text) {
            m_Record = text;
            ++m_Writes;
        };
        return CSelfRestart(stuckMs, [this] { return m_Now; }, record);
    }
    // Looks once a second for the given seconds; the verdicts other than SELF_WAIT.
    std::string LookFor(CSelfRestart& restart, int seconds, const char* call, bool served = false)
    {
        std::string verdicts;
        for (int i = 0; i < seconds; ++i) {
            m_Now += kSecond;
            switch (restart.Look(call, served)) {
            case CSelfRestart::SELF_RESTART: verdicts += "R"; break;
            case CSelfRestart::SELF_GIVE_UP: verdicts += "G"; break;
            case CSelfRestart::SELF_WAIT: break;
            }
        }
        return verdicts;
    }

    unsigned long long m_Now = 13400000000000ULL;  // some day in 2025, in ms since 1601
    std::string m_Record;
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

TEST_F(SelfRestartTest, ARecordThatIsNotOursOrAClockSetBackBuysNoMoreRestarts)
{
    m_Record = "garbage";
    CSelfRestart restart = Make();
    EXPECT_EQ(LookFor(restart, 61, "CeRapiUninit"), "R");
    // Three times written "in the future" count as within the hour.
    m_Record = std::to_string(m_Now + kHour) + "," + std::to_string(m_Now + kHour) + "," +
               std::to_string(m_Now + kHour);
    CSelfRestart next = Make();
    EXPECT_EQ(LookFor(next, 61, "CeRapiUninit"), "G");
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
