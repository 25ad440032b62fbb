#include "net/SocketComm.h"
#include "net/Sensitivity.h"

#include "NetTest.h"
#include "TestLog.h"
#include "WineTest.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <limits.h>
#include <stdio.h>

#include <sstream>

#include <string>
#include <thread>
#include <vector>

using namespace nettest;
using namespace vttest;
using ::testing::HasSubstr;
using ::testing::StartsWith;

namespace {

// A clock of our own for the write stall: each reading moves it on by a fixed step, so
// that a minute passes in a few polls. It starts just before the 32-bit wrap.
volatile DWORD g_FakeNow = 0;
volatile DWORD g_FakeStep = 0;
DWORD WINAPI SteppingTick()
{
    const DWORD now = g_FakeNow;
    g_FakeNow = now + g_FakeStep;
    return now;
}

// Lines of the log that come from the socket connection.
std::vector<std::string> ScLines()
{
    std::vector<std::string> lines;
    for (const std::string& m : LogMessages())
        if (m.rfind("SC::", 0) == 0)
            lines.push_back(m);
    return lines;
}

// Whether the connection from local port to remote port waits out TIME_WAIT, from
// Linux's table of TCP sockets (drive Z: is the root file system under Wine).
bool LingersInTimeWait(unsigned short port, unsigned short remote)
{
    std::istringstream table(ReadFile("Z:\\proc\\net\\tcp"));
    std::string line;
    std::getline(table, line);  // the heading
    while (std::getline(table, line)) {
        unsigned slot, localAddress, localPort, remoteAddress, remotePort, state;
        if (sscanf(line.c_str(), " %u: %x:%x %x:%x %x", &slot, &localAddress, &localPort,
                   &remoteAddress, &remotePort, &state) == 6 &&
            localPort == port && remotePort == remote && state == 0x06)
            return true;
    }
    return false;
}

// TCP_NODELAY comes back as a single byte on some stacks, so only what was written counts.
int SocketOption(SOCKET s, int level, int name)
{
    unsigned char value[sizeof(int)] = {};
    int size = sizeof value;
    if (getsockopt(s, level, name, reinterpret_cast<char*>(value), &size) != 0)
        return -1;
    int result = 0;
    for (int i = 0; i < size && i < static_cast<int>(sizeof value); ++i)
        result |= value[i] << (8 * i);
    return result;
}

}  // namespace

TEST(TickElapsed, CountsAcrossTheWrapAsTheCounterDefinesIt)
{
    struct Case {
        DWORD start, now, elapsed;
    } cases[] = {
        {1000, 1000, 0},
        {1000, 61000, 60000},
        // Below start: (2^32 - 1 - start) + now.
        {0xFFFFFF00u, 0x100u, 0x1FFu},
        {0xFFFFFFFFu, 0, 0},
        {0x80000000u, 0x7FFFFFFFu, 0xFFFFFFFEu},
    };
    for (const Case& c : cases)
        EXPECT_EQ(TickElapsed(c.start, c.now), c.elapsed) << c.start << " " << c.now;
}

TEST(SocketError, NamesFromTheTableOthersByNumber)
{
    struct Case {
        int code;
        const char* line;
    } cases[] = {
        {10022, "text [WSAEINVAL]"},         {10035, "text [WSAEWOULDBLOCK]"},
        {10036, "text [WSAEINPROGRESS]"},    {10038, "text [WSAENOTSOCK]"},
        {10048, "text [WSAEADDRINUSE]"},     {10049, "text [WSAEADDRNOTAVAIL]"},
        {10050, "text [WSAENETDOWN]"},       {10060, "text [WSAETIMEDOUT]"},
        {10061, "text [WSAECONNREFUSED]"},   {10093, "text [WSANOTINITIALISED]"},
        {10054, "text [unknown error 10054]"}, {0, "text [unknown error 0]"},
    };
    FreshLogForThisTest();
    CSocketComm comm;
    std::vector<std::string> expected;
    for (const Case& c : cases) {
        WSASetLastError(c.code);
        comm.LogSocketError("text");
        expected.push_back(c.line);
    }
    EXPECT_EQ(LogMessages(), expected);
}

