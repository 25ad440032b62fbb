/*
 * Checks what CSocketComm::Wait returns for each kind of wake-up and what it leaves behind in the
 * byte count, the activity time and the trace. The tests act on the raw peer socket m_Viewer, then
 * wait on m_Conn or m_Listener with the handle of m_Stop as the stop event. Tests that read the
 * trace turn logging on before the wait. Most waits run on the test's own thread; where something
 * must happen during a wait, a second thread waits and GetCallsInside tells when it is inside.
 */
#include "net/SocketComm.h"

#include "NetTest.h"
#include "TestLog.h"
#include "WineTest.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

using namespace nettest;
using namespace vttest;

namespace {

// A clock that stands still, for the inactivity limit to the millisecond.
volatile DWORD g_FrozenNow = 0;
// Replaces the clock behind the idle time; the tests still measure how long a wait took with the
// real GetTickCount.
DWORD WINAPI FrozenTick() { return g_FrozenNow; }

}  // namespace

using SocketWait = ConnectedTest;

TEST_F(SocketWait, TheStopEventWinsOverPendingData)
{
    SendAll(m_Viewer, "data", 4);
    // All four bytes must have arrived before the stop event is set, so that both are ready when
    // Wait begins and the order of precedence decides.
    ASSERT_TRUE(WaitReadable(m_Conn.GetSocket(), 4));
    m_Stop.Set();
    // No byte count can be -5, so finding it again afterwards proves that Wait left the variable
    // alone.
    int bytes = -5;
    const DWORD start = GetTickCount();
    EXPECT_EQ(m_Conn.Wait(m_Stop.GetHandle(), 5000, &bytes), SCR_APP_EVENT);
    EXPECT_LT(Since(start), 1000u);
    EXPECT_EQ(bytes, -5) << "written only with SCR_MSG_AVAIL";
}

TEST_F(SocketWait, InactiveOnlyWhenIdleForLongerThanTheLimit)
{
    ScopedLogging on(1);
    g_FrozenNow = 0x10000000;
    CSocketComm::SetTickSource(FrozenTick);
    int bytes = 0;

    // Idle for exactly 600000 ms is still allowed: the wait runs its full 100 ms, which it
    // measures without this frozen clock.
    m_Conn.SetLastActivity(g_FrozenNow - 600000);
    DWORD start = GetTickCount();
    EXPECT_EQ(m_Conn.Wait(m_Stop.GetHandle(), 100, &bytes), SCR_TIMEOUT) << "exactly at the limit";
    EXPECT_GE(Since(start), 90u);
    EXPECT_FALSE(LogContains("inactivity"));

    // One millisecond more, 600001, is past the limit, and the answer comes before any waiting.
    m_Conn.SetLastActivity(g_FrozenNow - 600001);
    start = GetTickCount();
    EXPECT_EQ(m_Conn.Wait(m_Stop.GetHandle(), 5000, &bytes), SCR_INACTIVE);
    EXPECT_LT(Since(start), 1000u) << "without waiting";
    char line[128];
    snprintf(line, sizeof line,
             "SC::CheckActivity : connection Sock=%xH after 600001ms of inactivity",
             static_cast<unsigned>(m_Conn.GetSocket()));
    EXPECT_TRUE(LogContains(line)) << ReadLog();
    EXPECT_TRUE(LogContains("SC::Wait : Checking for inactivity"));
    // Reporting inactivity does not refresh the last activity, so with the clock still frozen the
    // next call gives the same answer.
    EXPECT_EQ(m_Conn.Wait(m_Stop.GetHandle(), 5000, &bytes), SCR_INACTIVE) << "until the time changes";
}

TEST_F(SocketWait, AListenerIsNeverInactive)
{
    // About 24.8 days idle, far past the 600000 ms at which a connection is given up, yet the
    // listener just times out.
    m_Listener.SetLastActivity(GetTickCount() - 0x7FFFFFFF);
    int bytes = 0;
    EXPECT_EQ(m_Listener.Wait(m_Stop.GetHandle(), 100, &bytes), SCR_TIMEOUT);
}

TEST_F(SocketWait, NoTrafficTimesOutAfterTheTimeOut)
{
    int bytes = 0;
    const DWORD start = GetTickCount();
    EXPECT_EQ(m_Conn.Wait(m_Stop.GetHandle(), 100, &bytes), SCR_TIMEOUT);
    const DWORD spent = Since(start);
    // GetTickCount advances in steps of roughly 10 to 16 ms, so a full 100 ms wait can measure
    // slightly short.
    EXPECT_GE(spent, 90u);
    EXPECT_LT(spent, 1000u);
}

TEST_F(SocketWait, ArrivingBytesAreCountedAndMarkActivity)
{
    ScopedLogging on(1);
    // Below the 600000 ms limit, so the wait is not cut off as inactive, but old enough that a
    // last activity under 1000 ms ago must come from Wait.
    m_Conn.SetLastActivity(GetTickCount() - 500000);
    SendAll(m_Viewer, "12345", 5);
    ASSERT_TRUE(WaitReadable(m_Conn.GetSocket(), 5));
    int bytes = 0;
    EXPECT_EQ(m_Conn.Wait(m_Stop.GetHandle(), 2000, &bytes), SCR_MSG_AVAIL);
    EXPECT_EQ(bytes, 5);
    EXPECT_LT(GetTickCount() - m_Conn.GetLastActivity(), 1000u);
    char line[96];
    snprintf(line, sizeof line, "SC::CheckForData : Received 5 bytes on Sock%xH",
             static_cast<unsigned>(m_Conn.GetSocket()));
    EXPECT_TRUE(LogContains(line)) << ReadLog();
    EXPECT_TRUE(LogContains("SC::ProcessSockEvent : Processing socket event"));
    char buffer[5];
    ULONG n = 0;
    EXPECT_EQ(m_Conn.Read(buffer, 5, &n), S_OK) << "Wait itself read nothing";
}

