// The channels against the stand-in's strict mode: a device library that wakes nothing at
// CeRapiUninit (or never comes back from it), fails a write late, after its caller gave
// up, and keeps every stream that is not released.
#include "device/ActiveSyncStream.h"
#include "device/RapiHolds.h"

#include "DeviceTest.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string.h>

#include <tlhelp32.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

using namespace vttest;
using ::testing::Contains;
using ::testing::Each;

namespace {

// Thread start-up and the tick's steps under Wine, on top of a bound.
constexpr DWORD kSlackMs = 150;

void BreakDeviceStreams() { CRapiDll::CeRapiUninit(); }

class StrictTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        UseFreshLog(TestName() + ".log");
        UseRapiFrom(VT_STANDIN_DIR);
        char dir[MAX_PATH];
        GetCurrentDirectoryA(MAX_PATH, dir);
        m_Record = std::string(dir) + "\\" + TestName() + ".record.txt";
        m_Control = std::string(dir) + "\\" + TestName() + ".control";
        DeleteFileA(m_Record.c_str());
        // Read by the library when it is loaded, which the first Start does.
        Switch("VT_RAPI_STRICT", "1");
        Switch("VT_RAPI_RECORD", m_Record.c_str());
        m_Profile.m_ConnectTimeout = 10;
        m_Ui.m_pProfile = &m_Profile;
        m_Screen.m_pProfile = &m_Profile;
    }
    void TearDown() override
    {
        m_Ui.Close();
        m_Screen.Close();
        CRapiHolds::ReleaseHoldFromLoad();
        for (const std::string& name : m_Switched)
            SetEnvironmentVariableA(name.c_str(), nullptr);
        DeleteFileA(m_Control.c_str());
        UseRapiFrom(nullptr);
    }

    void Switch(const char* name, const char* value)
    {
        SetEnvironmentVariableA(name, value);
        m_Switched.push_back(name);
    }
    void Control(const std::string& options) { ASSERT_TRUE(WriteControlFile(m_Control, options)); }
    // The library's lines at each of its frees.
    std::vector<std::string> Records() const
    {
        std::vector<std::string> lines;
        std::string text = ReadFile(m_Record);
        for (size_t at = 0, end; (end = text.find('\n', at)) != std::string::npos; at = end + 1)
            if (text.compare(at, 14, "RAPI: session ") != 0)  // the loads' lines are not frees
                lines.push_back(text.substr(at, end - at));
        return lines;
    }
    // Closes the channels as the relay's Stop does, on a thread with a limit of its own,
    // so that a close that never returns fails the test rather than hangs it. How long it
    // took, or INFINITE.
    DWORD CloseAsStopDoes(std::vector<CActiveSyncStream*> channels)
    {
        // On the heap: a closer that never returns is left to the end of the process.
        auto* took = new std::atomic<DWORD>(INFINITE);
        std::thread closer([channels, took] {
            const DWORD start = GetTickCount();
            CActiveSyncStream::CloseTogether(channels.data(), static_cast<int>(channels.size()),
                                             &BreakDeviceStreams);
            *took = GetTickCount() - start;
        });
        if (!WaitFor([&] { return *took != INFINITE; }, 10000)) {
            closer.detach();
            return INFINITE;
        }
        closer.join();
        const DWORD result = *took;
        delete took;
        return result;
    }

    ScopedLogging m_Tracing{1};
    Emulator m_Handheld;
    CConnectionProfile m_Profile;
    CActiveSyncStream m_Ui;
    CActiveSyncStream m_Screen;
    std::string m_Record;
    std::string m_Control;
    std::vector<std::string> m_Switched;
};

}  // namespace