TEST(SocketError, AnOverlongTextIsCutAndStillNamesTheError)
{
    FreshLogForThisTest();
    CSocketComm comm;
    const std::string text(1000, 'x');
    WSASetLastError(10035);
    comm.LogSocketError(text.c_str());
    WSASetLastError(-2147483647 - 1);
    comm.LogSocketError(text.c_str());
    const auto lines = LogMessages();
    ASSERT_EQ(lines.size(), 2u);
    for (const std::string& line : lines) {
        EXPECT_LT(line.size(), 352u);
        EXPECT_THAT(line, StartsWith(std::string(300, 'x')));
    }
    EXPECT_THAT(lines[0], testing::EndsWith("x [WSAEWOULDBLOCK]"));
    EXPECT_THAT(lines[1], testing::EndsWith("x [unknown error -2147483648]"));
}

TEST(SocketLibrary, StartedByTheFirstObjectAndStoppedWithTheLast)
{
    // Nothing else in this process holds the library; a plain socket shows its state.
    auto libraryUp = [] {
        SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
        const int error = WSAGetLastError();
        if (s != INVALID_SOCKET)
            closesocket(s);
        return s != INVALID_SOCKET ? 0 : error;
    };
    ASSERT_EQ(libraryUp(), WSANOTINITIALISED);
    {
        std::vector<std::unique_ptr<CSocketComm>> five;
        for (int i = 0; i < 5; ++i)
            five.push_back(std::make_unique<CSocketComm>());
        EXPECT_EQ(libraryUp(), 0);
        // Started once: one clean-up of our own takes it down; we start it again for the
        // objects to stop.
        WSACleanup();
        EXPECT_EQ(libraryUp(), WSANOTINITIALISED) << "the library was started more than once";
        WSADATA data;
        ASSERT_EQ(WSAStartup(MAKEWORD(1, 1), &data), 0);
        five.resize(1);
        EXPECT_EQ(libraryUp(), 0) << "still one object alive";
    }
    EXPECT_EQ(libraryUp(), WSANOTINITIALISED);
    CSocketComm sixth;
    EXPECT_EQ(libraryUp(), 0);
}

TEST(SocketListener, ATakenPortFailsWithoutAnErrorName)
{
    FreshLogForThisTest();
    CSocketComm first, second;
    ASSERT_TRUE(first.CreateListener(true, 2));
    EXPECT_EQ(first.GetState(), SC_STATE_LISTENING);
    EXPECT_FALSE(second.CreateListener(true, 2));
    EXPECT_EQ(second.GetState(), SC_STATE_CLOSED);
    EXPECT_EQ(second.GetSocket(), INVALID_SOCKET);
    EXPECT_EQ(LogMessages(), std::vector<std::string>{"SC::CreateListener:Could not bind socket"});
}

TEST(SocketListener, BindsAgainAtOnceAfterAConnectionWeClosedFirst)
{
    // As in the relay: the listener is closed once the viewer is connected, the bridge
    // later ends the connection first (its end lingers in TIME_WAIT), and the relay
    // listens again at once.
    FreshLogForThisTest();
    CSocketComm listener, conn;
    ASSERT_TRUE(listener.CreateListener(true, 2));
    SOCKET viewer = ConnectViewer();
    ASSERT_NE(viewer, INVALID_SOCKET);
    ASSERT_EQ(listener.Accept(&conn, 5, true, false), SCR_OK);
    listener.Close();
    SendAll(viewer, "v", 1);
    ASSERT_TRUE(WaitReadable(conn.GetSocket(), 1));
    ULONG n = 0;
    char byte;
    ASSERT_EQ(conn.Read(&byte, 1, &n), S_OK);
    conn.Close();
    EXPECT_EQ(recv(viewer, &byte, 1, 0), 0);
    sockaddr_in viewerAddress = {};
    int size = sizeof viewerAddress;
    ASSERT_EQ(getsockname(viewer, reinterpret_cast<sockaddr*>(&viewerAddress), &size), 0);
    const unsigned short viewerPort = ntohs(viewerAddress.sin_port);
    closesocket(viewer);
    // Linux shows it (Wine's sockets are Linux's): our end waits out TIME_WAIT now.
    EXPECT_TRUE(WaitFor([&] { return LingersInTimeWait(VIEWER_PORT, viewerPort); }, 5000))
        << "our end of the connection never reached TIME_WAIT";

    EXPECT_TRUE(listener.CreateListener(true, 2)) << ReadLog();
    CSocketComm second;
    EXPECT_FALSE(second.CreateListener(true, 2)) << "two listeners on the viewer port";
}

