// Close from another thread while the owner is inside a call: the comm manager's stop
// sequence does this from the main thread. The owner must come out of its call soon,
// and the object must work again afterwards.
#include "net/SocketComm.h"
#include "net/Sensitivity.h"
#include "relay/WorkerThread.h"

#include "NetTest.h"
#include "TestLog.h"
#include "WineTest.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>
#include <vector>

using namespace nettest;
using namespace vttest;

namespace {

struct Outcome {
    int result = -1;
    DWORD closeToReturnMs = 0;
};

// Runs call on an owner thread, closes target from this thread once the owner is inside
// (counted by the object), and reports what the call returned and how long after the
// Close it came out.
Outcome CloseUnder(CSocketComm& target, const std::function<int()>& call)
{
    Outcome outcome;
    std::atomic<bool> returned{false};
    std::atomic<DWORD> returnedAt{0};
    std::thread owner([&] {
        outcome.result = call();
        returnedAt = GetTickCount();
        returned = true;
    });
    const bool inside = WaitFor([&] { return target.GetCallsInside() > 0 || returned; }, 10000);
    EXPECT_TRUE(inside) << "the owner never went into its call";
    EXPECT_FALSE(returned) << "the call was meant to be still waiting";
    const DWORD closedAt = GetTickCount();
    EXPECT_TRUE(target.Close());
    EXPECT_EQ(target.GetState(), SC_STATE_CLOSED);
    EXPECT_EQ(target.GetSocket(), INVALID_SOCKET);
    owner.join();
    outcome.closeToReturnMs = returnedAt - closedAt;
    // Close did not give up on the owner: the owner saw it and left by itself.
    EXPECT_FALSE(LogContains("release deferred")) << ReadLog();
    return outcome;
}

}  // namespace

class SocketCloseUnderOwner : public ConnectedTest {
protected:
    // The object is usable again: a new viewer is accepted into it and read from.
    void ExpectConnectionWorksAgain()
    {
        if (m_Listener.GetState() != SC_STATE_LISTENING) {
            ASSERT_TRUE(m_Listener.CreateListener(true, 2)) << ReadLog();
        }
        SOCKET viewer = ConnectViewer();
        ASSERT_NE(viewer, INVALID_SOCKET);
        ASSERT_EQ(m_Listener.Accept(&m_Conn, 5, true, false), SCR_OK);
        SendAll(viewer, "ok", 2);
        char buffer[3] = {};
        ULONG n = 0;
        g_Sensitivity = 0;
        EXPECT_EQ(m_Conn.Read(buffer, 2, &n), S_OK);
        EXPECT_STREQ(buffer, "ok");
        int bytes = 0;
        EXPECT_EQ(m_Conn.Wait(m_Stop.GetHandle(), 100, &bytes), SCR_TIMEOUT);
        closesocket(viewer);
    }
};

TEST_F(SocketCloseUnderOwner, WaitWithoutLimitOnTheListener)
{
    const Outcome o = CloseUnder(m_Listener, [this] {
        int bytes = 0;
        return m_Listener.Wait(m_Stop.GetHandle(), INFINITE, &bytes);
    });
    EXPECT_EQ(o.result, SCR_ERR);
    EXPECT_LT(o.closeToReturnMs, SC_CLOSE_WAIT_MS);
    ExpectConnectionWorksAgain();
}

TEST_F(SocketCloseUnderOwner, WaitOnAConnection)
{
    const Outcome o = CloseUnder(m_Conn, [this] {
        int bytes = 0;
        return m_Conn.Wait(m_Stop.GetHandle(), 30000, &bytes);
    });
    EXPECT_EQ(o.result, SCR_ERR);
    EXPECT_LT(o.closeToReturnMs, SC_CLOSE_WAIT_MS);
    ExpectConnectionWorksAgain();
}

TEST_F(SocketCloseUnderOwner, ReadWithoutTimeLimit)
{
    g_Sensitivity = SENSITIVITY_NO_LIMIT;
    const Outcome o = CloseUnder(m_Conn, [this] {
        char buffer[8];
        ULONG n = 0;
        return static_cast<int>(m_Conn.Read(buffer, sizeof buffer, &n));
    });
    EXPECT_EQ(o.result, static_cast<int>(E_FAIL));
    EXPECT_LT(o.closeToReturnMs, SC_CLOSE_WAIT_MS);
    ExpectConnectionWorksAgain();
}

