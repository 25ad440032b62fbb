// The listener's failures told once a series and its recovery told with the series' length,
// driven through their clock: no waiting.
#include <winsock2.h>

#include "relay/ListenFailures.h"
#include "relay/Protocol.h"

#include "TestLog.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

DWORD g_Now = 0;
DWORD WINAPI TestClock() { return g_Now; }

const unsigned long LOOPBACK_2 = 0x7F000002UL;  // 127.0.0.2
const unsigned long DOC_ADDRESS = 0xC0000201UL;  // 192.0.2.1

std::vector<std::string> Lines()
{
    std::vector<std::string> lines;
    for (const std::string& message : vttest::LogMessages())
        if (message.compare(0, 10, "CM::Start:") == 0)
            lines.push_back(message);
    return lines;
}

class ListenFailuresTest : public ::testing::Test {
protected:
    // Near the wrap of the tick counter, which a series may span.
    void SetUp() override
    {
        vttest::UseFreshLog("relay_listen_failures.log");
        g_Now = 0xFFFFFFFFUL - 1500;
    }
    CListenFailures failures{&TestClock};
};

TEST_F(ListenFailuresTest, ASeriesIsToldOnceAndAgainOnlyWhenItsAddressOrCauseChanges)
{
    // One try after another, 5 s apart, as the main window's timer makes them.
    struct Try {
        unsigned long address;
        CSocketComm::ListenStep step;
        int error;
        bool told;
    };
    const Try tries[] = {
        {INADDR_ANY, CSocketComm::LISTEN_BIND, WSAEADDRINUSE, true},
        {INADDR_ANY, CSocketComm::LISTEN_BIND, WSAEADDRINUSE, false},
        {INADDR_ANY, CSocketComm::LISTEN_BIND, WSAEADDRINUSE, false},
        {INADDR_ANY, CSocketComm::LISTEN_INSTALL, 0, true},         // another cause
        {INADDR_ANY, CSocketComm::LISTEN_INSTALL, 0, false},
        {DOC_ADDRESS, CSocketComm::LISTEN_BIND, WSAEADDRNOTAVAIL, true},  // another address
        {DOC_ADDRESS, CSocketComm::LISTEN_BIND, WSAEADDRNOTAVAIL, false},
        {DOC_ADDRESS, CSocketComm::LISTEN_BIND, WSAEACCES, true},  // another error
        {DOC_ADDRESS, CSocketComm::LISTEN_SOCKET, WSAENOBUFS, true},
    };
    size_t told = 0;
    for (const Try& t : tries) {
        SCOPED_TRACE(std::to_string(&t - tries));
        EXPECT_EQ(failures.SameSeries(t.address), &t != tries && t.address == (&t - 1)->address);
        failures.Failed(t.address, t.step, t.error);
        if (t.told)
            ++told;
        EXPECT_EQ(Lines().size(), told);
        g_Now += VT_LISTEN_RETRY_MS;
    }
    EXPECT_EQ(Lines(), (std::vector<std::string>{
                           "CM::Start:Port 5492 could not be taken (another program may listen on "
                           "it), trying again every 5 s",
                           "CM::Start:The listener is still in use by another thread, trying "
                           "again every 5 s",
                           "CM::Start:Could not listen on 192.0.2.1:5492 (error 10049), trying "
                           "again every 5 s",
                           "CM::Start:Could not listen on 192.0.2.1:5492 (error 10013), trying "
                           "again every 5 s",
                           "CM::Start:Could not make a socket to listen with (error 10055), "
                           "trying again every 5 s",
                       }));
}

TEST_F(ListenFailuresTest, TheRecoveryCountsFromTheSeriesFirstFailure)
{
    failures.Failed(LOOPBACK_2, CSocketComm::LISTEN_BIND, WSAEADDRNOTAVAIL);
    // The cause changes midway: the series goes on from its first failure.
    g_Now += 20000;
    failures.Failed(LOOPBACK_2, CSocketComm::LISTEN_INSTALL, 0);
    g_Now += 27999;
    failures.Listening(LOOPBACK_2);
    // Over: the next success tells nothing, the next failure begins a series of its own.
    failures.Listening(LOOPBACK_2);
    EXPECT_FALSE(failures.SameSeries(LOOPBACK_2));
    const std::vector<std::string> lines = Lines();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[2], "CM::Start:Listening on 127.0.0.2:5492 after 47 s of trying");

    failures.Failed(LOOPBACK_2, CSocketComm::LISTEN_BIND, WSAEADDRNOTAVAIL);
    EXPECT_EQ(Lines().size(), 4u);
    // The settings keep Start from trying: the series ends without a recovery.
    failures.Forget();
    g_Now += 3000;
    failures.Listening(LOOPBACK_2);
    EXPECT_EQ(Lines().size(), 4u);
}

}  // namespace
