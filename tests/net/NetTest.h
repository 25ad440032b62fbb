// Shared pieces of the socket tests: a log file per test, a plain Winsock client for
// the viewer port and a stop event for the waits.
#pragma once

#include "net/Sensitivity.h"
#include "net/SocketComm.h"
#include "net/WinEvent.h"

#include "SocketIo.h"
#include "TestLog.h"
#include "TestName.h"
#include "WineTest.h"

#include <gtest/gtest.h>

#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <string>
#include <thread>
#include <vector>

namespace nettest {

// Each test writes its own log file, named after the test.
inline std::string FreshLogForThisTest()
{
    return vttest::UseFreshLog(vttest::TestName("-") + ".log");
}

// A viewer's end of a connection to the listener on 127.0.0.1:5492. Needs the socket
// library, which any live CSocketComm keeps started. receiveBuffer > 0 shrinks the
// client's receive buffer (before connecting, so that the window follows it).
inline SOCKET ConnectViewer(int receiveBuffer = 0)
{
    SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (s == INVALID_SOCKET)
        return s;
    if (receiveBuffer > 0)
        setsockopt(s, SOL_SOCKET, SO_RCVBUF, reinterpret_cast<const char*>(&receiveBuffer),
                   sizeof receiveBuffer);
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(VIEWER_PORT);
    if (connect(s, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        closesocket(s);
        return INVALID_SOCKET;
    }
    return s;
}

using vtsock::SendAll;

// Waits until the bridge's end has count bytes to read (the data have crossed). Not a
// select: readable means one byte, and a test needs all of them there.
inline bool WaitReadable(SOCKET s, u_long count, DWORD timeoutMs = 2000)
{
    return vttest::WaitFor(
        [&] {
            u_long n = 0;
            return ioctlsocket(s, FIONREAD, &n) == 0 && n >= count;
        },
        timeoutMs);
}

// A listener and one accepted viewer connection with its own wait event.
class ConnectedTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_LogPath = FreshLogForThisTest();
        ASSERT_TRUE(m_Listener.CreateListener(true, 2));
        m_Viewer = ConnectViewer(ViewerReceiveBuffer());
        ASSERT_NE(m_Viewer, INVALID_SOCKET);
        ASSERT_EQ(m_Listener.Accept(&m_Conn, 5, true, false), SCR_OK);
        // Accepting wrote nothing to the log with tracing off; tests start from there.
        DeleteFileA(m_LogPath.c_str());
    }
    void TearDown() override
    {
        CSocketComm::SetTickSource(nullptr);
        g_Sensitivity = 0;
        if (m_Viewer != INVALID_SOCKET)
            closesocket(m_Viewer);
    }
    virtual int ViewerReceiveBuffer() const { return 0; }

    std::string m_LogPath;
    CSocketComm m_Listener;
    CSocketComm m_Conn;
    SOCKET m_Viewer = INVALID_SOCKET;
    // The stop event of the thread that waits (a relay thread's own, in the product).
    CWinEvent m_Stop{WE_MANUAL_RESET};
};

// The same with small buffers on both ends, so that the bridge's send buffer fills after
// a few kilobytes.
class SmallBuffersTest : public ConnectedTest {
protected:
    int ViewerReceiveBuffer() const override { return 4096; }
    void SetUp() override
    {
        ConnectedTest::SetUp();
        const int size = 4096;
        setsockopt(m_Conn.GetSocket(), SOL_SOCKET, SO_SNDBUF,
                   reinterpret_cast<const char*>(&size), sizeof size);
    }
};

// A viewer thread that reads from s into received until count bytes came (or the
// connection ended), pausing pauseMs after each read to play a slow reader.
inline std::thread ReadOnThread(SOCKET s, std::vector<char>& received, size_t count,
                                DWORD pauseMs = 0)
{
    received.reserve(count);
    return std::thread([s, &received, count, pauseMs] {
        char chunk[4096];
        while (received.size() < count) {
            const int n = recv(s, chunk, sizeof chunk, 0);
            if (n <= 0)
                break;
            received.insert(received.end(), chunk, chunk + n);
            if (pauseMs)
                Sleep(pauseMs);
        }
    });
}

inline DWORD Since(DWORD start) { return GetTickCount() - start; }

}  // namespace nettest