TEST_F(SocketCloseUnderOwner, AcceptWithoutTimeLimit)
{
    CSocketComm target;
    const Outcome o = CloseUnder(m_Listener, [&] {
        return m_Listener.Accept(&target, 0, true, false);
    });
    EXPECT_EQ(o.result, SCR_ERR);
    EXPECT_LT(o.closeToReturnMs, SC_CLOSE_WAIT_MS);
    EXPECT_EQ(target.GetState(), SC_STATE_CLOSED);
    ExpectConnectionWorksAgain();
}

class SocketCloseUnderStalledWrite : public SocketCloseUnderOwner {
protected:
    int ViewerReceiveBuffer() const override { return 4096; }
};

TEST_F(SocketCloseUnderStalledWrite, WriteToAPeerThatDoesNotRead)
{
    std::vector<char> data(16 * 1024 * 1024, 'w');
    const Outcome o = CloseUnder(m_Conn, [&] {
        return static_cast<int>(m_Conn.Write(data.data(), static_cast<ULONG>(data.size()), nullptr));
    });
    EXPECT_EQ(o.result, static_cast<int>(E_FAIL));
    EXPECT_LT(o.closeToReturnMs, SC_CLOSE_WAIT_MS);
    EXPECT_TRUE(LogMessages().empty()) << "a close on purpose is no send error:\n" << ReadLog();
    ExpectConnectionWorksAgain();
}

TEST_F(SocketCloseUnderOwner, ClosesAtAnyMomentOfAWaitLoop)
{
    // The owner waits in short slices, as the UI connection does, and the Close falls
    // anywhere in its loop: every round ends with SCR_ERR, and soon.
    for (int round = 0; round < 20; ++round) {
        volatile LONG lastResult = -1;
        std::thread owner([&] {
            int bytes = 0;
            int r;
            while ((r = m_Conn.Wait(m_Stop.GetHandle(), 5, &bytes)) == SCR_TIMEOUT) {
            }
            lastResult = r;
        });
        Sleep(static_cast<DWORD>(round % 7) * 3);
        m_Conn.Close();
        owner.join();
        EXPECT_EQ(lastResult, SCR_ERR) << round;
        SOCKET viewer = ConnectViewer();
        ASSERT_EQ(m_Listener.Accept(&m_Conn, 5, true, false), SCR_OK);
        closesocket(m_Viewer);
        m_Viewer = viewer;
    }
}

namespace {

// Close's wait for an owner, shortened for a test.
class ScopedCloseWait {
public:
    explicit ScopedCloseWait(DWORD ms) { CSocketComm::SetCloseWait(ms); }
    ~ScopedCloseWait() { CSocketComm::SetCloseWait(SC_CLOSE_WAIT_MS); }
};

// The viewer's end: true when the bridge's end is closed within the time (recv ends).
bool PeerSeesClose(SOCKET s, DWORD timeoutMs)
{
    fd_set readable;
    FD_ZERO(&readable);
    FD_SET(s, &readable);
    timeval wait = {static_cast<long>(timeoutMs / 1000), static_cast<long>(timeoutMs % 1000) * 1000};
    if (select(0, &readable, nullptr, nullptr, &wait) != 1)
        return false;
    char byte;
    return recv(s, &byte, 1, 0) <= 0;
}

// A relay thread whose DoWork waits on a connection for an event that never comes,
// watching a stop event of its own, so that CWorkerThread::Stop cannot end it and
// terminates it inside the call.
class StuckOwner : public CWorkerThread {
public:
    explicit StuckOwner(CSocketComm& conn) : m_Conn(conn) {}
    DWORD DoWork() override
    {
        int bytes = 0;
        m_Result = m_Conn.Wait(m_Never.GetHandle(), INFINITE, &bytes);
        return 9;
    }
    volatile int m_Result = -1;

private:
    CSocketComm& m_Conn;
    CWinEvent m_Never{WE_MANUAL_RESET};
};

HANDLE OpenForSuspend(DWORD threadId)
{
    return OpenThread(THREAD_SUSPEND_RESUME | SYNCHRONIZE, FALSE, threadId);
}

}  // namespace

