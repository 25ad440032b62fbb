// A full send buffer towards a viewer that reads as fast as its link allows: Write goes
// on as soon as the viewer has taken bytes, not in steps of its longest pause.
#include "NetTest.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

using namespace nettest;

namespace {

// As on a Windows PC with a slow viewer: the bridge's send buffer is full after a few
// kilobytes.
using SocketWritePace = SmallBuffersTest;

TEST_F(SocketWritePace, AFullSendBufferIsRefilledAsSoonAsThePeerTakesBytes)
{
    // Some tens of kilobytes at most are in flight between the two small buffers, so a
    // writer that paused 100 ms at every full buffer would need more than ten seconds
    // for these 4 MiB; one that waits for room finishes in a fraction of that even on a
    // loaded machine.
    std::vector<char> data(4 * 1024 * 1024);
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<char>(i * 13 + (i >> 12));
    std::vector<char> received;
    std::thread viewer = ReadOnThread(m_Viewer, received, data.size());
    const DWORD start = GetTickCount();
    EXPECT_EQ(m_Conn.Write(data.data(), static_cast<ULONG>(data.size()), nullptr), S_OK);
    const DWORD took = Since(start);
    viewer.join();
    EXPECT_TRUE(received == data) << "every byte, in order";
    EXPECT_LT(took, 5000u) << "the write waited in fixed steps instead of for room";
}

}  // namespace
