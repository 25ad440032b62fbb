// The program as a standard user runs it from Program Files: the sandbox's standard user
// (VT_SANDBOX_USER=standard), in a folder of root's that the user may not add files to,
// with only the log files that the package makes writable.
#include "ProgramHarness.h"
#include "TestFiles.h"

#include "diag/Log.h"
#include "res/resource.h"

#include <gtest/gtest.h>

#include <stdlib.h>

#include <algorithm>
#include <string>

namespace vtshell {
namespace {

class StandardUserProgramTest : public ProgramFixture {
protected:
    void SetUp() override
    {
        if (!getenv("VT_SANDBOX_PROGRAM_DIR"))
            GTEST_SKIP() << "runs in the sandbox as a standard user (VT_SANDBOX_USER=standard)";
    }

    BridgeProgram bridge;
};


// Overwrites an existing file from its start, as far as this user may: no new file.
bool Fill(const std::string& path, const std::string& content)
{
    HANDLE file = CreateFileA(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                              nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return false;
    DWORD written = 0;
    const bool ok = WriteFile(file, content.data(), static_cast<DWORD>(content.size()), &written,
                              nullptr) &&
                    written == content.size() && SetEndOfFile(file);
    CloseHandle(file);
    return ok;
}

TEST_F(StandardUserProgramTest, RunsLogsAndRollsOverFromAFolderItMayNotAddTo)
{
    const std::vector<std::string> installed = vttest::NamesMatching(bridge.Dir() + "*", true);
    ASSERT_EQ(std::count(installed.begin(), installed.end(), "VTBridge.log.1"), 1) << "the sandbox makes the package's log files";
    HANDLE probe = CreateFileA((bridge.Dir() + "probe.txt").c_str(), GENERIC_WRITE, 0, nullptr,
                               CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_EQ(probe, INVALID_HANDLE_VALUE) << "the folder lets this user add files";

    // A log a few bytes short of full, in lines of its format: the program's first line
    // rolls it over.
    const std::string line = "2003/05/14 09:03:07.789(0x000001f8): an older line of the log\r\n";
    std::string full;
    while (full.size() + line.size() <= LOG_ROLL_BYTES - 10)
        full += line;
    ASSERT_TRUE(Fill(bridge.Dir() + "VTBridge.log", full));
    PutSetting("Log", "1");  // traces: lines from the start on

    ASSERT_TRUE(bridge.Start());
    ASSERT_NE(bridge.WaitWindow(), nullptr) << "no main window";
    ASSERT_TRUE(bridge.WaitTrayState(IDR_STATE_WAITING)) << "tray state " << bridge.TrayState();
    EXPECT_TRUE(WaitFor([&] { return bridge.ReadFile("VTBridge.log.1").size() == full.size(); },
                        10000))
        << "no roll-over: VTBridge.log holds " << bridge.Log().size() << " bytes";
    bridge.Command(ID_APP_EXIT);
    ASSERT_TRUE(bridge.WaitExit(30000));

    const std::string old = bridge.ReadFile("VTBridge.log.1");
    const std::string log = bridge.Log();
    EXPECT_TRUE(old == full) << "VTBridge.log.1 is not the full log (" << old.size() << " bytes)";
    EXPECT_FALSE(log.empty()) << "the program wrote nothing after the roll-over";
    EXPECT_EQ(log.find("an older line"), std::string::npos) << "the log was not emptied";
    EXPECT_LE(log.size(), LOG_ROLL_BYTES);
    EXPECT_EQ(log.substr(log.size() - 2), "\r\n");
    EXPECT_EQ(vttest::NamesMatching(bridge.Dir() + "*", true), installed) << "files came or went";
}

}  // namespace
}  // namespace vtshell