TEST(SocketAccept, NotListeningFailsAtOnceAndLogsNothing)
{
    FreshLogForThisTest();
    ScopedLogging on(1);
    CSocketComm notListening, target;
    const DWORD start = GetTickCount();
    EXPECT_EQ(notListening.Accept(&target, 0, true, false), SCR_ERR);
    EXPECT_LT(Since(start), 500u) << "at once, not after a wait";
    EXPECT_TRUE(LogMessages().empty());
}

TEST(SocketAccept, TimesOutQuietlyAndKeepsListening)
{
    FreshLogForThisTest();
    CSocketComm listener, target;
    ASSERT_TRUE(listener.CreateListener(true, 2));
    const DWORD start = GetTickCount();
    EXPECT_EQ(listener.Accept(&target, 1, true, false), SCR_TIMEOUT);
    const DWORD spent = Since(start);
    EXPECT_GE(spent, 950u);
    EXPECT_LT(spent, 3000u);
    EXPECT_TRUE(LogMessages().empty());
    EXPECT_EQ(listener.GetState(), SC_STATE_LISTENING);
    EXPECT_EQ(target.GetState(), SC_STATE_CLOSED);
    SOCKET viewer = ConnectViewer();
    EXPECT_EQ(listener.Accept(&target, 1, true, false), SCR_OK);
    closesocket(viewer);
}

TEST(SocketAccept, IntoATargetThatHeldAConnectionClosesItFirst)
{
    FreshLogForThisTest();
    ScopedLogging on(1);
    CSocketComm listener, target;
    ASSERT_TRUE(listener.CreateListener(true, 2));
    SOCKET first = ConnectViewer();
    ASSERT_EQ(listener.Accept(&target, 5, true, true), SCR_OK);
    EXPECT_EQ(SocketOption(target.GetSocket(), IPPROTO_TCP, TCP_NODELAY), 0) << "Nagle kept";
    SOCKET second = ConnectViewer();
    ASSERT_EQ(listener.Accept(&target, 5, true, false), SCR_OK);
    EXPECT_EQ(target.GetState(), SC_STATE_CONNECTED);
    EXPECT_NE(SocketOption(target.GetSocket(), IPPROTO_TCP, TCP_NODELAY), 0);

    char byte;
    EXPECT_LE(recv(first, &byte, 1, 0), 0) << "the earlier connection was closed";
    ULONG n = 0;
    SendAll(second, "k", 1);
    EXPECT_EQ(target.Read(&byte, 1, &n), S_OK) << "the target now holds the second one";
    EXPECT_EQ(byte, 'k');

    char line[96];
    snprintf(line, sizeof line, "SC::Accept:Accepted sock[%x]H on listening sock[%x]H",
             static_cast<unsigned>(target.GetSocket()),
             static_cast<unsigned>(listener.GetSocket()));
    EXPECT_TRUE(LogContains(line)) << ReadLog();
    closesocket(first);
    closesocket(second);
}

// --- Read -----------------------------------------------------------------------------

TEST(SensitivityWaits, EachSensitivityPicksItsFirstAndShortenedWait)
{
    // The shortened wait is a third of the first, within 5 and 10 s.
    struct Case {
        int sensitivity;
        long first, shortened;
    } cases[] = {
        {0, 6, 5},    // 6 / 3 = 2, raised to the floor
        {1, 9, 5},    // 9 / 3 = 3, raised to the floor
        {2, 30, 10},  // 30 / 3 = 10, at the ceiling
        {3, -1, -1},  // no limit at all
        // Every other value waits like sensitivity 0.
        {4, 6, 5},
        {5, 6, 5},
        {127, 6, 5},
        {-1, 6, 5},
        {INT_MAX, 6, 5},
        {INT_MIN, 6, 5},
    };
    for (const Case& c : cases) {
        const SensitivityWaits waits = WaitsForSensitivity(c.sensitivity);
        EXPECT_EQ(waits.first, c.first) << "sensitivity " << c.sensitivity;
        EXPECT_EQ(waits.shortened, c.shortened) << "sensitivity " << c.sensitivity;
    }
    // The bounds themselves, beyond what today's first waits reach.
    struct Bound {
        long first, shortened;
    } bounds[] = {{0, 5}, {15, 5}, {18, 6}, {29, 9}, {33, 10}, {60, 10}, {600, 10}};
    for (const Bound& b : bounds)
        EXPECT_EQ(ShortenedWait(b.first), b.shortened) << "first wait " << b.first;
}

