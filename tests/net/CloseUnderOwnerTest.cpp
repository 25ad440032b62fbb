// The close-under-owner protocol alone, over handles that only count: the rules the
// socket connection relies on when the main thread closes it under a relay thread.
#include "net/CloseUnderOwner.h"

#include "TestLog.h"
#include "TestName.h"
#include "WineTest.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

using namespace vttest;

namespace {

// Counts the releases and remembers who did them and with how many owners inside.
class CountingHandles : public IOwnedHandles {
public:
    void ReleaseHandles() override
    {
        ++m_Releases;
        m_InsideAtRelease = m_Gate->GetCallsInside();
        m_ReleasedBy = GetCurrentThreadId();
    }
    void WakeOwner() override { m_Wake.Set(); }

    std::atomic<int> m_Releases{0};
    std::atomic<LONG> m_InsideAtRelease{-1};
    std::atomic<DWORD> m_ReleasedBy{0};
    CWinEvent m_Wake{WE_MANUAL_RESET};
    CCloseUnderOwner* m_Gate = nullptr;
};

class ScopedCloseWait {
public:
    explicit ScopedCloseWait(DWORD ms) { CCloseUnderOwner::SetCloseWait(ms); }
    ~ScopedCloseWait() { CCloseUnderOwner::SetCloseWait(SC_CLOSE_WAIT_MS); }
};

class CloseUnderOwner : public ::testing::Test {
protected:
    CloseUnderOwner() { m_Handles.m_Gate = &m_Gate; }
    void SetUp() override { UseFreshLog(TestName("-") + ".log"); }

    // An owner that goes in and waits for the wake, then for leave, before it comes out.
    void StartOwner()
    {
        m_Owner = std::thread([this] {
            m_OwnerId = GetCurrentThreadId();
            COwnerCall call(m_Gate);
            m_OwnerEntered = call.Entered();
            m_SawClosing = WaitForSingleObject(m_Handles.m_Wake.GetHandle(), 10000) ==
                               WAIT_OBJECT_0 && m_Gate.IsClosing();
            WaitForSingleObject(m_Leave.GetHandle(), 10000);
        });
        ASSERT_TRUE(WaitFor([this] { return m_Gate.GetCallsInside() > 0; }, 10000));
    }

    CountingHandles m_Handles;
    CCloseUnderOwner m_Gate{&m_Handles};
    std::thread m_Owner;
    std::atomic<DWORD> m_OwnerId{0};
    std::atomic<bool> m_OwnerEntered{false};
    std::atomic<bool> m_SawClosing{false};
    CWinEvent m_Leave{WE_MANUAL_RESET};
};

struct StuckContext {
    CCloseUnderOwner* gate;
    std::atomic<bool> inside{false};
};

// Goes in and never comes out, until it is terminated.
DWORD WINAPI StuckInside(void* p)
{
    StuckContext* c = static_cast<StuckContext*>(p);
    c->gate->Enter();
    c->inside = true;
    Sleep(INFINITE);
    return 0;
}

}  // namespace

TEST_F(CloseUnderOwner, WithNobodyInsideCloseReleasesAtOnceAndTheGateStaysOpen)
{
    EXPECT_TRUE(m_Gate.Close());
    EXPECT_EQ(m_Handles.m_Releases, 1);
    EXPECT_EQ(m_Handles.m_ReleasedBy, GetCurrentThreadId());
    EXPECT_FALSE(m_Gate.IsClosing());
    COwnerCall call(m_Gate);
    EXPECT_TRUE(call.Entered());
    EXPECT_EQ(m_Gate.GetCallsInside(), 1);
}

