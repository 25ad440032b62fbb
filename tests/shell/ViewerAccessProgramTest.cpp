// The program's tray state when its settings file keeps the relay from listening: a
// malformed "AllowedViewers" or a "ListenAddress" this PC does not have shows Suspended,
// not Waiting, and Suspend and Start read the corrected file.
#include "ProgramHarness.h"

#include "res/resource.h"

#include <gtest/gtest.h>

namespace vtshell {
namespace {

class ViewerAccessProgram : public ::testing::Test {
protected:
    void SetUp() override { DeleteProductKey(); }
    void TearDown() override { DeleteProductKey(); }

    // Starts the program and waits until its Start has read the settings file (the
    // line is written there); the tray state then is the one Start left.
    void StartAndWaitForLine(const std::string& line)
    {
        ASSERT_TRUE(bridge.Start());
        ASSERT_NE(bridge.WaitWindow(), nullptr) << "no main window";
        ASSERT_TRUE(WaitFor([&] { return bridge.Log().find(line) != std::string::npos; }, 15000))
            << "no line: " << line << "\n" << bridge.Log();
    }

    size_t Count(const std::string& text) const { return bridge.LogCount(text); }

    BridgeProgram bridge;
};

TEST_F(ViewerAccessProgram, SettingsThatKeepTheRelayFromListeningShowWhyUntilCorrected)
{
    struct Case {
        const char* settings;
        const char* line;
        int state;
    };
    const Case cases[] = {
        {"AllowedViewers=10.1.0.0/16, 192.0.2.x\n",
         "CM::Start:Malformed item \"192.0.2.x\" in AllowedViewers, refusing every viewer",
         IDR_STATE_SUSPENDED},
        // An address this PC does not have (yet): tried again, and said so.
        {"ListenAddress=192.0.2.1\n",
         "SC::CreateListener:Could not bind to 192.0.2.1:5492 [WSAEADDRNOTAVAIL]",
         IDR_STATE_RETRYING},
        // A settings file that is there but cannot be read (here a folder of that name)
        // must not read as "every address".
        {nullptr, "CM::Start:Settings file ", IDR_STATE_SUSPENDED},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.settings);
        bridge.WriteFile("VantrelBridge.log", "");
        bridge.WriteFile("VTBridge.log", "");
        if (c.settings) {
            bridge.WriteFile("VantrelBridge.ini", std::string("[Settings]\n") + c.settings);
        } else {
            DeleteFileA((bridge.Dir() + "VantrelBridge.ini").c_str());
            ASSERT_TRUE(CreateDirectoryA((bridge.Dir() + "VantrelBridge.ini").c_str(), nullptr));
        }
        StartAndWaitForLine(c.line);
        EXPECT_EQ(bridge.TrayState(), c.state);
        EXPECT_FALSE(PortListens(VIEWER_PORT));
        EXPECT_EQ(Count(c.line), 1u);

        // Corrected: Suspend and Start listen again, with no restart of the program.
        if (!c.settings) {
            ASSERT_TRUE(RemoveDirectoryA((bridge.Dir() + "VantrelBridge.ini").c_str()));
        }
        bridge.WriteFile("VantrelBridge.ini", "[Settings]\nAllowedViewers=127.0.0.0/8\n");
        bridge.Command(ID_BRIDGE_SUSPEND);
        bridge.Command(ID_BRIDGE_START);
        EXPECT_TRUE(bridge.WaitTrayState(IDR_STATE_WAITING));
        EXPECT_TRUE(WaitFor([] { return PortListens(VIEWER_PORT); }, 10000));
        EXPECT_EQ(Count(c.line), 1u) << "logged once";
        ASSERT_TRUE(bridge.Close());
    }
}

// The profile functions end a value at a NUL: an entry that starts with one would read as
// empty, and so as "every address" (or the machine's list). Such a file is not gone by.
TEST_F(ViewerAccessProgram, ASettingsFileWithANulCharacterRefusesEveryViewer)
{
    const std::string line =
        "CM::Start:Settings file " + bridge.Dir() + "VantrelBridge.ini cannot be read (error 13), refusing every viewer";
    bridge.WriteFile("VTBridge.log", "");
    bridge.WriteFile("VantrelBridge.ini", std::string("[Settings]\nAllowedViewers=\0 192.0.2.7\n", 38));
    StartAndWaitForLine(line);
    EXPECT_EQ(bridge.TrayState(), IDR_STATE_SUSPENDED);
    EXPECT_FALSE(PortListens(VIEWER_PORT));
    ASSERT_TRUE(bridge.Close());
}

// Another program (any user's that may read the file: a scanner, a backup, an editor)
// opens the settings file without sharing it just as the relay starts again after a
// visit. Refusing every viewer meanwhile is right; staying so once the file can be read
// again is not, on a PC with nobody to pick Suspend and Start.
TEST_F(ViewerAccessProgram, ASettingsFileHeldOpenForAMomentDoesNotKeepTheRelayDownForGood)
{
    Handheld handheld;
    ASSERT_FALSE(handheld.Address().empty());
    bridge.WriteFile("VTBridge.log", "");
    bridge.WriteFile("VantrelBridge.ini", "[Settings]\nAllowedViewers=127.0.0.1\n");
    ASSERT_TRUE(bridge.Start(handheld.Address()));
    ASSERT_NE(bridge.WaitWindow(), nullptr);
    bridge.DismissSplash();
    ASSERT_TRUE(WaitFor([] { return PortListens(VIEWER_PORT); }, 15000)) << bridge.Log();
    {
        TestViewer viewer;
        ASSERT_TRUE(viewer.Connect());
        ASSERT_TRUE(bridge.WaitTrayState(IDR_STATE_CONNECTED, 30000)) << bridge.Log();
        // Held from before the visit ends until the Start after it has looked at it.
        const HANDLE held = CreateFileA((bridge.Dir() + "VantrelBridge.ini").c_str(), GENERIC_READ, 0, nullptr,
                                        OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
        ASSERT_NE(held, INVALID_HANDLE_VALUE);
        viewer.Close();
        const bool refused = WaitFor(
            [&] { return Count("VantrelBridge.ini cannot be read (error 32), refusing every viewer") > 0; }, 15000);
        CloseHandle(held);
        ASSERT_TRUE(refused) << bridge.Log();
    }
    // The file is readable again: the bridge listens again by itself.
    EXPECT_TRUE(WaitFor([] { return PortListens(VIEWER_PORT); }, 15000))
        << "still not listening 15 s after the file could be read again\n" << bridge.Log();
    EXPECT_TRUE(bridge.WaitTrayState(IDR_STATE_WAITING, 1000)) << bridge.TrayState();
    // Said once while held, and when it is over.
    EXPECT_EQ(Count("VantrelBridge.ini cannot be read (error 32), refusing every viewer"), 1u) << bridge.Log();
    EXPECT_EQ(Count("VantrelBridge.ini can be read again"), 1u) << bridge.Log();
    ASSERT_TRUE(bridge.Close());
}

}  // namespace
}  // namespace vtshell