using SocketRead = ConnectedTest;

TEST_F(SocketRead, CountZeroLeavesTheSocketAlone)
{
    char byte = 'q';
    ULONG n = 99;
    CSocketComm closed;
    EXPECT_EQ(closed.Read(&byte, 0, &n), S_OK);
    EXPECT_EQ(n, 0u);
    SendAll(m_Viewer, "z", 1);
    ASSERT_TRUE(WaitReadable(m_Conn.GetSocket(), 1));
    n = 99;
    EXPECT_EQ(m_Conn.Read(&byte, 0, &n), S_OK);
    EXPECT_EQ(n, 0u);
    EXPECT_EQ(byte, 'q');
    u_long waiting = 0;
    ioctlsocket(m_Conn.GetSocket(), FIONREAD, &waiting);
    EXPECT_EQ(waiting, 1u) << "nothing was received";
}

TEST_F(SocketRead, BytesArrivingInPiecesAreReadWhole)
{
    // The first piece is there before the read begins; the second is sent only once
    // the read has taken the first and waits for more.
    SendAll(m_Viewer, "abc", 3);
    ASSERT_TRUE(WaitReadable(m_Conn.GetSocket(), 3));
    char buffer[11] = {};
    ULONG n = 0;
    HRESULT result = E_UNEXPECTED;
    std::thread owner([&] { result = m_Conn.Read(buffer, 10, &n); });
    const bool tookFirst = WaitFor(
        [&] {
            u_long waiting = 1;
            return ioctlsocket(m_Conn.GetSocket(), FIONREAD, &waiting) == 0 && waiting == 0;
        },
        10000);
    EXPECT_TRUE(tookFirst) << "the read did not take the first piece";
    SendAll(m_Viewer, "defghij", 7);
    owner.join();
    EXPECT_EQ(result, S_OK);
    EXPECT_EQ(n, 10u);
    EXPECT_STREQ(buffer, "abcdefghij");
}

TEST_F(SocketRead, ASilentPeerTimesOutAfterTheFirstWaitAndNothingIsLogged)
{
    g_Sensitivity = 0;
    char buffer[4];
    ULONG n = 77;
    const DWORD start = GetTickCount();
    EXPECT_EQ(m_Conn.Read(buffer, 4, &n), SC_E_TIMEOUT);
    const DWORD spent = Since(start);
    EXPECT_GE(spent, 5900u);
    EXPECT_LT(spent, 7500u);
    EXPECT_EQ(n, 77u) << "written only on success";
    EXPECT_TRUE(LogMessages().empty());
}

TEST_F(SocketRead, DataThatStopsPartWayGetsOneShortenedWait)
{
    // Sensitivity 0: the full 6 s, then a third of it raised to the 5 s floor.
    g_Sensitivity = 0;
    SendAll(m_Viewer, "12345", 5);
    const DWORD sent = GetTickCount();
    char buffer[10];
    ULONG n = 0;
    EXPECT_EQ(m_Conn.Read(buffer, 10, &n), SC_E_TIMEOUT);
    const DWORD spent = Since(sent);
    EXPECT_GE(spent, 10900u);
    EXPECT_LT(spent, 12500u);
    EXPECT_TRUE(LogMessages().empty());
}

TEST_F(SocketRead, APeerThatClosesFailsTheReadWithTheErrorLine)
{
    // The peer goes while the read waits for data.
    char buffer[4];
    ULONG n = 0;
    HRESULT result = E_UNEXPECTED;
    std::thread owner([&] { result = m_Conn.Read(buffer, 4, &n); });
    EXPECT_TRUE(WaitFor([&] { return m_Conn.GetCallsInside() > 0; }, 10000))
        << "the read never began";
    closesocket(m_Viewer);
    m_Viewer = INVALID_SOCKET;
    owner.join();
    EXPECT_EQ(result, E_FAIL);
    const auto lines = ScLines();
    ASSERT_EQ(lines.size(), 1u) << ReadLog();
    EXPECT_THAT(lines[0], StartsWith("SC::Read:Error on read ["));
    EXPECT_EQ(m_Conn.GetState(), SC_STATE_CONNECTED) << "ending it is the caller's decision";
}