TEST_F(CloseUnderOwner, AnOwnerInsideIsWokenAndReleasesOnItsWayOutBeforeCloseReturns)
{
    StartOwner();
    std::thread leaveWhenWoken([this] {
        WaitForSingleObject(m_Handles.m_Wake.GetHandle(), 10000);
        EXPECT_EQ(m_Handles.m_Releases, 0) << "released under its owner";
        m_Leave.Set();
    });
    EXPECT_TRUE(m_Gate.Close());
    EXPECT_EQ(m_Handles.m_Releases, 1);
    EXPECT_EQ(m_Handles.m_InsideAtRelease, 0);
    EXPECT_EQ(m_Handles.m_ReleasedBy, m_OwnerId) << "the last one out owes the release";
    leaveWhenWoken.join();
    m_Owner.join();
    EXPECT_TRUE(m_OwnerEntered);
    EXPECT_TRUE(m_SawClosing);
    EXPECT_FALSE(m_Gate.IsClosing());
    EXPECT_FALSE(LogContains("release deferred")) << ReadLog();
}

// Close gives up after its wait; until the owner is out nothing is released, nobody new
// goes in and no new handles are installed; the owner's way out settles everything.
TEST_F(CloseUnderOwner, AnOwnerThatComesOutLateKeepsTheHandlesUntilItIsOut)
{
    const ScopedCloseWait shortWait(100);
    StartOwner();
    EXPECT_TRUE(m_Gate.Close());
    EXPECT_TRUE(LogContains("SC::Close:Socket still in use by another thread, release deferred"))
        << ReadLog();
    EXPECT_EQ(m_Handles.m_Releases, 0);
    EXPECT_TRUE(m_Gate.IsClosing());
    {
        COwnerCall another(m_Gate);
        EXPECT_FALSE(another.Entered());
    }
    bool took = false;
    EXPECT_FALSE(m_Gate.Replace([&] { took = true; }));
    EXPECT_FALSE(took);
    // A second Close meanwhile waits as the first did, and releases nothing either.
    EXPECT_TRUE(m_Gate.Close());
    EXPECT_EQ(m_Handles.m_Releases, 0);

    m_Leave.Set();
    m_Owner.join();
    EXPECT_EQ(m_Handles.m_Releases, 1);
    EXPECT_EQ(m_Handles.m_ReleasedBy, m_OwnerId);
    EXPECT_FALSE(m_Gate.IsClosing());
    EXPECT_TRUE(m_Gate.Replace([&] { took = true; }));
    EXPECT_TRUE(took);
    EXPECT_EQ(m_Handles.m_Releases, 2) << "Replace releases the old handles first";
}

// A thread ended inside its call never comes out: Close, before or after the end,
// releases for it, and the gate is free again.
TEST_F(CloseUnderOwner, AnOwnerTerminatedInsideACallIsReleasedForByClose)
{
    for (const bool closeFirst : {false, true}) {
        SCOPED_TRACE(closeFirst ? "Close, then the termination" : "the termination, then Close");
        const ScopedCloseWait shortWait(closeFirst ? 100 : SC_CLOSE_WAIT_MS);
        DeleteFileA(g_LogPath);
        const int releasesBefore = m_Handles.m_Releases;
        StuckContext context{&m_Gate};
        HANDLE thread = CreateThread(nullptr, 0, &StuckInside, &context, 0, nullptr);
        ASSERT_NE(thread, nullptr);
        ASSERT_TRUE(WaitFor([&] { return context.inside.load(); }, 10000));
        if (closeFirst) {
            EXPECT_TRUE(m_Gate.Close());
            EXPECT_TRUE(LogContains("release deferred")) << ReadLog();
            EXPECT_EQ(m_Handles.m_Releases, releasesBefore);
        }
        TerminateThread(thread, 9);
        WaitForSingleObject(thread, 10000);
        CloseHandle(thread);
        const DWORD start = GetTickCount();
        EXPECT_TRUE(m_Gate.Close());
        EXPECT_LT(GetTickCount() - start, 1000u) << "Close waited for a thread that is gone";
        EXPECT_EQ(m_Handles.m_Releases, releasesBefore + 1);
        EXPECT_TRUE(LogContains("SC::Close:Owner thread ended inside a call, releasing"))
            << ReadLog();
        EXPECT_EQ(m_Gate.GetCallsInside(), 0);
        EXPECT_FALSE(m_Gate.IsClosing());
        COwnerCall call(m_Gate);
        EXPECT_TRUE(call.Entered());
    }
}
