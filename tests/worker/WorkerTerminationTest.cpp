// A relay thread that does not end within its stop time-out is terminated wherever it
// is. What it held must not be held for ever: the log's lock is the one every thread
// takes, so a writer ended inside a log call must leave logging working for the rest.
#include "relay/WorkerThread.h"

#include "TestLog.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <windows.h>

using namespace vttest;

namespace {

HANDLE g_Inside = nullptr;  // set by the hook: a writer holds the log's lock
HANDLE g_Never = nullptr;   // never set: the writer stays in its log call

void StopInsideTheLog()
{
    SetEvent(g_Inside);
    WaitForSingleObject(g_Never, INFINITE);
}

class LoggingWorker : public CWorkerThread {
public:
    DWORD DoWork() override
    {
        LogAlways("the line of a thread that will be terminated");
        return 5;
    }
};

DWORD WINAPI LogOnce(void* text)
{
    LogAlways("%s", static_cast<const char*>(text));
    return 0;
}

// Logs on a thread of its own, so that a log call that never returns fails the test
// instead of hanging it.
bool LogsWithin(const char* text, DWORD limitMs)
{
    HANDLE thread = CreateThread(nullptr, 0, LogOnce, const_cast<char*>(text), 0, nullptr);
    if (!thread)
        return false;
    const bool done = WaitForSingleObject(thread, limitMs) == WAIT_OBJECT_0;
    if (!done)
        TerminateThread(thread, 0);  // it waits on the lock; nothing of ours is held
    CloseHandle(thread);
    return done;
}

}  // namespace

TEST(WorkerTermination, AThreadEndedInsideALogCallLeavesLoggingWorking)
{
    UseFreshLog("after-termination.log");
    g_Inside = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    g_Never = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    SetLogLockedHook(StopInsideTheLog);

    LoggingWorker worker;
    ASSERT_TRUE(worker.Start());
    HANDLE thread = nullptr;
    DuplicateHandle(GetCurrentProcess(), worker.m_Thread.GetHandle(), GetCurrentProcess(),
                    &thread, 0, FALSE, DUPLICATE_SAME_ACCESS);
    ASSERT_EQ(WaitForSingleObject(g_Inside, 10000), WAIT_OBJECT_0)
        << "the worker never got into its log call";
    SetLogLockedHook(nullptr);
    // Its stop time-out passes: Stop terminates it with the log's lock held.
    EXPECT_TRUE(worker.Stop(100));
    ASSERT_EQ(WaitForSingleObject(thread, 5000), WAIT_OBJECT_0);
    DWORD code = 12345;
    GetExitCodeThread(thread, &code);
    EXPECT_EQ(code, 0u) << "terminated, not ended by itself";
    CloseHandle(thread);

    EXPECT_TRUE(LogsWithin("another thread logs after the termination", 10000))
        << "a log call waits for the lock of the terminated thread";
    EXPECT_TRUE(LogsWithin("and one more", 10000));
    // The terminated thread's line never got out; the later lines are whole.
    EXPECT_THAT(LogMessages(), ::testing::ElementsAre("another thread logs after the termination",
                                                      "and one more"));
    CloseHandle(g_Inside);
    CloseHandle(g_Never);
}