// A handheld stopped reading: the relay's UI write and then the close byte sit in the
// stream, the close gives up on them, and they fail only once the next viewer has its
// own stream. That stream must go on untouched.
TEST_F(StrictTest, ALateWriteFailureLeavesTheNextVisitsStreamAlone)
{
    // Far later than any close waits for a writer.
    Switch("VT_RAPI_LATE_WRITE_MS", "4000");
    ASSERT_TRUE(m_Handheld.Start("--control \"" + m_Control + "\""));
    Control("--stop-reading ui");
    ASSERT_TRUE(m_Ui.Start(false));
    ASSERT_TRUE(m_Handheld.WaitFor("UI NOT READING", 5000));
    // More than every buffer on the way holds.
    const std::string typed(32 << 20, 'k');
    std::atomic<int> written{-1};
    std::thread writer([&] { written = m_Ui.WriteBytes(typed.data(), static_cast<int>(typed.size())); });
    ASSERT_TRUE(WaitFor([&] { return m_Ui.m_nBusy > 0; }, 5000));

    Control("");  // the next session reads again
    const DWORD took = CloseAsStopDoes({&m_Ui});
    EXPECT_LE(took, VT_CLOSE_BOUND_MS + kSlackMs);
    EXPECT_EQ(written, -1) << "the write was meant to be still inside";

    // The next visit.
    ASSERT_TRUE(m_Ui.Start(false)) << ReadLog();
    IRAPIStream* const next = m_Ui.m_pStream;
    writer.join();
    EXPECT_EQ(written, VT_STREAM_FAILED);
    EXPECT_THAT(LogMessages(),
                Contains("VT::WriteBytes:The stream was closed meanwhile, the channel is left alone"));

    EXPECT_TRUE(m_Ui.m_bActive);
    EXPECT_EQ(m_Ui.m_pStream, next);
    ASSERT_EQ(m_Ui.WriteBytes("ok", 2), VT_STREAM_OK);
    char echo[2] = {};
    ASSERT_EQ(m_Ui.ReadBytes(echo, 2), VT_STREAM_OK);
    EXPECT_EQ(std::string(echo, 2), "ok");
    // The close byte's writer, stuck behind the write, fails as late, on its own thread.
    EXPECT_TRUE(WaitFor([&] { return m_Ui.m_nBusy == 0; }, 10000));
    EXPECT_EQ(m_Handheld.Count("UI RECV 1 00"), 0) << "a close byte went into the next stream";
    EXPECT_TRUE(m_Ui.m_bActive);
}

// Visit after visit, with a reader blocked in each UI stream when it closes (which a
// library that wakes nothing leaves there until the handheld ends the stream): every
// stream is released, the blocked one by the reader on its way out.
TEST_F(StrictTest, EveryStreamIsReleasedVisitAfterVisit)
{
    ASSERT_TRUE(m_Handheld.Start("--no-echo"));
    constexpr int kVisits = 3;
    for (int visit = 0; visit < kVisits; ++visit) {
        SCOPED_TRACE(visit);
        ASSERT_TRUE(m_Ui.Start(false)) << ReadLog();
        ASSERT_TRUE(m_Screen.Start(true)) << ReadLog();
        std::atomic<int> read{-1};
        std::thread reader([&] {
            char c;
            read = m_Ui.ReadBytes(&c, 1);
        });
        ASSERT_TRUE(WaitFor([&] { return m_Ui.m_nBusy > 0; }, 5000));
        EXPECT_LE(CloseAsStopDoes({&m_Ui, &m_Screen}), VT_CLOSE_BOUND_MS + kSlackMs);
        reader.join();
        EXPECT_EQ(read, VT_STREAM_FAILED);
        // Each visit frees the library, which then counts what was not released.
        ASSERT_TRUE(WaitFor([] { return !RapiMapped(); }, 5000)) << "the library stays loaded";
    }
    EXPECT_EQ(Records().size(), static_cast<size_t>(kVisits)) << ReadFile(m_Record);
    EXPECT_THAT(Records(), Each(std::string("RAPI: 0 streams not released")));
}

namespace {

// One kind of library that does not cooperate at its CeRapiUninit.
struct Uncooperative {
    const char* name;
    const char* value;
};
const Uncooperative kWakesNothing = {"VT_RAPI_UNINIT_WAKE_MS", "never"};
const Uncooperative kNeverReturns = {"VT_RAPI_UNINIT_RETURN_MS", "never"};

class StrictStopTest : public StrictTest {
protected:
    // The relay's Stop with both channels open and a handheld that has stopped taking
    // UI bytes: a reader blocked in the UI stream, and a write stuck in it. Closing
    // returns within its bound.
    void CloseIsBounded(const Uncooperative& library)
    {
        Switch(library.name, library.value);
        ASSERT_TRUE(m_Handheld.Start("--stop-reading ui"));
        CRapiHolds::HoldFromLoad();
        ASSERT_TRUE(m_Ui.Start(false));
        ASSERT_TRUE(m_Screen.Start(true));
        std::thread reader([&] {
            char c;
            m_Ui.ReadBytes(&c, 1);
        });
        const std::string typed(32 << 20, 'k');  // more than every buffer on the way holds
        std::thread writer([&] { m_Ui.WriteBytes(typed.data(), static_cast<int>(typed.size())); });
        ASSERT_TRUE(WaitFor([&] { return m_Ui.m_nBusy == 2; }, 5000));
        EXPECT_LE(CloseAsStopDoes({&m_Ui, &m_Screen}), VT_CLOSE_BOUND_MS + kSlackMs);
        EXPECT_FALSE(m_Ui.m_bActive);
        EXPECT_FALSE(m_Screen.m_bActive);
        EXPECT_EQ(CRapiDll::GetLoadCount(), 0);
        // The handheld ends the stream with its session; the write fails late.
        reader.join();
        writer.join();
    }