// --- Write ----------------------------------------------------------------------------

using SocketWrite = ConnectedTest;

TEST_F(SocketWrite, SendsEverythingAndMarksActivity)
{
    m_Conn.SetLastActivity(GetTickCount() - 500000);
    ULONG written = 0;
    EXPECT_EQ(m_Conn.Write("hello", 5, &written), S_OK);
    EXPECT_EQ(written, 5u);
    EXPECT_LT(GetTickCount() - m_Conn.GetLastActivity(), 1000u);
    EXPECT_EQ(m_Conn.Write("", 0, nullptr), S_OK);
    char buffer[6] = {};
    ASSERT_TRUE(WaitReadable(m_Viewer, 5));
    EXPECT_EQ(recv(m_Viewer, buffer, 5, 0), 5);
    EXPECT_STREQ(buffer, "hello");
}

TEST_F(SocketWrite, AClosedObjectFailsWithTheErrorName)
{
    CSocketComm closed;
    ULONG written = 0;
    EXPECT_EQ(closed.Write("abc", 3, &written), E_FAIL);
    EXPECT_EQ(written, 3u);
    EXPECT_EQ(ScLines(), std::vector<std::string>{"SC::Write:error sending 3 bytes [WSAENOTSOCK]"});
}

// A viewer that reads slowly or not at all.
class SocketWriteStall : public SmallBuffersTest {
protected:
    void SetUp() override
    {
        SmallBuffersTest::SetUp();
        // Seven seconds per clock reading: the minute is over after some ten polls, and
        // the clock wraps on the way.
        g_FakeNow = 0xFFFFFFFFu - 20000;
        g_FakeStep = 7000;
        CSocketComm::SetTickSource(SteppingTick);
    }
};

TEST_F(SocketWriteStall, APeerThatNeverReadsFailsAfterAMinuteWithoutProgress)
{
    ScopedLogging on(1);
    std::vector<char> data(16 * 1024 * 1024, 'd');
    ULONG written = 0;
    const DWORD start = GetTickCount();
    EXPECT_EQ(m_Conn.Write(data.data(), static_cast<ULONG>(data.size()), &written), E_FAIL);
    EXPECT_LT(Since(start), 10000u);
    EXPECT_EQ(written, data.size()) << "the full count, whatever the outcome";

    const auto lines = ScLines();
    ASSERT_GE(lines.size(), 2u) << ReadLog();
    int waits = 0;
    for (size_t i = 0; i + 1 < lines.size(); ++i) {
        EXPECT_THAT(lines[i], StartsWith("SC::Write:Total wait=")) << lines[i];
        ++waits;
    }
    // Readings 7 s apart: at most nine polls fall below the minute.
    EXPECT_GE(waits, 7);
    EXPECT_LE(waits, 9);
    int left = 0;
    ASSERT_EQ(sscanf(lines.back().c_str(), "SC::Write:error sending %d bytes", &left), 1)
        << lines.back();
    EXPECT_GT(left, 0);
    EXPECT_LT(left, static_cast<int>(data.size()));
    char expected[96];
    snprintf(expected, sizeof expected,
             "SC::Write:error sending %d bytes (max timeout reached) [WSAEWOULDBLOCK]", left);
    EXPECT_EQ(lines.back(), expected);
}

TEST_F(SocketWriteStall, ProgressRestartsTheMinute)
{
    // Each stalled poll costs the clock seven seconds, so hours pass in this test; the
    // viewer drains a little every few milliseconds and the write never gives up.
    std::vector<char> data(256 * 1024);
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<char>(i * 7);
    std::vector<char> received;
    std::thread viewer = ReadOnThread(m_Viewer, received, data.size(), 2);
    EXPECT_EQ(m_Conn.Write(data.data(), static_cast<ULONG>(data.size()), nullptr), S_OK)
        << ReadLog();
    viewer.join();
    EXPECT_TRUE(received == data);
}
