#include "diag/Log.h"

#include "TestLog.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <windows.h>

#include <regex>
#include <set>
#include <thread>
#include <vector>
#include <string>

using namespace vttest;
using ::testing::ElementsAre;

namespace {

SYSTEMTIME Time(int year, int month, int day, int hour, int minute, int second)
{
    SYSTEMTIME t = {};
    t.wYear = year;
    t.wMonth = month;
    t.wDay = day;
    t.wHour = hour;
    t.wMinute = minute;
    t.wSecond = second;
    return t;
}

std::string Line(unsigned long tick, unsigned long threadId, const char* message)
{
    char line[256];
    FormatLogLine(line, sizeof line, Time(2003, 5, 14, 9, 3, 7), tick, threadId, message);
    return line;
}

}  // namespace

TEST(LogLine, FieldsArePaddedAndTheCounterIsTheTickCountModuloAThousand)
{
    struct Case {
        unsigned long tick;
        unsigned long threadId;
        const char* expected;
    } cases[] = {
        {123456789, 0x1F8, "2003/05/14 09:03:07.789(0x000001f8): CM::Start:returning\n"},
        {5, 0xABCDEF12, "2003/05/14 09:03:07.005(0xabcdef12): CM::Start:returning\n"},
        // At and above 2^31 the count is still taken as unsigned: three digits.
        {2147483648UL, 1, "2003/05/14 09:03:07.648(0x00000001): CM::Start:returning\n"},
        {4294967295UL, 1, "2003/05/14 09:03:07.295(0x00000001): CM::Start:returning\n"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Line(c.tick, c.threadId, "CM::Start:returning"), c.expected) << c.tick;
}

TEST(LogLine, EmptyMessageEndsWithColonBlank)
{
    EXPECT_EQ(Line(0, 0, ""), "2003/05/14 09:03:07.000(0x00000000): \n");
}

TEST(LogWriter, LinesAreAppendedWithTheirStampAndCrLf)
{
    UseFreshLog("log-format.log");
    LogAlways("first %d", 1);
    LogAlways("%s", "");
    LogAlways("ends with its own newline\n");
    LogAlways("after");
    const std::string text = ReadLog();
    const std::regex line(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d\.\d{3}\(0x[0-9a-f]{8}\): )");
    EXPECT_TRUE(std::regex_search(text, line)) << text;
    EXPECT_THAT(LogMessages(), ElementsAre("first 1", "", "ends with its own newline", "",
                                           "after"));
    EXPECT_NE(text.find("): \r\n"), std::string::npos) << "empty message";
    EXPECT_NE(text.find("newline\r\n\r\n"), std::string::npos);
    char id[16];
    snprintf(id, sizeof id, "(0x%08lx)", GetCurrentThreadId());
    EXPECT_NE(text.find(id), std::string::npos);
}

TEST(LogWriter, LongMessagesAreWrittenWholeOnOneLine)
{
    UseFreshLog("log-long.log");
    for (size_t length : {2499u, 2500u, 2999u, 3000u, 10000u}) {
        const std::string message(length, 'x');
        LogAlways("%s", message.c_str());
    }
    const auto messages = LogMessages();
    ASSERT_EQ(messages.size(), 5u);
    EXPECT_EQ(messages[0].size(), 2499u);
    EXPECT_EQ(messages[1].size(), 2500u);
    EXPECT_EQ(messages[2].size(), 2999u);
    EXPECT_EQ(messages[3].size(), 3000u);
    EXPECT_EQ(messages[4], std::string(10000, 'x'));
}

TEST(LogWriter, TracesFollowTheFlagAndOffTouchesNoFile)
{
    const std::string path = UseFreshLog("log-flag.log");
    {
        ScopedLogging off(0);
        LogIfEnabled("trace while off");
        EXPECT_EQ(GetFileAttributesA(path.c_str()), INVALID_FILE_ATTRIBUTES)
            << "the file must not even be created";
        LogAlways("always while off");
    }
    {
        ScopedLogging on(1);
        LogIfEnabled("trace while on %d", 7);
    }
    EXPECT_THAT(LogMessages(), ElementsAre("always while off", "trace while on 7"));
}

TEST(LogWriter, UnopenableFileDropsLinesAndTheNextCallAppendsAgain)
{
    // Held open by another writer that shares nothing: the log cannot be opened, as
    // for a read-only file (which Wine running as root would still let us write).
    const std::string path = UseFreshLog("log-locked.log");
    LogAlways("before");
    HANDLE holder = CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(holder, INVALID_HANDLE_VALUE);
    LogAlways("while locked");
    CloseHandle(holder);
    LogAlways("after");
    EXPECT_THAT(LogMessages(), ElementsAre("before", "after"));
}

TEST(LogWriter, LinesOfConcurrentThreadsAreAllKeptWhole)
{
    UseFreshLog("log-threads.log");
    constexpr int kThreads = 4;
    constexpr int kLines = 250;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([t] {
            for (int i = 0; i < kLines; ++i)
                LogAlways("thread %d line %d %s", t, i, std::string(100, 'a' + t).c_str());
        });
    for (std::thread& thread : threads)
        thread.join();
    const auto messages = LogMessages();
    ASSERT_EQ(messages.size(), static_cast<size_t>(kThreads * kLines));
    std::set<std::string> distinct(messages.begin(), messages.end());
    EXPECT_EQ(distinct.size(), messages.size());
    const std::regex whole(R"(thread ([0-3]) line \d+ ([a-d])\2{99})");
    for (const std::string& message : messages) {
        std::smatch parts;
        ASSERT_TRUE(std::regex_match(message, parts, whole)) << message;
        EXPECT_EQ(parts[2].str()[0], 'a' + (parts[1].str()[0] - '0')) << message;
    }
}