    // The relay's Stop while a set-up waits for a handheld that never answers: CancelLoad
    // returns at once and so does the Load, with its line; the next visit loads again.
    void CancelIsBounded(const Uncooperative& library)
    {
        Switch(library.name, library.value);
        ASSERT_TRUE(m_Handheld.Start("--never-ready"));
        CRapiHolds::HoldFromLoad();
        std::atomic<DWORD> returnedAt{0};
        std::atomic<bool> loaded{true};
        std::thread loader([&] {
            loaded = m_Ui.Start(false);
            returnedAt = GetTickCount();
        });
        ASSERT_TRUE(m_Handheld.WaitFor("CONTROL HELLO", 5000));
        const DWORD start = GetTickCount();
        CRapiHolds::CancelLoad();
        EXPECT_LE(GetTickCount() - start, 50u);
        const bool returned = WaitFor([&] { return returnedAt != 0; }, 5000);
        if (!returned)
            CRapiDll::CeRapiUninit();  // a library that wakes its Load after all
        loader.join();
        ASSERT_TRUE(returned) << "the Load waited for the handheld";
        EXPECT_LE(returnedAt - start, VT_CLOSE_BOUND_MS);
        EXPECT_FALSE(loaded);
        EXPECT_THAT(LogMessages(), Contains("RD::Load:RAPIInit cancelled"));
        // Until the visit is over, every Load of it is turned away at once.
        CRapiDll other;
        EXPECT_FALSE(other.Load(5000));
        EXPECT_EQ(CountOf(LogMessages(), "RD::Load:RAPIInit cancelled"), 2);
        CRapiHolds::ReleaseHoldFromLoad();
    }
};

}  // namespace

TEST_F(StrictStopTest, CloseIsBoundedWhenUninitWakesNothing)
{
    CloseIsBounded(kWakesNothing);
    // The handheld ended the streams with its session; the next visit is served.
    CRapiHolds::ReleaseHoldFromLoad();
    EXPECT_TRUE(m_Ui.Start(false)) << ReadLog();
}

// An uninit that never comes back keeps its thread in the library: the library stays,
// and a Load meanwhile fails, after a short wait, with its line.
TEST_F(StrictStopTest, CloseIsBoundedWhenUninitNeverReturnsAndTheNextLoadIsTurnedAway)
{
    CloseIsBounded(kNeverReturns);
    CRapiHolds::ReleaseHoldFromLoad();
    EXPECT_TRUE(RapiMapped()) << "freed under a thread inside CeRapiUninit";
    const DWORD start = GetTickCount();
    EXPECT_FALSE(m_Ui.Start(false));
    EXPECT_LE(GetTickCount() - start, VT_RAPI_LOAD_UNINIT_WAIT_MS + kSlackMs);
    EXPECT_THAT(LogMessages(),
                Contains("RD::Load:An earlier CeRapiUninit has not returned, not loading"));
    EXPECT_TRUE(RapiMapped());
}

TEST_F(StrictStopTest, CancelLoadIsBoundedWhenUninitWakesNothing)
{
    CancelIsBounded(kWakesNothing);
    EXPECT_TRUE(WaitFor([] { return !RapiMapped(); }, 5000));
    ASSERT_TRUE(m_Handheld.Start());
    EXPECT_TRUE(m_Ui.Start(false)) << "the cancel outlived its visit\n" << ReadLog();
}

TEST_F(StrictStopTest, CancelLoadIsBoundedWhenUninitNeverReturns)
{
    CancelIsBounded(kNeverReturns);
}

