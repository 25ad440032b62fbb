#include "diag/Log.h"

#include "TestFiles.h"
#include "TestLog.h"
#include "WineTest.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <windows.h>

#include <atomic>
#include <map>
#include <regex>
#include <set>
#include <sstream>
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

bool IsLockLine(const std::string& message) { return message.compare(0, 10, "LG::Write:") == 0; }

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

TEST(LogWriter, UnopenableFileDropsLinesAtOnceAndTheNextCallCountsThemAndAppendsAgain)
{
    // Held open by another writer that shares nothing: the log cannot be opened, as
    // for a read-only file (which Wine running as root would still let us write). The
    // lines are dropped without a wait; the next line that goes out says how many.
    const std::string path = UseFreshLog("log-locked.log");
    LogAlways("before");
    HANDLE holder = CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(holder, INVALID_HANDLE_VALUE);
    const DWORD start = GetTickCount();
    LogAlways("while locked");
    LogAlways("still locked");
    EXPECT_LT(GetTickCount() - start, 100u);
    CloseHandle(holder);
    LogAlways("after");
    EXPECT_THAT(LogMessages(),
                ElementsAre("before", "LG::Write:2 line(s) could not be written into the log (error 32)",
                            "after"));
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

namespace {

// The roll-over size for one test, restored when it ends.
class ScopedRollBytes {
public:
    explicit ScopedRollBytes(unsigned long long bytes) { SetLogRollBytes(bytes); }
    ~ScopedRollBytes() { SetLogRollBytes(0); }
};

// The log file's old copy beside it, removed first so that a test starts without one.
std::string FreshOldCopy(const std::string& path)
{
    const std::string old = path + ".1";
    DeleteFileA(old.c_str());
    return old;
}

unsigned long long FileSize(const std::string& path)
{
    WIN32_FILE_ATTRIBUTE_DATA data;
    if (!GetFileAttributesExA(path.c_str(), GetFileExInfoStandard, &data))
        return 0;
    return (static_cast<unsigned long long>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
}


// The messages of a file, as LogMessages gives them for the log itself.
std::vector<std::string> MessagesOf(const std::string& path)
{
    const std::string saved = g_LogPath;
    snprintf(g_LogPath, sizeof g_LogPath, "%s", path.c_str());
    std::vector<std::string> messages = LogMessages();
    snprintf(g_LogPath, sizeof g_LogPath, "%s", saved.c_str());
    return messages;
}

const std::regex kStamp(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d\.\d{3}\(0x[0-9a-f]{8}\): .*)");

// Every line of a file is a whole line of the log's format, with CR LF.
void ExpectWholeLines(const std::string& path)
{
    const std::string text = ReadFile(path);
    ASSERT_FALSE(text.empty()) << path;
    EXPECT_EQ(text.substr(text.size() - 2), "\r\n") << path;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        ASSERT_FALSE(line.empty()) << path;
        EXPECT_EQ(line.back(), '\r') << path;
        line.pop_back();
        EXPECT_TRUE(std::regex_match(line, kStamp)) << path << ": " << line;
    }
}

}  // namespace

TEST(LogWriter, AFullLogBecomesTheOneOldCopyAndANewFileBegins)
{
    const std::string path = UseFreshLog("log-roll.log");
    const std::string old = FreshOldCopy(path);
    const ScopedRollBytes small(1000);
    // About 90 bytes a line: a file holds eleven; forty lines roll over three times.
    constexpr int kLines = 40;
    for (int i = 0; i < kLines; ++i)
        LogAlways("line %02d %s", i, std::string(40, 'r').c_str());

    EXPECT_LE(FileSize(path), 1000u);
    EXPECT_LE(FileSize(old), 1000u);
    EXPECT_GT(FileSize(old), 900u) << "the old copy was full";
    EXPECT_EQ(vttest::NamesMatching(path + "*").size(), 2u) << "one old copy only";
    ExpectWholeLines(path);
    ExpectWholeLines(old);

    // The old copy and the log hold the last lines, in order, none twice.
    std::vector<std::string> kept = MessagesOf(old);
    const std::vector<std::string> current = LogMessages();
    kept.insert(kept.end(), current.begin(), current.end());
    ASSERT_GE(kept.size(), 12u);
    ASSERT_LT(kept.size(), static_cast<size_t>(kLines)) << "older lines have gone";
    const int first = kLines - static_cast<int>(kept.size());
    for (size_t i = 0; i < kept.size(); ++i) {
        char wanted[64];
        snprintf(wanted, sizeof wanted, "line %02d %s", first + static_cast<int>(i),
                 std::string(40, 'r').c_str());
        EXPECT_EQ(kept[i], wanted) << i;
    }
}

TEST(LogWriter, ALineLongerThanTheLimitStillGoesWholeIntoAFileOfItsOwn)
{
    const std::string path = UseFreshLog("log-roll-long.log");
    const std::string old = FreshOldCopy(path);
    const ScopedRollBytes small(200);
    LogAlways("short");
    const std::string longText(500, 'L');
    LogAlways("%s", longText.c_str());
    LogAlways("after");
    EXPECT_THAT(MessagesOf(old), ElementsAre(longText));
    EXPECT_THAT(LogMessages(), ElementsAre("after"));
}

TEST(LogWriter, TheLogRollsOverAtTenMebibytes)
{
    const std::string path = UseFreshLog("log-roll-real.log");
    const std::string old = FreshOldCopy(path);
    const std::string text(2000, 'x');
    // Just over the limit's worth of lines, in lines of about 2 KB.
    const unsigned long long limit = 10ull * 1024 * 1024;
    int lines = 0;
    while (FileSize(old) == 0 && lines < 6000) {
        LogAlways("%05d %s", lines, text.c_str());
        ++lines;
    }
    ASSERT_GT(FileSize(old), 0u) << "no roll-over after " << lines << " lines";
    EXPECT_LE(FileSize(old), limit);
    EXPECT_GT(FileSize(old), limit - 4096) << "rolled over before the limit";
    EXPECT_LT(FileSize(path), 4096u);
}

TEST(LogWriter, ConcurrentThreadsAcrossRollOversKeepTheirLinesWhole)
{
    const std::string path = UseFreshLog("log-roll-threads.log");
    const std::string old = FreshOldCopy(path);
    const ScopedRollBytes small(3000);
    constexpr int kThreads = 4;
    constexpr int kLines = 100;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([t] {
            for (int i = 0; i < kLines; ++i)
                LogAlways("thread %d line %d %s", t, i, std::string(60, 'a' + t).c_str());
        });
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_LE(FileSize(path), 3000u);
    EXPECT_LE(FileSize(old), 3000u);
    ExpectWholeLines(path);
    ExpectWholeLines(old);
    const std::regex whole(R"(thread ([0-3]) line \d+ ([a-d])\2{59})");
    for (const std::string& file : {old, path})
        for (const std::string& message : MessagesOf(file))
            EXPECT_TRUE(std::regex_match(message, whole)) << message;
}

namespace {

// The messages of the old copy and then of the log: what the two files keep, oldest first.
std::vector<std::string> KeptMessages(const std::string& path)
{
    std::vector<std::string> kept = MessagesOf(path + ".1");
    const std::vector<std::string> current = MessagesOf(path);
    kept.insert(kept.end(), current.begin(), current.end());
    return kept;
}

// The lines a run of "line NN rrr..." left: the newest ones, in order, none missing
// between the oldest kept and the last one written.
void ExpectTheNewestLinesKept(const std::string& path, int written)
{
    const std::vector<std::string> kept = KeptMessages(path);
    ASSERT_GE(kept.size(), 2u) << path;
    const int first = written - static_cast<int>(kept.size());
    for (size_t i = 0; i < kept.size(); ++i) {
        char wanted[64];
        snprintf(wanted, sizeof wanted, "line %02d %s", first + static_cast<int>(i),
                 std::string(40, 'r').c_str());
        EXPECT_EQ(kept[i], wanted) << i;
    }
}

void WriteNumberedLines(int count)
{
    for (int i = 0; i < count; ++i)
        LogAlways("line %02d %s", i, std::string(40, 'r').c_str());
}

}  // namespace

TEST(LogWriter, AnOldCopyThatCannotBeWrittenCostsTheOldestLinesNotTheBound)
{
    // Another program holds the old copy without sharing: the log cannot be copied there,
    // so each roll-over only cuts the log.
    const std::string path = UseFreshLog("log-roll-held.log");
    const std::string old = FreshOldCopy(path);
    const ScopedRollBytes small(1000);
    HANDLE holder = CreateFileA(old.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(holder, INVALID_HANDLE_VALUE);
    WriteNumberedLines(40);
    CloseHandle(holder);
    EXPECT_EQ(FileSize(old), 0u);
    EXPECT_LE(FileSize(path), 1000u);
    ExpectWholeLines(path);
    ExpectTheNewestLinesKept(path, 40);
}

TEST(LogWriter, TwoProcessesAppendingAcrossRollOversKeepEveryLineWhole)
{
    // Two copies of the program in two sessions write one log: their lines and their
    // roll-overs take turns as those of one program's threads do. Both write until both
    // have written 2,000 lines, so that they write at once for at least that long and at
    // the end.
    const std::string path = UseFreshLog("log-processes.log");
    const std::string old = FreshOldCopy(path);
    const std::string id = std::to_string(GetCurrentProcessId());
    const std::string goName = "VtLogWriters.Go." + id, stopName = "VtLogWriters.Stop." + id;
    HANDLE go = CreateEventA(nullptr, TRUE, FALSE, goName.c_str());
    HANDLE stop = CreateEventA(nullptr, TRUE, FALSE, stopName.c_str());
    ASSERT_TRUE(go && stop);
    constexpr unsigned kRoll = 8000;
    const char* const tags[] = {"a", "b"};
    std::vector<PROCESS_INFORMATION> writers;
    std::vector<HANDLE> ready;
    for (const char* tag : tags) {
        const std::string readyName = "VtLogWriters.Ready." + id + "." + tag;
        ready.push_back(CreateEventA(nullptr, TRUE, FALSE, readyName.c_str()));
        const std::string exe = vttest::WinePath(std::string(VT_TESTS_DIR) + "/log_writer.exe");
        std::string commandLine = "\"" + exe + "\" \"" + path + "\" " + std::to_string(kRoll) +
                                  " " + tag + " " + goName + " " + readyName + " " + stopName;
        STARTUPINFOA startup = {};
        startup.cb = sizeof startup;
        PROCESS_INFORMATION process = {};
        ASSERT_TRUE(CreateProcessA(exe.c_str(), &commandLine[0], nullptr, nullptr, FALSE, 0,
                                   nullptr, nullptr, &startup, &process))
            << exe;
        writers.push_back(process);
    }
    SetEvent(go);
    EXPECT_EQ(WaitForMultipleObjects(2, ready.data(), TRUE, 60000), WAIT_OBJECT_0);
    SetEvent(stop);
    std::map<std::string, int> written;
    for (size_t i = 0; i < writers.size(); ++i) {
        EXPECT_EQ(WaitForSingleObject(writers[i].hProcess, 60000), WAIT_OBJECT_0);
        DWORD lines = 0;
        GetExitCodeProcess(writers[i].hProcess, &lines);
        EXPECT_GE(lines, 2000u) << tags[i];
        written[tags[i]] = static_cast<int>(lines);
        CloseHandle(writers[i].hThread);
        CloseHandle(writers[i].hProcess);
        CloseHandle(ready[i]);
    }
    CloseHandle(go);
    CloseHandle(stop);

    EXPECT_LE(FileSize(path), kRoll);
    EXPECT_LE(FileSize(old), kRoll);
    ExpectWholeLines(path);
    ExpectWholeLines(old);
    // Of each writer, the two files hold its newest lines, in order, with none missing
    // between its oldest kept one and its last.
    const std::regex whole(R"(writer ([ab]) line (\d+) x{60})");
    std::map<std::string, std::vector<int>> numbers;
    for (const std::string& message : KeptMessages(path)) {
        // On a busy machine a writer may wait in vain for the other's turn to end (50 ms),
        // and says so; its lines still go out whole.
        if (IsLockLine(message))
            continue;
        std::smatch parts;
        ASSERT_TRUE(std::regex_match(message, parts, whole)) << message;
        numbers[parts[1].str()].push_back(std::stoi(parts[2].str()));
    }
    for (const char* tag : tags) {
        const std::vector<int>& kept = numbers[tag];
        ASSERT_FALSE(kept.empty()) << "no line of writer " << tag << " kept";
        EXPECT_EQ(kept.back(), written[tag] - 1) << tag;
        for (size_t i = 1; i < kept.size(); ++i)
            EXPECT_EQ(kept[i], kept[i - 1] + 1) << "writer " << tag << " after line " << kept[i - 1];
    }
}

// Run by the sandbox as a standard user (VT_SANDBOX_USER=standard): the program's folder
// is not theirs, and of its files they may write only the logs that the package makes.
TEST(LogStandardUser, RollsOverWithTheRightToWriteTheTwoFilesOnly)
{
    const char* folder = getenv("VT_SANDBOX_PROGRAM_DIR");
    if (!folder)
        GTEST_SKIP() << "runs in the sandbox as a standard user (VT_SANDBOX_USER=standard)";
    const std::string dir = vttest::WinePath(folder) + "\\";
    const std::string path = dir + "VTBridge.log";
    const std::string old = path + ".1";
    // The world of a standard user in Program Files: no new file, no rename.
    HANDLE probe = CreateFileA((dir + "probe.txt").c_str(), GENERIC_WRITE, 0, nullptr,
                               CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_EQ(probe, INVALID_HANDLE_VALUE) << "the folder lets us add files";
    ASSERT_FALSE(MoveFileExA(path.c_str(), (dir + "moved.log").c_str(), 0))
        << "the folder lets us rename files";

    InitPaths();
    snprintf(g_LogPath, sizeof g_LogPath, "%s", path.c_str());
    const ScopedRollBytes small(1000);
    WriteNumberedLines(40);

    EXPECT_LE(FileSize(path), 1000u);
    EXPECT_GT(FileSize(old), 900u) << "the old copy holds the full log of the last roll-over";
    EXPECT_LE(FileSize(old), 1000u);
    ExpectWholeLines(path);
    ExpectWholeLines(old);
    ExpectTheNewestLinesKept(path, 40);
    const size_t kept = KeptMessages(path).size();
    EXPECT_GE(kept, 12u) << "more than the log alone holds: the old copy was written";
}

namespace {

// Another program that takes the log's lock and keeps it (log_writer --hold), as a
// program of any signed-in user may.
class LockHolder {
public:
    explicit LockHolder(bool abandon = false)
    {
        const std::string id = std::to_string(GetCurrentProcessId()) + "." +
                               std::to_string(GetTickCount());
        const std::string readyName = "VtLogHolder.Ready." + id;
        const std::string stopName = "VtLogHolder.Stop." + id;
        m_Ready = CreateEventA(nullptr, TRUE, FALSE, readyName.c_str());
        m_Stop = CreateEventA(nullptr, TRUE, FALSE, stopName.c_str());
        const std::string exe = vttest::WinePath(std::string(VT_TESTS_DIR) + "/log_writer.exe");
        std::string commandLine = "\"" + exe + "\" --hold Global\\VantrelBridge.Log " +
                                  readyName + " " + stopName + (abandon ? " abandon" : "");
        STARTUPINFOA startup = {};
        startup.cb = sizeof startup;
        if (m_Ready && m_Stop &&
            CreateProcessA(exe.c_str(), &commandLine[0], nullptr, nullptr, FALSE, 0, nullptr,
                           nullptr, &startup, &m_Process)) {
            HANDLE either[] = {m_Ready, m_Process.hProcess};
            m_Holding = WaitForMultipleObjects(2, either, FALSE, 30000) == WAIT_OBJECT_0;
        }
    }
    ~LockHolder() { LetGo(); }
    bool Holding() const { return m_Holding; }
    // Lets go (or, for an abandoning holder, ends without letting go) and waits for the
    // holder to end.
    void LetGo()
    {
        if (!m_Process.hProcess)
            return;
        SetEvent(m_Stop);
        WaitForSingleObject(m_Process.hProcess, 30000);
        CloseHandle(m_Process.hThread);
        CloseHandle(m_Process.hProcess);
        m_Process = {};
        m_Holding = false;
    }

private:
    HANDLE m_Ready = nullptr;
    HANDLE m_Stop = nullptr;
    PROCESS_INFORMATION m_Process = {};
    bool m_Holding = false;
};

// What the longest of a set of log calls took, in ms.
struct CallTimes {
    std::atomic<DWORD> longest{0};
    void Add(DWORD took)
    {
        DWORD seen = longest.load();
        while (took > seen && !longest.compare_exchange_weak(seen, took)) {
        }
    }
};

}  // namespace

// Another program takes the log's lock and keeps it. No log call waits for it more than a
// few tens of milliseconds; every line is still appended whole and in its thread's order;
// the log does not roll over until a later line takes the lock again (twice the size at
// most meanwhile); and two lines say what happened.
TEST(LogHeldByAnotherProgram, NoLineWaitsForItAndTheRollOverWaitsForTheLock)
{
    const std::string path = UseFreshLog("log-held.log");
    const std::string old = FreshOldCopy(path);
    const ScopedRollBytes small(3000);
    LogAlways("before");
    LockHolder holder;
    ASSERT_TRUE(holder.Holding()) << "the holder could not take the log's lock";
    constexpr int kThreads = 4;
    constexpr int kLines = 8;
    CallTimes times;
    const DWORD started = GetTickCount();
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([t, &times] {
            for (int i = 0; i < kLines; ++i) {
                const DWORD start = GetTickCount();
                LogAlways("thread %d line %d %s", t, i, std::string(60, 'a' + t).c_str());
                times.Add(GetTickCount() - start);
            }
        });
    for (std::thread& thread : threads)
        thread.join();
    const DWORD took = GetTickCount() - started;
    printf("%d lines while the lock was held: %lu ms in all, the longest call %lu ms\n",
           kThreads * kLines, static_cast<unsigned long>(took),
           static_cast<unsigned long>(times.longest.load()));
    EXPECT_LT(times.longest.load(), 200u) << "a log call waited for the other program";
    // About 32 lines of 100 bytes: past the limit, yet no roll-over without the lock.
    EXPECT_EQ(FileSize(old), 0u) << "rolled over without the lock";
    EXPECT_GT(FileSize(path), 3000u);
    EXPECT_LE(FileSize(path), 6000u);
    ExpectWholeLines(path);
    std::vector<std::string> held = LogMessages();
    ASSERT_GE(held.size(), 2u);
    EXPECT_EQ(held[0], "before");
    EXPECT_TRUE(IsLockLine(held[1])) << held[1];

    holder.LetGo();
    LogAlways("after");
    // The first line with the lock says so and rolls the log over.
    EXPECT_GT(FileSize(old), 3000u) << "the lock's first line did not roll the log over";
    const std::vector<std::string> current = LogMessages();
    ASSERT_EQ(current.size(), 2u);
    EXPECT_TRUE(IsLockLine(current[0])) << current[0];
    EXPECT_EQ(current[1], "after");
    ExpectWholeLines(old);
    // Every thread's lines, whole and in order.
    const std::regex whole(R"(thread ([0-3]) line (\d+) ([a-d])\3{59})");
    std::map<int, std::vector<int>> numbers;
    for (const std::string& message : MessagesOf(old)) {
        if (message == "before" || IsLockLine(message))
            continue;
        std::smatch parts;
        ASSERT_TRUE(std::regex_match(message, parts, whole)) << message;
        EXPECT_EQ(parts[3].str()[0], 'a' + (parts[1].str()[0] - '0')) << message;
        numbers[std::stoi(parts[1].str())].push_back(std::stoi(parts[2].str()));
    }
    for (int t = 0; t < kThreads; ++t) {
        std::vector<int> wanted;
        for (int i = 0; i < kLines; ++i)
            wanted.push_back(i);
        EXPECT_EQ(numbers[t], wanted) << "thread " << t;
    }
}

// A lock held for good does not let the log grow for good: without the lock it rolls over
// at twice its size.
TEST(LogHeldByAnotherProgram, WithoutTheLockTheLogStillRollsOverAtTwiceItsSize)
{
    const std::string path = UseFreshLog("log-held-bound.log");
    const std::string old = FreshOldCopy(path);
    const ScopedRollBytes small(1000);
    LockHolder holder;
    ASSERT_TRUE(holder.Holding());
    WriteNumberedLines(60);
    EXPECT_LE(FileSize(path), 2000u);
    EXPECT_GT(FileSize(old), 1000u);
    EXPECT_LE(FileSize(old), 2000u);
    ExpectWholeLines(path);
    ExpectWholeLines(old);
}

// A holder that ends without letting go leaves the lock abandoned: the next line takes it
// at once.
TEST(LogHeldByAnotherProgram, AnAbandonedLockIsTakenAtOnce)
{
    UseFreshLog("log-abandoned.log");
    LockHolder holder(true);
    ASSERT_TRUE(holder.Holding());
    holder.LetGo();
    const DWORD start = GetTickCount();
    LogAlways("first");
    LogAlways("second");
    EXPECT_LT(GetTickCount() - start, 100u);
    EXPECT_THAT(LogMessages(), ElementsAre("first", "second"));
}

// Another program makes the log huge (it may write the log's contents): the next line's
// roll-over does not copy it all, and the next line is written at once.
TEST(LogWriter, ALogAnotherProgramMadeHugeIsEmptiedWithoutACopy)
{
    const std::string path = UseFreshLog("log-huge.log");
    const std::string old = FreshOldCopy(path);
    LogAlways("before");
    HANDLE other = CreateFileA(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                               nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(other, INVALID_HANDLE_VALUE);
    LARGE_INTEGER size;
    size.QuadPart = 1024ll * 1024 * 1024;
    ASSERT_TRUE(SetFilePointerEx(other, size, nullptr, FILE_BEGIN));
    ASSERT_TRUE(SetEndOfFile(other));
    CloseHandle(other);
    const DWORD start = GetTickCount();
    LogAlways("after");
    const DWORD took = GetTickCount() - start;
    printf("the line after a 1 GiB log: %lu ms\n", static_cast<unsigned long>(took));
    EXPECT_LT(took, 500u);
    EXPECT_LT(FileSize(old), 1024u * 1024);
    const std::vector<std::string> messages = LogMessages();
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_EQ(messages[0].compare(0, 9, "LG::Roll:"), 0) << messages[0];
    EXPECT_EQ(messages[1], "after");
}
