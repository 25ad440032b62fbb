// The queue of the relay threads' states on their way to the main window: the order they
// were reported in, and a run left behind that can never paint again once it is closed,
// however its thread's reports fall around the close. A thread of the test's own stands
// in for the UI TCP thread.
#include "WineTest.h"

#include "relay/StateReports.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace {

RelayStatus Status(RelayState state, unsigned long viewer = 0, unsigned long since = 0)
{
    RelayStatus status;
    status.state = state;
    status.viewer = viewer;
    status.visitStart = since;
    return status;
}

TEST(StateReports, EachReportIsTakenOnceInTheOrderItWasPut)
{
    CStateReports reports;
    const RelayStatus put[] = {Status(RelayState::Negotiating),
                               Status(RelayState::Connected, 0x7f000001, 1234),
                               Status(RelayState::Negotiating, 0x7f000001, 1234),
                               Status(RelayState::Suspended)};
    for (const RelayStatus& status : put)
        ASSERT_TRUE(reports.Put(status));
    for (const RelayStatus& wanted : put) {
        RelayStatus got;
        ASSERT_TRUE(reports.Take(&got));
        EXPECT_EQ(static_cast<int>(wanted.state), static_cast<int>(got.state));
        EXPECT_EQ(wanted.viewer, got.viewer);
        EXPECT_EQ(wanted.visitStart, got.visitStart);
    }
    RelayStatus none;
    EXPECT_FALSE(reports.Take(&none));
}

// Stop closes the queue of a run whose thread it left behind while that thread may be
// reporting: nothing of the thread's is taken after the close, and the next run's reports
// come through again once it is open.
TEST(StateReports, AfterTheCloseNoReportOfTheThreadLeftBehindIsTaken)
{
    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        CStateReports reports;
        std::atomic<bool> going{true};
        std::atomic<int> refused{0};
        std::thread behind([&] {
            while (going) {
                if (!reports.Put(Status(RelayState::Negotiating)))
                    ++refused;
            }
        });
        RelayStatus got;
        ASSERT_TRUE(vttest::WaitFor([&] { return reports.Take(&got); }, 5000))
            << "the thread's reports did not come";
        reports.Close();
        // Reported on after the close, and refused.
        ASSERT_TRUE(vttest::WaitFor([&] { return refused > 100; }, 5000));
        EXPECT_FALSE(reports.Take(&got)) << "a report of the closed run was taken";
        going = false;
        behind.join();
        EXPECT_FALSE(reports.Take(&got));

        reports.Open();
        ASSERT_TRUE(reports.Put(Status(RelayState::Waiting)));
        ASSERT_TRUE(reports.Take(&got));
        EXPECT_EQ(static_cast<int>(RelayState::Waiting), static_cast<int>(got.state));
    }
}

}  // namespace
