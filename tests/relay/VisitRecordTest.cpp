// The record of a viewer's visit: how long it lasted and whether it is written at all,
// driven through its clock: no waiting, no sockets.
#include <winsock2.h>

#include "relay/VisitRecord.h"

#include "TestLog.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

DWORD g_Now = 0;
DWORD WINAPI TestClock() { return g_Now; }

std::vector<std::string> VisitLines()
{
    std::vector<std::string> lines;
    for (const std::string& message : vttest::LogMessages())
        if (message.find(" left after ") != std::string::npos)
            lines.push_back(message);
    return lines;
}

class VisitRecordTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        vttest::UseFreshLog("relay_visit_record.log");
        g_Now = 100000;
    }
    CVisitRecord visit{&TestClock};
    // Never connected: no counts, no peer.
    CSocketComm uiSocket, screenSocket;
};

TEST_F(VisitRecordTest, AVisitLastsUntilItsEndIsFirstNoticedNotUntilStopClosesIt)
{
    struct Case {
        const char* what;
        DWORD noticedAfter;  // 0: no thread noticed the end, Stop did
        DWORD closedAfter;
        const char* length;
    };
    const Case cases[] = {
        {"the viewer left", 1234, 15000, "1.234"},
        {"noticed twice", 2000, 2500, "2.000"},
        {"a Suspend during the visit", 0, 61007, "61.007"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        vttest::UseFreshLog(std::string("relay_visit_record_") + c.length + ".log");
        const DWORD start = g_Now;
        visit.Open();
        EXPECT_TRUE(visit.IsOpen());
        EXPECT_EQ(visit.StartTick(), start);
        if (c.noticedAfter) {
            g_Now = start + c.noticedAfter;
            visit.NoteEnd();
            // A second thread noticing the same end later changes nothing.
            g_Now += 400;
            visit.NoteEnd();
        }
        g_Now = start + c.closedAfter;
        visit.Close(uiSocket, screenSocket);
        EXPECT_FALSE(visit.IsOpen());
        EXPECT_EQ(VisitLines(),
                  std::vector<std::string>{std::string("CM::Stop:Viewer 0.0.0.0:0 left after ") +
                                           c.length + " s, 0 bytes from viewer, 0 bytes to viewer"});
    }
}

TEST_F(VisitRecordTest, NoVisitNoLine)
{
    // Stop without a visit, and a caller dropped before its Screen connection.
    visit.NoteEnd();
    visit.Close(uiSocket, screenSocket);
    visit.Open();
    visit.Drop();
    visit.NoteEnd();
    visit.Close(uiSocket, screenSocket);
    EXPECT_TRUE(VisitLines().empty());
    // A later visit is timed from its own start.
    visit.Open();
    g_Now += 10;
    visit.Close(uiSocket, screenSocket);
    EXPECT_EQ(VisitLines().size(), 1u);
    EXPECT_NE(VisitLines()[0].find(" left after 0.010 s"), std::string::npos);
}

}  // namespace
