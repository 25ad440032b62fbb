// The fixture of the engine's end-to-end tests: a fake handheld behind the stand-in
// RAPI.DLL and a relay engine listening on the viewer port, both fresh for every test.
#pragma once

#include "RelayHarness.h"

#include "TestLog.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace vtrelay {

// A screen message's length as it travels: four bytes, most significant first.
inline std::string Be32(unsigned long v)
{
    std::string s(4, '\0');
    s[0] = static_cast<char>(v >> 24);
    s[1] = static_cast<char>(v >> 16);
    s[2] = static_cast<char>(v >> 8);
    s[3] = static_cast<char>(v);
    return s;
}

class RelayEngineTest : public ::testing::Test {
protected:
    // Each group of tests writes its own log.
    explicit RelayEngineTest(const char* logName) : m_LogName(logName) {}

    void SetUp() override
    {
        vttest::UseFreshLog(m_LogName);
        g_LogEnabled = 0;
        handheld.reset(new FakeHandheld);
        UseStandIn(handheld->Port());
        host.reset(new TestHost);
        host->Start();
        ASSERT_TRUE(host->WaitListening(5000));
    }
    void TearDown() override
    {
        host.reset();
        handheld.reset();
    }

    // Connects the n-th viewer of the test with these settings bytes and waits until the
    // engine serves it: the handheld has its n-th pair of streams.
    void Serve(Viewer& viewer, int n, int* ui, int* screen, unsigned char uiSettings = 0x02,
               unsigned char screenSettings = 0x02)
    {
        ASSERT_TRUE(host->WaitListening(10000)) << "viewer " << n;
        ASSERT_TRUE(viewer.Connect(uiSettings, screenSettings)) << "viewer " << n;
        ASSERT_TRUE(host->WaitConnected(15000)) << "set-up of viewer " << n;
        *ui = handheld->WaitStream("VtInvoke", n, 5000);
        *screen = handheld->WaitStream("VtScreen", n, 5000);
        ASSERT_GE(*ui, 0);
        ASSERT_GE(*screen, 0);
    }

    std::unique_ptr<FakeHandheld> handheld;
    std::unique_ptr<TestHost> host;

private:
    const char* m_LogName;
};

}  // namespace vtrelay
