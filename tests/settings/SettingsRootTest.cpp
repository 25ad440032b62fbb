// The choice of registry root and the two paths, made once per process from the
// "VantrelBridge.ini" beside the executable: each case runs the probe program from a
// folder of its own with its own settings file and reads back what it reported.
#include "RegistryFixture.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <stdio.h>
#include <string.h>

#include <fstream>
#include <map>
#include <string>

using namespace vttest;

namespace {

// The folder of this test program, with its trailing backslash.
std::string TestsDir()
{
    char name[MAX_PATH];
    const DWORD length = GetModuleFileNameA(nullptr, name, MAX_PATH);
    std::string path(name, length);
    return path.substr(0, path.rfind('\\') + 1);
}

void WriteWholeFile(const std::string& path, const std::string& text)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

using Report = std::map<std::string, std::string>;

// Copies the probe into folder (created as needed) as "p.exe", puts ini beside it
// (nothing when ini is null), runs it and returns its report: root, log, dir, logpath,
// inipath.
Report RunProbe(const std::string& folder, const char* ini)
{
    Report report;
    CreateDirectoryA(folder.c_str(), nullptr);
    const std::string exe = folder + "\\p.exe";
    const std::string iniPath = folder + "\\VantrelBridge.ini";
    // Beside the probe: tests that run at the same time never share a report.
    const std::string out = folder + "\\probe.out";
    const std::string probe = TestsDir() + "settings-probe\\settings_probe.exe";
    EXPECT_TRUE(CopyFileA(probe.c_str(), exe.c_str(), FALSE))
        << exe << ": error " << GetLastError();
    DeleteFileA(iniPath.c_str());
    if (ini)
        WriteWholeFile(iniPath, ini);
    DeleteFileA(out.c_str());

    std::string command = "\"" + exe + "\" \"" + out + "\"";
    STARTUPINFOA startup = {};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process = {};
    if (!CreateProcessA(exe.c_str(), &command[0], nullptr, nullptr, FALSE, CREATE_NO_WINDOW,
                        nullptr, folder.c_str(), &startup, &process)) {
        ADD_FAILURE() << "cannot start " << exe << ": error " << GetLastError();
        return report;
    }
    EXPECT_EQ(WaitForSingleObject(process.hProcess, 30000), WAIT_OBJECT_0);
    DWORD code = 1;
    GetExitCodeProcess(process.hProcess, &code);
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    EXPECT_EQ(code, 0u) << "the probe failed in " << folder;

    std::ifstream in(out);
    std::string line;
    while (std::getline(in, line)) {
        const size_t at = line.find('=');
        if (at != std::string::npos)
            report[line.substr(0, at)] = line.substr(at + 1);
    }
    return report;
}

class SettingsRoot : public ProductKeyTest {};

}  // namespace

TEST_F(SettingsRoot, RegLocalOfOneSelectsTheMachineAndAnythingElseTheUser)
{
    // Distinct "Log" values tell which root the probe really read.
    PutText(HKEY_LOCAL_MACHINE, "Log", "1");
    PutText(HKEY_CURRENT_USER, "Log", "0");
    struct Case {
        const char* ini;  // null: no settings file at all
        const char* root;
    } cases[] = {
        {nullptr, "HKCU"},
        {"", "HKCU"},
        {"[Settings]\r\nOther=1\r\n", "HKCU"},
        {"[Other]\r\nRegLocal=1\r\n", "HKCU"},
        {"[Settings]\r\nRegLocal=1\r\n", "HKLM"},
        {"[Settings]\r\nRegLocal = 1 \r\n", "HKLM"},
        {"[Settings]\r\nRegLocal=1x\r\n", "HKLM"},
        {"[Settings]\r\nRegLocal=0\r\n", "HKCU"},
        {"[Settings]\r\nRegLocal=2\r\n", "HKCU"},
        {"[Settings]\r\nRegLocal=-1\r\n", "HKCU"},
        {"[Settings]\r\nRegLocal=\r\n", "HKCU"},
        {"[Settings]\r\nRegLocal=yes\r\n", "HKCU"},
        {"[Settings]\r\nRegLocal=4294967297\r\n", "HKCU"},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.ini ? c.ini : "(no file)");
        const std::string folder = TestsDir() + "settings-root-" + std::to_string(++n);
        Report r = RunProbe(folder, c.ini);
        EXPECT_EQ(r["root"], c.root);
        EXPECT_EQ(r["log"], strcmp(c.root, "HKLM") == 0 ? "1" : "0")
            << "settings read from the other root";
        // The paths are formed once, however often InitPaths runs.
        EXPECT_EQ(r["dir"], folder + "\\");
        EXPECT_EQ(r["logpath"], folder + "\\VantrelBridge.log");
        EXPECT_EQ(r["inipath"], folder + "\\VantrelBridge.ini");
    }
}

TEST(SettingsPaths, LongProgramDirectoryNeverOverrunsThePaths)
{
    // Directory lengths with their trailing backslash: 242 is the longest for which
    // the directory and "VantrelBridge.ini" fit into 259 characters and a NUL. With 253
    // the probe's name (258 characters) is still a path Windows takes, but 250
    // characters of it end inside the directory: the last backslash of that cut name
    // names a folder above the program's.
    const std::string base = TestsDir() + "settings-long";
    CreateDirectoryA(base.c_str(), nullptr);
    int n = 0;
    for (size_t length : {242u, 243u, 246u, 250u, 253u}) {
        SCOPED_TRACE(length);
        std::string folder = base + "\\" + std::to_string(++n);
        CreateDirectoryA(folder.c_str(), nullptr);
        while (folder.size() + 1 < length) {
            const size_t room = length - folder.size() - 2;  // a backslash each side
            folder += "\\" + std::string(room > 120 ? 60 : room, 'd');
            CreateDirectoryA(folder.c_str(), nullptr);
        }
        ASSERT_EQ(folder.size() + 1, length);
        Report r = RunProbe(folder, "[Settings]\r\nRegLocal=0\r\n");
        EXPECT_EQ(r["root"], "HKCU");
        EXPECT_EQ(r["dir"], folder + "\\");
        for (const char* key : {"logpath", "inipath"}) {
            const std::string& path = r[key];
            EXPECT_LT(path.size(), 260u) << key;
            if (length + strlen("VantrelBridge.ini") < 260) {
                EXPECT_EQ(path.substr(0, length), folder + "\\") << key;
                EXPECT_EQ(path.size(), length + strlen("VantrelBridge.ini")) << key;
            } else {
                EXPECT_TRUE(path == "VantrelBridge.ini" || path == "VantrelBridge.log")
                    << key << " is neither cut off nor whole: " << path;
            }
        }
    }
}
