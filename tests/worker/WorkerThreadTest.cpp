/*
 * Checks how CWorkerThread starts, stops and restarts its thread, and whether Stop let the thread
 * end by itself or terminated it. A TestWorker's mode picks how DoWork ends, and the tests expect
 * its return value as the thread's exit code: 42 or 7 for a normal end, 0 for a termination. Stop
 * leaves the worker without a thread handle, so a test that looks at the thread afterwards takes a
 * duplicate with Watch between Start and Stop. WaitRuns holds a test back until DoWork has begun,
 * where the outcome depends on that.
 */
#include "relay/WorkerThread.h"

#include "WineTest.h"

#include <gtest/gtest.h>

#include <windows.h>

namespace {

// What a test's DoWork does, and what it saw.
class TestWorker : public CWorkerThread {
public:
    enum Mode { ReturnAtOnce, UntilStopped, IgnoreStop };
    explicit TestWorker(Mode mode) : m_Mode(mode) {}
    DWORD DoWork() override
    {
        InterlockedIncrement(&m_Runs);
        m_RanOn = GetCurrentThreadId();
        switch (m_Mode) {
        case UntilStopped:
            // The 10 s limit is longer than the 5 s the tests give Stop, so a stop event that is
            // never set shows as a missing exit code 7 rather than a late normal end.
            WaitForSingleObject(m_StopEvent.GetHandle(), 10000);
            return 7;
        case IgnoreStop:
            Sleep(INFINITE);
            return 8;
        default:
            return 42;
        }
    }
    // Counts over the object's whole life: Stop and a new Start do not reset it, so a second run
    // takes it from 1 to 2.
    volatile LONG m_Runs = 0;
    volatile DWORD m_RanOn = 0;

private:
    Mode m_Mode;
};

// A handle of our own on the worker's current thread, which outlives Stop's.
HANDLE Watch(CWorkerThread& worker)
{
    // Stays null if the duplication fails. The caller closes the copy.
    HANDLE copy = nullptr;
    DuplicateHandle(GetCurrentProcess(), worker.m_Thread.GetHandle(), GetCurrentProcess(),
                    &copy, 0, FALSE, DUPLICATE_SAME_ACCESS);
    return copy;
}

DWORD ExitCode(HANDLE thread)
{
    // A start value that no mode returns and no termination gives, so a failed query cannot pass
    // for a real exit code.
    DWORD code = 12345;
    GetExitCodeThread(thread, &code);
    return code;
}

bool Ended(HANDLE thread) { return WaitForSingleObject(thread, 0) == WAIT_OBJECT_0; }

// Waits until the worker's DoWork has begun runs times.
bool WaitRuns(const TestWorker& worker, LONG runs)
{
    return vttest::WaitFor([&] { return worker.m_Runs >= runs; }, 10000);
}

}  // namespace

TEST(WorkerThread, StopOnANeverStartedObjectTouchesNothing)
{
    TestWorker worker(TestWorker::ReturnAtOnce);
    const DWORD start = GetTickCount();
    EXPECT_TRUE(worker.Stop(5000));
    EXPECT_LT(GetTickCount() - start, 100u);
    EXPECT_EQ(WaitForSingleObject(worker.m_StopEvent.GetHandle(), 0), static_cast<DWORD>(WAIT_TIMEOUT));
    EXPECT_EQ(worker.m_Thread.GetHandle(), nullptr);
    EXPECT_FALSE(worker.m_Started);
}

TEST(WorkerThread, StopOnAFinishedThreadTerminatesNothing)
{
    TestWorker worker(TestWorker::ReturnAtOnce);
    ASSERT_TRUE(worker.Start());
    HANDLE thread = Watch(worker);
    ASSERT_EQ(WaitForSingleObject(thread, 5000), WAIT_OBJECT_0);
    EXPECT_TRUE(worker.m_Started) << "stays set after DoWork returned";
    const HANDLE handle = worker.m_Thread.GetHandle();
    const unsigned id = worker.m_ThreadId;
    EXPECT_TRUE(worker.Start()) << "finished, not stopped: nothing new starts";
    // A second thread would be made by Start itself, under a new handle and id.
    EXPECT_EQ(worker.m_Thread.GetHandle(), handle);
    EXPECT_EQ(worker.m_ThreadId, id);
    EXPECT_EQ(worker.m_Runs, 1);

    EXPECT_TRUE(worker.Stop(5000));
    EXPECT_EQ(ExitCode(thread), 42u) << "ended by itself, not terminated";
    EXPECT_EQ(worker.m_Thread.GetHandle(), nullptr);
    EXPECT_FALSE(worker.m_Started);
    CloseHandle(thread);
}

