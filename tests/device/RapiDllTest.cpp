#include "device/RapiDll.h"
#include "relay/WorkerThread.h"

#include "DeviceTest.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>
#include <vector>

using namespace vttest;

namespace {

const char kInitTrace[] = "RD::CeRapiInitEx:Calling CeRapiInitEx";
const char kUninitTrace[] = "RD::CeRapiUninit:Calling CeRapiUninit";

class RapiDllTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        UseFreshLog(TestName() + ".log");
        UseRapiFrom(VT_STANDIN_DIR);
    }
    void TearDown() override { UseRapiFrom(nullptr); }

    ScopedLogging m_Tracing{1};
    Emulator m_Handheld;
};

}  // namespace

TEST_F(RapiDllTest, TwoLoadersShareOneInitialisationAndTheLastUnloadEndsIt)
{
    ASSERT_TRUE(m_Handheld.Start());
    CRapiDll first, second, bystander;

    ASSERT_TRUE(first.Load(5000));
    ASSERT_TRUE(second.Load(5000));
    EXPECT_EQ(CRapiDll::GetLoadCount(), 2);
    EXPECT_EQ(CountOf(LogMessages(), kInitTrace), 1);
    EXPECT_EQ(m_Handheld.Count("CONTROL HELLO"), 1);

    // An object without a load gives nothing back, even while others hold loads.
    bystander.Unload();
    EXPECT_EQ(CRapiDll::GetLoadCount(), 2);

    first.Unload();
    first.Unload();  // it held one load only
    EXPECT_EQ(CRapiDll::GetLoadCount(), 1);
    EXPECT_EQ(second.GetLoads(), 1);
    EXPECT_TRUE(RapiMapped());
    EXPECT_EQ(CountOf(LogMessages(), kUninitTrace), 0);

    second.Unload();
    EXPECT_EQ(CRapiDll::GetLoadCount(), 0);
    EXPECT_FALSE(RapiMapped());
    EXPECT_EQ(CountOf(LogMessages(), kUninitTrace), 1);
    EXPECT_TRUE(m_Handheld.WaitFor("CONTROL END", 3000));

    // A new cycle loads the library and initialises RAPI afresh.
    ASSERT_TRUE(first.Load(5000));
    EXPECT_EQ(CountOf(LogMessages(), kInitTrace), 2);
    EXPECT_TRUE(m_Handheld.WaitFor("CONTROL HELLO", 3000, 2));
}

TEST_F(RapiDllTest, AbsentLibraryReportsModuleNotFound)
{
    UseRapiFrom(nullptr);
    CRapiDll loader;
    EXPECT_FALSE(loader.Load(1000));
    EXPECT_THAT(LogMessages(), ::testing::Contains("RD::Load:Error loading RAPI.dll Ret=7e"));
    EXPECT_EQ(CRapiDll::GetLoadCount(), 0);
    EXPECT_EQ(loader.GetLoads(), 0);
}

TEST_F(RapiDllTest, LibraryWithoutInitEntryIsFreedAndLoadedAgainNextTime)
{
    UseRapiFrom(VT_TOOLS_DIR "/rapi-broken");
    CRapiDll loader;
    for (int round = 0; round < 2; ++round) {
        EXPECT_FALSE(loader.Load(1000));
        EXPECT_FALSE(RapiMapped());
    }
    EXPECT_EQ(CountOf(LogMessages(), "RD::Load:Error getting CeRapiInitEx function pointer"), 2);
    EXPECT_EQ(CountOf(LogMessages(), kInitTrace), 0);
    EXPECT_EQ(CRapiDll::GetLoadCount(), 0);
}

// Every way the handheld can fail to come up: RAPI is ended again, the library freed,
// nothing counted, and the wait lasts as long as it was told to.
TEST_F(RapiDllTest, InitialisationThatDoesNotCompleteLeavesNothingLoaded)
{
    struct Case {
        const char* emulator;  // nullptr: nothing listens at all
        DWORD timeoutMs;
        const char* line;
        DWORD atLeastMs, atMostMs;
    } cases[] = {
        {"--never-ready", 600, "RD::Load:RAPIInit Timeout", 550, 3000},
        {"--never-ready", 0, "RD::Load:RAPIInit Timeout", 0, 500},
        {nullptr, 700, "RD::Load:RAPIInit Timeout", 650, 3000},
        {"--ready-hr 80004005", 5000, "RD::Load:RAPIInit incomplete", 0, 3000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.emulator ? c.emulator : "(no handheld)") + " " +
                     std::to_string(c.timeoutMs));
        UseFreshLog(TestName() + ".log");
        if (c.emulator)
            ASSERT_TRUE(m_Handheld.Start(c.emulator));
        else
            SetEnvironmentVariableA("VT_HANDHELD", "127.0.0.1:1");
        CRapiDll loader;
        const DWORD start = GetTickCount();
        EXPECT_FALSE(loader.Load(c.timeoutMs));
        const DWORD took = GetTickCount() - start;
        EXPECT_GE(took, c.atLeastMs);
        EXPECT_LE(took, c.atMostMs);
        EXPECT_THAT(LogMessages(), ::testing::ElementsAre(kInitTrace, kUninitTrace, c.line));
        EXPECT_FALSE(RapiMapped());
        EXPECT_EQ(CRapiDll::GetLoadCount(), 0);
        EXPECT_EQ(loader.GetLoads(), 0);
        m_Handheld.Stop();
    }
}