// An owner that the system does not run while Close waits (a loaded PC, a thread held
// up elsewhere): Close gives up after its limit, and the owner releases the handles
// when it comes out; until then they stay its own, so the socket is not closed under it.
TEST_F(SocketCloseUnderOwner, AnOwnerThatComesOutLateDoesTheReleaseItself)
{
    const ScopedCloseWait shortWait(200);
    const SOCKET socket = m_Conn.GetSocket();
    std::atomic<DWORD> ownerId{0};
    int result = -1;
    std::thread owner([&] {
        ownerId = GetCurrentThreadId();
        int bytes = 0;
        result = m_Conn.Wait(m_Stop.GetHandle(), INFINITE, &bytes);
    });
    ASSERT_TRUE(WaitFor([&] { return m_Conn.GetCallsInside() > 0; }, 10000));
    HANDLE thread = OpenForSuspend(ownerId);
    ASSERT_NE(thread, nullptr);
    ASSERT_NE(SuspendThread(thread), static_cast<DWORD>(-1));

    EXPECT_TRUE(m_Conn.Close());
    EXPECT_TRUE(LogContains("SC::Close:Socket still in use by another thread, release deferred"))
        << ReadLog();
    EXPECT_EQ(m_Conn.GetSocket(), socket) << "released under its owner";
    EXPECT_FALSE(PeerSeesClose(m_Viewer, 300)) << "the socket was closed under its owner";

    ResumeThread(thread);
    owner.join();
    CloseHandle(thread);
    EXPECT_EQ(result, SCR_ERR);
    EXPECT_EQ(m_Conn.GetSocket(), INVALID_SOCKET) << "the owner did not release on its way out";
    EXPECT_EQ(m_Conn.GetState(), SC_STATE_CLOSED);
    EXPECT_TRUE(PeerSeesClose(m_Viewer, 5000));
    ExpectConnectionWorksAgain();
}

// A relay thread terminated inside a call never comes out of it. Whether Close comes
// after the termination or before it (and gave up waiting), the object is free again.
TEST_F(SocketCloseUnderOwner, AnOwnerTerminatedInsideACallLeavesTheObjectFree)
{
    for (const bool closeFirst : {false, true}) {
        SCOPED_TRACE(closeFirst ? "Close, then the termination" : "the termination, then Close");
        DeleteFileA(m_LogPath.c_str());
        StuckOwner worker(m_Conn);
        ASSERT_TRUE(worker.Start());
        ASSERT_TRUE(WaitFor([&] { return m_Conn.GetCallsInside() > 0; }, 10000));
        if (closeFirst) {
            // Held still, as a thread stuck elsewhere would be, so that Close gives up.
            const ScopedCloseWait shortWait(200);
            HANDLE thread = OpenForSuspend(worker.m_ThreadId);
            ASSERT_NE(thread, nullptr);
            SuspendThread(thread);
            CloseHandle(thread);
            EXPECT_TRUE(m_Conn.Close());
            EXPECT_TRUE(LogContains("release deferred")) << ReadLog();
        }
        const DWORD start = GetTickCount();
        EXPECT_TRUE(worker.Stop(100));
        EXPECT_EQ(worker.m_Result, -1) << "the owner came out: it was meant to be terminated";
        if (!closeFirst) {
            EXPECT_TRUE(m_Conn.Close());
            EXPECT_EQ(m_Conn.GetSocket(), INVALID_SOCKET);
            EXPECT_FALSE(LogContains("release deferred")) << ReadLog();
            EXPECT_LT(Since(start), SC_CLOSE_WAIT_MS) << "Close waited for a thread that is gone";
        }
        if (!closeFirst)
            EXPECT_TRUE(PeerSeesClose(m_Viewer, 5000));
        ExpectConnectionWorksAgain();
        EXPECT_TRUE(LogContains("SC::Close:Owner thread ended inside a call, releasing")) << ReadLog();
        // The next round's viewer.
        SOCKET viewer = ConnectViewer();
        ASSERT_EQ(m_Listener.Accept(&m_Conn, 5, true, false), SCR_OK);
        closesocket(m_Viewer);
        m_Viewer = viewer;
    }
}
