// Close from another thread while the owner is inside a call: the comm manager's stop
// sequence does this from the main thread. The owner must come out of its call soon,
// and the object must work again afterwards.
#include "net/SocketComm.h"
#include "net/Sensitivity.h"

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
        EXPECT_EQ(m_Conn.Wait(&m_Owner, 100, &bytes), SCR_TIMEOUT);
        closesocket(viewer);
    }
};

TEST_F(SocketCloseUnderOwner, WaitWithoutLimitOnTheListener)
{
    const Outcome o = CloseUnder(m_Listener, [this] {
        int bytes = 0;
        return m_Listener.Wait(&m_Owner, INFINITE, &bytes);
    });
    EXPECT_EQ(o.result, SCR_ERR);
    EXPECT_LT(o.closeToReturnMs, SC_CLOSE_WAIT_MS);
    ExpectConnectionWorksAgain();
}

TEST_F(SocketCloseUnderOwner, WaitOnAConnection)
{
    const Outcome o = CloseUnder(m_Conn, [this] {
        int bytes = 0;
        return m_Conn.Wait(&m_Owner, 30000, &bytes);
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
            while ((r = m_Conn.Wait(&m_Owner, 5, &bytes)) == SCR_TIMEOUT) {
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