TEST_F(RapiDllTest, HandheldReadyAfterADelayIsWaitedFor)
{
    ASSERT_TRUE(m_Handheld.Start("--ready-delay 700"));
    CRapiDll loader;
    const DWORD start = GetTickCount();
    ASSERT_TRUE(loader.Load(10000));
    EXPECT_GE(GetTickCount() - start, 650u);
    EXPECT_EQ(loader.GetLoads(), 1);
}

TEST_F(RapiDllTest, ClassWideUninitLeavesTheCountsAlone)
{
    EXPECT_EQ(CRapiDll::CeRapiUninit(), E_FAIL);  // nothing loaded
    EXPECT_EQ(CRapiDll::GetLoadCount(), 0);

    ASSERT_TRUE(m_Handheld.Start());
    CRapiDll loader;
    ASSERT_TRUE(loader.Load(5000));
    EXPECT_EQ(CRapiDll::CeRapiUninit(), S_OK);
    EXPECT_TRUE(m_Handheld.WaitFor("CONTROL END", 3000));  // RAPI's connection is over
    EXPECT_EQ(CRapiDll::GetLoadCount(), 1);
    EXPECT_TRUE(RapiMapped());

    // The last Unload still ends RAPI (a second time) and frees the library. The trace
    // was logged by all three calls, the one that found nothing loaded included.
    loader.Unload();
    EXPECT_EQ(CountOf(LogMessages(), kUninitTrace), 3);
    EXPECT_FALSE(RapiMapped());
}

// The relay's Stop may end RAPI while a channel's Load still waits for the handheld: it
// must neither wait for that Load nor leave it waiting out its whole time-out.
TEST_F(RapiDllTest, UninitDuringAPendingLoadEndsTheWaitAtOnce)
{
    char strict[4] = "";
    if (GetEnvironmentVariableA("VT_RAPI_STRICT", strict, sizeof strict) == 1 && strict[0] == '1')
        GTEST_SKIP() << "a strict library does not wake the Load (CancelLoad does: StrictStopTest)";
    ASSERT_TRUE(m_Handheld.Start("--never-ready"));
    CRapiDll loader;
    bool loaded = true;
    DWORD took = 0;
    std::thread waiting([&] {
        const DWORD start = GetTickCount();
        loaded = loader.Load(20000);
        took = GetTickCount() - start;
    });
    ASSERT_TRUE(m_Handheld.WaitFor("CONTROL HELLO", 5000));

    CRapiDll other;
    const DWORD start = GetTickCount();
    other.Unload();
    CRapiDll::CeRapiUninit();
    EXPECT_LE(GetTickCount() - start, 1000u);
    waiting.join();
    EXPECT_FALSE(loaded);
    EXPECT_LE(took, 5000u);
    EXPECT_EQ(CRapiDll::GetLoadCount(), 0);
    EXPECT_FALSE(RapiMapped());
}

// Channels load and give back on several threads at once: every load is counted and
// given back once, and the library is freed exactly when the last one goes.
TEST_F(RapiDllTest, LoadsAndUnloadsFromManyThreadsBalance)
{
    ASSERT_TRUE(m_Handheld.Start());
    g_LogEnabled = 0;
    constexpr int kThreads = 6;
    constexpr int kRounds = 15;
    std::vector<std::thread> threads;
    std::atomic<int> failures{0};
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&] {
            CRapiDll loader;
            for (int round = 0; round < kRounds; ++round) {
                if (!loader.Load(5000))
                    ++failures;
                if (loader.GetLoads() != 1)
                    ++failures;
                loader.Unload();
                loader.Unload();
                if (loader.GetLoads() != 0)
                    ++failures;
            }
        });
    }
    for (std::thread& t : threads)
        t.join();
    EXPECT_EQ(failures, 0);
    EXPECT_EQ(CRapiDll::GetLoadCount(), 0);
    EXPECT_FALSE(RapiMapped());
    // Every initialisation was ended again: as many control connections ended as began.
    const int hellos = m_Handheld.Count("CONTROL HELLO");
    EXPECT_GE(hellos, 1);
    EXPECT_TRUE(m_Handheld.WaitFor("CONTROL END", 5000, hellos));
}