namespace {

// The threads of this process now, counted one by one as vtstat counts them.
int ThreadsOfThisProcess()
{
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
    if (snapshot == INVALID_HANDLE_VALUE)
        return -1;
    int count = 0;
    THREADENTRY32 thread = {};
    thread.dwSize = sizeof thread;
    for (BOOL more = Thread32First(snapshot, &thread); more; more = Thread32Next(snapshot, &thread))
        if (thread.th32OwnerProcessID == GetCurrentProcessId())
            ++count;
    CloseHandle(snapshot);
    return count;
}

}  // namespace

// Every Stop breaks the streams with a CeRapiUninit of its own. With a library that
// never comes back from one, twenty Stops (twenty Suspend and Start cycles with a thread
// stuck in the library) start one such call, not twenty: the others are not made, each
// with its line, and the thread count stays.
TEST_F(StrictTest, AnUninitThatNeverReturnsIsCalledOnceWhateverTheStops)
{
    Switch(kNeverReturns.name, kNeverReturns.value);
    ASSERT_TRUE(m_Handheld.Start());
    CRapiHolds::HoldFromLoad();
    ASSERT_TRUE(m_Ui.Start(false)) << ReadLog();
    EXPECT_EQ(CRapiDll::CeRapiUninit(), S_OK);
    // Left behind once it has been inside for longer than the wait, which its thread
    // began a moment after the caller's wait did.
    EXPECT_TRUE(WaitFor([] { const char* call = CRapiHolds::CallLeftBehind(); return call && strcmp(call, "CeRapiUninit") == 0; }, 5000));
    const int before = ThreadsOfThisProcess();
    ASSERT_GT(before, 0);
    for (int stop = 0; stop < 20; ++stop)
        EXPECT_EQ(CRapiDll::CeRapiUninit(), S_FALSE) << stop;
    // A moment for threads that were started to show.
    Sleep(300);
    EXPECT_LE(ThreadsOfThisProcess(), before) << "threads were added inside the library";
    EXPECT_EQ(CountOf(LogMessages(),
                      "RD::CeRapiUninit:An earlier CeRapiUninit has not returned, not calling it "
                      "again"),
              20);
    // The channel's own end adds none either.
    m_Ui.Close();
    Sleep(300);
    EXPECT_LE(ThreadsOfThisProcess(), before);
    EXPECT_TRUE(RapiMapped()) << "freed under a thread inside CeRapiUninit";
}

namespace {

constexpr size_t kCanaryBytes = 64 * 1024;
constexpr unsigned char kCanary = 0xA5;

// Fills the stack below the caller's frame with the canary, where a function that has just
// returned had its locals, and keeps it so until done is set; then says whether it stayed.
__attribute__((noinline)) bool CanaryStays(const std::atomic<bool>& done)
{
    volatile unsigned char area[kCanaryBytes];
    for (size_t i = 0; i < kCanaryBytes; ++i)
        area[i] = kCanary;
    while (!done)
        Sleep(10);
    for (size_t i = 0; i < kCanaryBytes; ++i)
        if (area[i] != kCanary)
            return false;
    return true;
}

}  // namespace

// A Load cancelled while it waits for the handheld returns at once; the library's
// CeRapiUninit, on a thread of its own, then tells the pending initialisation that it has
// ended, writing into the Load's record and signalling its event. The record must still
// be there: the stack where a Load kept it is the next function's by then.
TEST_F(StrictTest, ACancelledLoadsRecordOutlivesTheLibrarysLastWriteIntoIt)
{
    Switch("VT_RAPI_STRICT", "0");  // the stand-in as it is: its uninit writes the record
    ASSERT_TRUE(m_Handheld.Start("--never-ready"));
    CRapiHolds::HoldFromLoad();
    std::atomic<bool> returned{false}, done{false}, stayed{false};
    std::thread loader([&] {
        m_Ui.Start(false);
        returned = true;
        stayed = CanaryStays(done);
    });
    ASSERT_TRUE(m_Handheld.WaitFor("CONTROL HELLO", 5000));
    CRapiHolds::CancelLoad();
    ASSERT_TRUE(WaitFor([&] { return returned.load(); }, 5000));
    // The uninit has returned once the library is gone.
    CRapiHolds::ReleaseHoldFromLoad();
    EXPECT_TRUE(WaitFor([] { return !RapiMapped() && !CRapiHolds::CallInProgress(); }, 5000));
    done = true;
    loader.join();
    EXPECT_TRUE(stayed) << "the library wrote into the stack of a Load that had returned";
}