TEST_F(SocketWait, AnOrderlyCloseIsReported)
{
    ScopedLogging on(1);
    // Ends the sending direction alone: the peer sees an orderly end of stream while m_Viewer
    // stays open.
    shutdown(m_Viewer, SD_SEND);
    int bytes = 0;
    EXPECT_EQ(m_Conn.Wait(m_Stop.GetHandle(), 2000, &bytes), SCR_CLOSED);
    EXPECT_TRUE(LogContains("SC::ProcessSockEvent : Received FD_CLOSE"));
}

TEST_F(SocketWait, AResetPeerIsNeverMistakenForData)
{
    // Windows reports the reset's close with an error code (logged, not reported, so the
    // waits run out); Wine reports it with none (SCR_CLOSED). Either way the next read fails.
    ScopedLogging on(1);
    // Linger switched on with zero seconds makes closesocket reset the connection instead of
    // closing it in order.
    const linger hard = {1, 0};
    setsockopt(m_Viewer, SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&hard), sizeof hard);
    closesocket(m_Viewer);
    // The socket is gone, and its number may be given out again, so the member must not keep it.
    m_Viewer = INVALID_SOCKET;
    int bytes = 0;
    const int first = m_Conn.Wait(m_Stop.GetHandle(), 1000, &bytes);
    EXPECT_THAT(first, testing::AnyOf(SCR_CLOSED, SCR_TIMEOUT));
    if (first == SCR_TIMEOUT) {
        EXPECT_TRUE(LogContains("SC::ProcessSockEvent : Error on FD_CLOSE")) << ReadLog();
    }
    EXPECT_EQ(m_Conn.Wait(m_Stop.GetHandle(), 200, &bytes), SCR_TIMEOUT) << "the close is told once";
    char byte;
    ULONG n = 0;
    EXPECT_EQ(m_Conn.Read(&byte, 1, &n), E_FAIL);
}

TEST_F(SocketWait, AConnectionRequestOnTheListener)
{
    // The request comes while the listener waits without a limit.
    int bytes = 0;
    int result = -1;
    // result and bytes are plain ints: the owner thread writes them, and they are read here after
    // the join.
    std::thread owner([&] { result = m_Listener.Wait(m_Stop.GetHandle(), INFINITE, &bytes); });
    // Connecting before the owner is inside Wait would test a request that was already pending,
    // not one that wakes a wait.
    const bool inside = WaitFor([&] { return m_Listener.GetCallsInside() > 0; }, 10000);
    EXPECT_TRUE(inside) << "the wait never began";
    SOCKET s = ConnectViewer();
    EXPECT_NE(s, INVALID_SOCKET);
    if (!inside || s == INVALID_SOCKET)
        m_Stop.Set();  // so that the owner comes out at all
    owner.join();
    EXPECT_EQ(result, SCR_ACCEPT_REQ);
    if (s != INVALID_SOCKET)
        closesocket(s);
}

TEST_F(SocketWait, AnOutOfBandByteAloneIsNotReportedAndTheWaitStartsAgain)
{
    // The byte comes well into the wait, so that a wait that went on only for what was
    // left of its time would end visibly before one time-out after the byte.
    ScopedLogging on(1);
    const DWORD timeoutMs = 3000;
    const DWORD intoTheWaitMs = 500;
    int bytes = -5;
    int result = -1;
    // Atomic because this thread reads started while the owner is still running.
    std::atomic<DWORD> started{0};
    std::atomic<DWORD> returned{0};
    std::thread owner([&] {
        started = GetTickCount();
        result = m_Conn.Wait(m_Stop.GetHandle(), timeoutMs, &bytes);
        returned = GetTickCount();
    });
    // The owner stores started before it calls Wait, so once a call is inside, the loop below
    // reads a real start time.
    ASSERT_TRUE(WaitFor([&] { return m_Conn.GetCallsInside() > 0; }, 10000))
        << "the wait never began";
    // Not a wait for anything: the gap that tells the two kinds of wait apart.
    while (Since(started) < intoTheWaitMs)
        Sleep(10);
    const DWORD sent = GetTickCount();
    ASSERT_EQ(send(m_Viewer, "!", 1, MSG_OOB), 1);
    owner.join();
    EXPECT_TRUE(LogContains("SC::ProcessSockEvent : Processing socket event"))
        << "the byte did not come while the wait lasted\n" << ReadLog();
    EXPECT_EQ(result, SCR_TIMEOUT);
    // With the byte sent 500 ms into a 3000 ms wait, a wait for the remainder would end about 2500
    // ms after it, and a restarted one about 3000 ms after it. The 20 ms allow for the coarse tick
    // counter.
    EXPECT_GE(returned - sent, timeoutMs - 20) << "the full time-out again after the event";
    EXPECT_EQ(bytes, -5);
}

TEST_F(SocketWait, AClosedObjectFails)
{
    CSocketComm closed;
    int bytes = 0;
    const DWORD start = GetTickCount();
    // An object without a socket fails at once instead of using up the 2000 ms; a connection after
    // Close, below, gives the same result.
    EXPECT_EQ(closed.Wait(m_Stop.GetHandle(), 2000, &bytes), SCR_ERR);
    EXPECT_LT(Since(start), 1000u);
    m_Conn.Close();
    EXPECT_EQ(m_Conn.Wait(m_Stop.GetHandle(), 2000, &bytes), SCR_ERR);
}