namespace {

// A relay thread that loads RAPI during a set-up, as the UI TCP thread does.
class LoadingWorker : public CWorkerThread {
public:
    DWORD DoWork() override
    {
        m_Loader.Load(60000);
        return 3;
    }
    CRapiDll m_Loader;
};

struct LoadOnThread {
    CRapiDll* loader;
    DWORD timeoutMs;
    bool loaded;
};

DWORD WINAPI LoadThread(void* parameter)
{
    LoadOnThread* job = static_cast<LoadOnThread*>(parameter);
    job->loaded = job->loader->Load(job->timeoutMs);
    return 0;
}

}  // namespace

// The UI TCP thread waits for the handheld inside Load; a Stop that runs out of time
// terminates it there. The next viewer's set-up must still be able to load RAPI, and
// what the ended Load had taken (the initialisation, the library) is given back.
TEST_F(RapiDllTest, ALoadEndedWithItsThreadLeavesTheNextLoadFree)
{
    ASSERT_TRUE(m_Handheld.Start("--never-ready"));
    LoadingWorker worker;
    ASSERT_TRUE(worker.Start());
    HANDLE thread = nullptr;
    DuplicateHandle(GetCurrentProcess(), worker.m_Thread.GetHandle(), GetCurrentProcess(),
                    &thread, 0, FALSE, DUPLICATE_SAME_ACCESS);
    ASSERT_TRUE(m_Handheld.WaitFor("CONTROL HELLO", 5000)) << "the worker's Load never began";
    EXPECT_TRUE(worker.Stop(100));
    ASSERT_EQ(WaitForSingleObject(thread, 5000), WAIT_OBJECT_0);
    DWORD code = 12345;
    GetExitCodeThread(thread, &code);
    CloseHandle(thread);
    ASSERT_EQ(code, 0u) << "the worker's Load was meant to be terminated, not to end";
    EXPECT_EQ(worker.m_Loader.GetLoads(), 0);

    // The handheld is docked now. A Load on another thread, with a limit of its own so
    // that one that never returns fails the test rather than hangs it.
    ASSERT_TRUE(m_Handheld.Start());
    CRapiDll next;
    LoadOnThread job = {&next, 5000, false};
    HANDLE loading = CreateThread(nullptr, 0, LoadThread, &job, 0, nullptr);
    ASSERT_NE(loading, nullptr);
    const bool returned = WaitForSingleObject(loading, 15000) == WAIT_OBJECT_0;
    if (!returned)
        TerminateThread(loading, 0);
    CloseHandle(loading);
    ASSERT_TRUE(returned) << "the next Load waits for the terminated one";
    EXPECT_TRUE(job.loaded) << ReadLog();
    EXPECT_EQ(CRapiDll::GetLoadCount(), 1);
    EXPECT_TRUE(LogContains("RD::Load:An earlier load ended with its thread, starting over"));

    next.Unload();
    EXPECT_EQ(CRapiDll::GetLoadCount(), 0);
    EXPECT_FALSE(RapiMapped()) << "the ended Load's hold on the library was never given back";
}

// A second channel that loads while the first still waits for the handheld waits for
// that Load, holding no lock meanwhile, and then only counts.
TEST_F(RapiDllTest, ASecondLoadDuringAPendingFirstOneOnlyCounts)
{
    ASSERT_TRUE(m_Handheld.Start("--ready-delay 700"));
    CRapiDll first, second;
    LoadOnThread job = {&first, 10000, false};
    HANDLE loading = CreateThread(nullptr, 0, LoadThread, &job, 0, nullptr);
    ASSERT_NE(loading, nullptr);
    ASSERT_TRUE(m_Handheld.WaitFor("CONTROL HELLO", 5000));
    // Meanwhile the other calls that take the loader's lock go through at once.
    const DWORD start = GetTickCount();
    EXPECT_EQ(CRapiDll::GetLoadCount(), 0);
    second.Unload();
    EXPECT_LT(GetTickCount() - start, 500u);
    EXPECT_TRUE(second.Load(10000));
    EXPECT_EQ(WaitForSingleObject(loading, 10000), WAIT_OBJECT_0);
    CloseHandle(loading);
    EXPECT_TRUE(job.loaded);
    EXPECT_EQ(CRapiDll::GetLoadCount(), 2);
    EXPECT_EQ(CountOf(LogMessages(), kInitTrace), 1) << "RAPI initialised once";
    EXPECT_EQ(m_Handheld.Count("CONTROL HELLO"), 1);
    first.Unload();
    second.Unload();
    EXPECT_FALSE(RapiMapped());
}