TEST(WorkerThread, StopEndsAThreadThatWatchesTheStopEvent)
{
    TestWorker worker(TestWorker::UntilStopped);
    ASSERT_TRUE(worker.Start());
    HANDLE thread = Watch(worker);
    ASSERT_TRUE(WaitRuns(worker, 1));
    EXPECT_TRUE(worker.Stop(5000));
    EXPECT_EQ(ExitCode(thread), 7u) << "ended by itself, not terminated";
    CloseHandle(thread);
}

TEST(WorkerThread, StopTerminatesAStuckThreadAfterTheTimeOut)
{
    TestWorker worker(TestWorker::IgnoreStop);
    ASSERT_TRUE(worker.Start());
    HANDLE thread = Watch(worker);
    // Without this wait Stop could arrive before DoWork is stuck in its sleep, and the time-out
    // path would not be what is tested.
    ASSERT_TRUE(WaitRuns(worker, 1));
    const DWORD start = GetTickCount();
    EXPECT_TRUE(worker.Stop(200));
    const DWORD spent = GetTickCount() - start;
    // GetTickCount advances in steps of several milliseconds, so a full 200 ms wait can measure
    // slightly less.
    EXPECT_GE(spent, 190u);
    // The time-out given, not the thread's own length (it never ends by itself).
    EXPECT_LT(spent, 10000u);
    EXPECT_TRUE(Ended(thread));
    EXPECT_EQ(ExitCode(thread), 0u) << "terminated with exit code 0";
    EXPECT_FALSE(worker.m_Started);
    CloseHandle(thread);
}

TEST(WorkerThread, StopRightAfterStartStopsTheThreadEvenBeforeItRan)
{
    // Stop follows Start at once, mostly before the new thread has run its first
    // instruction; it must not leave that thread running unsupervised.
    for (int round = 0; round < 20; ++round) {
        TestWorker worker(TestWorker::UntilStopped);
        ASSERT_TRUE(worker.Start());
        HANDLE thread = Watch(worker);
        EXPECT_TRUE(worker.Stop(5000));
        // No exit code is checked, because the thread may be stopped before it reaches DoWork.
        EXPECT_TRUE(Ended(thread)) << round;
        EXPECT_EQ(worker.m_Thread.GetHandle(), nullptr);
        EXPECT_FALSE(worker.m_Started);
        CloseHandle(thread);
    }
}

TEST(WorkerThread, StartTwiceRunsOneThread)
{
    TestWorker worker(TestWorker::UntilStopped);
    ASSERT_TRUE(worker.Start());
    const unsigned id = worker.m_ThreadId;
    HANDLE handle = worker.m_Thread.GetHandle();
    EXPECT_TRUE(worker.Start()) << "even before the first thread ran";
    EXPECT_EQ(worker.m_ThreadId, id);
    EXPECT_EQ(worker.m_Thread.GetHandle(), handle);
    worker.Stop(5000);
    // At most 1, not exactly 1: nothing waited for DoWork to begin before Stop, so 0 is valid too,
    // while 2 would mean a second thread.
    EXPECT_LE(worker.m_Runs, 1);
}

TEST(WorkerThread, StartAfterStopRunsAFreshThread)
{
    TestWorker worker(TestWorker::UntilStopped);
    ASSERT_TRUE(worker.Start());
    HANDLE first = Watch(worker);
    ASSERT_TRUE(WaitRuns(worker, 1));
    worker.Stop(5000);
    ASSERT_TRUE(Ended(first));

    ASSERT_TRUE(worker.Start());
    HANDLE second = Watch(worker);
    ASSERT_NE(worker.m_Thread.GetHandle(), nullptr);
    EXPECT_TRUE(WaitRuns(worker, 2));
    EXPECT_EQ(worker.m_Runs, 2);
    EXPECT_FALSE(Ended(second)) << "the stop request of the first run ended the second";
    EXPECT_EQ(worker.m_RanOn, worker.m_ThreadId);
    worker.Stop(5000);
    EXPECT_EQ(ExitCode(second), 7u);
    CloseHandle(first);
    CloseHandle(second);
}
