// The installer's helper, step by step inside the test: the administrator's lists of
// viewers and profiles, and the log files' rights (Wine keeps no access lists on its
// files, so the grant itself is checked on the list the helper writes).
#include "VtSetup.h"
#include "WineTest.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <aclapi.h>
#include <sddl.h>

#include <string>
#include <vector>

namespace {

struct ViewersCase {
    const char* list;
    const char* normalised;  // null: refused
};

TEST(SetupHelper, ViewersListsAreCheckedBeforeTheFirewallSeesThem)
{
    const ViewersCase cases[] = {
        {"LocalSubnet", "LocalSubnet"},
        {"localsubnet", "localsubnet"},
        {"*", "*"},
        {"10.1.0.0/16", "10.1.0.0/16"},
        {" 10.20.0.0/16 , 192.0.2.7 ", "10.20.0.0/16,192.0.2.7"},
        {"10.0.0.0/255.0.0.0", "10.0.0.0/255.0.0.0"},
        {"192.0.2.1-192.0.2.99", "192.0.2.1-192.0.2.99"},
        {"0.0.0.0/0", "0.0.0.0/0"},
        {"255.255.255.255/32", "255.255.255.255/32"},
        {"", nullptr},
        {"  ", nullptr},
        {"10.1.0.0/33", nullptr},
        {"10.1.0.0/", nullptr},
        {"10.1.0.0/255.0.255.0", nullptr},  // not a mask
        {"10.1.0", nullptr},
        {"10.1.0.256", nullptr},
        {"10.1.0.1.5", nullptr},
        {"1000.1.0.1", nullptr},
        {"192.0.2.99-192.0.2.1", nullptr},  // backwards
        {"10.1.0.0/16,", nullptr},
        {",10.1.0.0/16", nullptr},
        {"10.1.0.0/16,,192.0.2.7", nullptr},
        {"everyone", nullptr},
        {"LocalSubnet;10.1.0.0/16", nullptr},
        {"fe80::1", nullptr},
        {"10.1.0.0 /16", "10.1.0.0/16"},  // blanks around every part, as the bridge reads it
    };
    for (const ViewersCase& c : cases) {
        SCOPED_TRACE(std::string("\"") + c.list + "\"");
        std::string normalised = "untouched", problem;
        const bool ok = vtsetup::CheckViewers(c.list, &normalised, &problem);
        if (c.normalised) {
            EXPECT_TRUE(ok) << problem;
            EXPECT_EQ(normalised, c.normalised);
        } else {
            EXPECT_FALSE(ok) << "accepted as " << normalised;
            EXPECT_EQ(normalised, "untouched");
            EXPECT_NE(problem, "");
        }
    }
}

struct ProfilesCase {
    const char* list;
    long mask;               // 0: refused
    const char* normalised;
};

TEST(SetupHelper, ProfilesListsAreCheckedBeforeTheFirewallSeesThem)
{
    const ProfilesCase cases[] = {
        {"domain,private", 3, "domain,private"},
        {"public", 4, "public"},
        {" Public , DOMAIN ", 5, "domain,public"},
        {"private,private", 2, "private"},
        {"domain,private,public", 7, "domain,private,public"},
        {"", 0, nullptr},
        {" ", 0, nullptr},
        {"domain,", 0, nullptr},
        {"domain,,public", 0, nullptr},
        {"all", 0, nullptr},
        {"domain;private", 0, nullptr},
        {"publics", 0, nullptr},
    };
    for (const ProfilesCase& c : cases) {
        SCOPED_TRACE(std::string("\"") + c.list + "\"");
        long mask = -1;
        std::string normalised = "untouched", problem;
        const bool ok = vtsetup::CheckProfiles(c.list, &mask, &normalised, &problem);
        if (c.mask) {
            EXPECT_TRUE(ok) << problem;
            EXPECT_EQ(mask, c.mask);
            EXPECT_EQ(normalised, c.normalised);
        } else {
            EXPECT_FALSE(ok) << "accepted as " << normalised;
            EXPECT_EQ(mask, -1);
            EXPECT_NE(problem, "");
        }
    }
}

std::string Sddl(PACL acl)
{
    SECURITY_DESCRIPTOR descriptor;
    InitializeSecurityDescriptor(&descriptor, SECURITY_DESCRIPTOR_REVISION);
    SetSecurityDescriptorDacl(&descriptor, TRUE, acl, FALSE);
    char* text = nullptr;
    std::string result;
    if (ConvertSecurityDescriptorToStringSecurityDescriptorA(&descriptor, SDDL_REVISION_1,
                                                             DACL_SECURITY_INFORMATION, &text, nullptr)) {
        result = text;
        LocalFree(text);
    }
    return result;
}

// Users may read the logs and write into them, and nothing else: no delete (so no rename),
// no attributes, no rights, no ownership; nothing is inherited from the folder that could
// give them more.
TEST(SetupHelper, TheLogsAccessListLetsUsersReadAndWriteTheirContentsOnly)
{
    PACL acl = nullptr;
    ASSERT_EQ(vtsetup::LogAcl(&acl), 0ul);
    ASSERT_NE(acl, nullptr);
    EXPECT_EQ(vtsetup::AclText(acl), "D:(A;;FA;;;SY)(A;;FA;;;BA)(A;;0x12008f;;;BU)");
    const unsigned long forbidden = DELETE | WRITE_DAC | WRITE_OWNER | FILE_WRITE_ATTRIBUTES |
                                    FILE_WRITE_EA | FILE_DELETE_CHILD;
    EXPECT_EQ(vtsetup::USERS_LOG_RIGHTS & forbidden, 0ul);
    // What the bridge asks for when it appends, copies and cuts.
    const unsigned long needed = FILE_READ_DATA | FILE_WRITE_DATA | FILE_APPEND_DATA | SYNCHRONIZE;
    EXPECT_EQ(vtsetup::USERS_LOG_RIGHTS & needed, needed);
    LocalFree(acl);
}

// The helper's own copy of a log, in a folder of the test's.
std::string TestDir()
{
    const std::string dir = vttest::WinePath(std::string(VT_TESTS_DIR)) + "\\setup-helper\\";
    CreateDirectoryA(dir.c_str(), nullptr);
    return dir;
}

DWORD SizeOf(const std::string& path)
{
    WIN32_FILE_ATTRIBUTE_DATA data = {};
    return GetFileAttributesExA(path.c_str(), GetFileExInfoStandard, &data) ? data.nFileSizeLow : ~0u;
}

// Whatever a user did to a log, the step goes through and keeps what the log holds: a
// log made read-only, and one held open without sharing, as any program may.
TEST(SetupHelper, TheLogFilesAreMadeWhenMissingAndKeptWhateverAUserDidToThem)
{
    const std::string dir = TestDir();
    const std::string missing = dir + "missing.log";
    const std::string kept = dir + "kept.log";
    const std::string readOnly = dir + "read-only.log";
    const std::string held = dir + "held.log";
    DeleteFileA(missing.c_str());
    for (const std::string& path : {kept, readOnly, held}) {
        SetFileAttributesA(path.c_str(), FILE_ATTRIBUTE_NORMAL);
        HANDLE file = CreateFileA(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
        ASSERT_NE(file, INVALID_HANDLE_VALUE);
        DWORD written = 0;
        WriteFile(file, "yesterday\r\n", 11, &written, nullptr);
        CloseHandle(file);
    }
    ASSERT_TRUE(SetFileAttributesA(readOnly.c_str(), FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN));
    HANDLE holder = CreateFileA(held.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(holder, INVALID_HANDLE_VALUE);

    for (const std::string& path : {missing, kept, readOnly, held}) {
        std::string detail;
        EXPECT_NE(vtsetup::PrepareLog(path, &detail), vtsetup::LogFile::LEFT_ALONE) << path << ": " << detail;
    }
    CloseHandle(holder);
    EXPECT_EQ(SizeOf(missing), 0u) << "not created";
    for (const std::string& path : {kept, readOnly, held})
        EXPECT_EQ(SizeOf(path), 11u) << path << " lost its lines";
    EXPECT_EQ(GetFileAttributesA(readOnly.c_str()) & (FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN), 0u)
        << "the bridge could not write it";

    // What cannot be done is said, not failed on.
    const std::string folder = dir + "a-folder.log";
    CreateDirectoryA(folder.c_str(), nullptr);
    for (const std::string& path : {dir + "no-such-folder\\VTBridge.log", folder}) {
        std::string detail;
        EXPECT_EQ(vtsetup::PrepareLog(path, &detail), vtsetup::LogFile::LEFT_ALONE) << path;
        EXPECT_NE(detail, "") << path;
    }
}

// The package's check before anything changes: each property's mistakes, named with the
// property and its value; a folder outside Program Files is refused.
TEST(SetupHelper, EveryPropertyIsCheckedBeforeTheInstallChangesAnything)
{
    const vtsetup::Properties good{"10.1.0.0/16", "domain,private", "1", "", "C:\\Program Files (x86)\\Ostrevan\\Vantrel-Bridge\\",
                                   "C:\\Program Files (x86)\\"};
    EXPECT_EQ(vtsetup::CheckProperties(good), std::vector<std::string>{});
    const struct {
        void (*spoil)(vtsetup::Properties*);
        const char* message;  // the start of the one message
    } cases[] = {
        {[](vtsetup::Properties* p) { p->viewers = "10.1.0.0/16,typo"; },
         "VIEWERS=\"10.1.0.0/16,typo\" refused: \"typo\" is no address"},
        {[](vtsetup::Properties* p) { p->profiles = "domain,pubic"; },
         "FIREWALLPROFILES=\"domain,pubic\" refused: \"pubic\" is no profile"},
        {[](vtsetup::Properties* p) { p->autostart = "yes"; },
         "AUTOSTART=\"yes\" refused: it is 1 (start with Windows) or 0 (do not), nothing else"},
        {[](vtsetup::Properties* p) { p->autostart = ""; }, "AUTOSTART=\"\" refused"},
        {[](vtsetup::Properties* p) { p->allowedViewers = "LocalSubnet"; }, "ALLOWEDVIEWERS=\"LocalSubnet\" refused"},
        {[](vtsetup::Properties* p) { p->allowedViewers = "*,10.0.0.1"; },
         "ALLOWEDVIEWERS=\"*,10.0.0.1\" refused: \"*\" stands alone (ALLOWEDVIEWERS=* is every address), not as an "
         "item of a list"},
        {[](vtsetup::Properties* p) { p->allowedViewers = "10.1.0.0/16,,192.0.2.7"; },
         "ALLOWEDVIEWERS=\"10.1.0.0/16,,192.0.2.7\" refused"},
        {[](vtsetup::Properties* p) { p->installDir = "C:\\VantrelBridge\\"; },
         "INSTALLDIR=\"C:\\VantrelBridge\\\" refused: the bridge is installed only below C:\\Program Files (x86)\\"},
        {[](vtsetup::Properties* p) { p->installDir = "C:\\Program Files (x86)\\..\\Users\\Public\\"; },
         "INSTALLDIR=\"C:\\Program Files (x86)\\..\\Users\\Public\\\" refused"},
        {[](vtsetup::Properties* p) { p->installDir = "C:\\Program Files (x86)\\"; }, "INSTALLDIR=\"C:\\Program Files (x86)\\\" refused"},
        {[](vtsetup::Properties* p) { p->installDir = "C:\\Program Files (x86)Evil\\"; }, "INSTALLDIR=\"C:\\Program Files (x86)Evil\\\" refused"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        vtsetup::Properties p = good;
        c.spoil(&p);
        const std::vector<std::string> problems = vtsetup::CheckProperties(p);
        ASSERT_EQ(problems.size(), 1u);
        EXPECT_EQ(problems[0].rfind(c.message, 0), 0u) << problems[0];
    }
    vtsetup::Properties lower = good;
    lower.installDir = "c:\\program files (x86)\\Ostrevan\\Vantrel-Bridge\\";
    EXPECT_EQ(vtsetup::CheckProperties(lower), std::vector<std::string>{}) << "a folder's name in another case";
}

// What the check lets through must be what the installed bridge and Windows take it to be:
// Windows reads "/" as "\" in a path, so "x/../.." leaves Program Files as "\.." does
// (msiexec installed the bridge into C:\users\Public\x with the first case); and the
// bridge reads no AllowedViewers longer than 4094 characters.
TEST(SetupHelper, TheCheckRefusesWhatWindowsAndTheBridgeReadOtherwise)
{
    const vtsetup::Properties good{"10.1.0.0/16", "domain,private", "1", "", "C:\\Program Files (x86)\\Ostrevan\\Vantrel-Bridge\\",
                                   "C:\\Program Files (x86)\\"};
    std::string longList;
    while (longList.size() < 5000)
        longList += "10.1.0.1,";
    longList += "10.1.0.1";
    const struct {
        const char* name;
        std::string installDir, allowedViewers;
        const char* message;  // the start of the one message
    } cases[] = {
        {"up and out with forward slashes", "C:\\Program Files (x86)\\x/../../users/Public/x\\", "", "INSTALLDIR="},
        {"a list longer than the bridge reads", good.installDir, longList, "ALLOWEDVIEWERS="},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        vtsetup::Properties p = good;
        p.installDir = c.installDir;
        p.allowedViewers = c.allowedViewers;
        const std::vector<std::string> problems = vtsetup::CheckProperties(p);
        EXPECT_EQ(problems.size(), 1u);
        if (problems.size() != 1)
            continue;
        EXPECT_EQ(problems[0].rfind(c.message, 0), 0u) << problems[0];
    }
}

// The folder is compared with Program Files as Windows opens both: a "\\?\" in front, a
// short (8.3) name, "." and ".." are what they resolve to, and a 64-bit Windows has two
// Program Files folders, either safe. The folders are this prefix's own, so that the short
// names are the file system's.
TEST(SetupHelper, TheFolderIsComparedWithProgramFilesAsWindowsResolvesThem)
{
    char folder[MAX_PATH] = "";
    ASSERT_TRUE(ExpandEnvironmentStringsA("%ProgramFiles%\\", folder, MAX_PATH));
    const std::string programFiles = folder;
    char shortName[MAX_PATH] = "";
    ASSERT_NE(GetShortPathNameA(programFiles.c_str(), shortName, MAX_PATH), 0u);
    const std::string below = programFiles + "Ostrevan\\Vantrel-Bridge\\";
    const struct {
        const char* name;
        std::string installDir, programFiles64;
        bool good;
    } cases[] = {
        {"as given", below, "", true},
        {"with \\\\?\\ in front", "\\\\?\\" + below, "", true},
        {"by its short name", std::string(shortName) + "Ostrevan\\Vantrel-Bridge\\", "", true},
        {"down and up again", programFiles + "Ostrevan\\x\\..\\Vantrel-Bridge\\", "", true},
        {"below the 64-bit folder", "D:\\Program Files\\Ostrevan\\", "D:\\Program Files\\", true},
        {"with \\\\?\\ and up and out", "\\\\?\\" + programFiles + "x\\..\\..\\Users\\", "", false},
        {"short name, then up and out", std::string(shortName) + "x/../../Users/", "", false},
        {"Program Files itself by a dot", programFiles + ".\\", "", false},
        {"a relative folder", "Ostrevan\\Vantrel-Bridge\\", "", false},
        {"beside the 64-bit folder", "D:\\Program Files Evil\\", "D:\\Program Files\\", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.name) + ": " + c.installDir);
        std::string problem;
        EXPECT_EQ(vtsetup::CheckInstallDir(c.installDir, programFiles, c.programFiles64, &problem), c.good)
            << problem << " (resolved: " << vtsetup::ResolvedFolder(c.installDir) << ")";
    }
}

// A folder Windows cannot make is refused by the check, before an upgrade removes the
// older version, each with the reason that names the part at fault; a path too long for
// the files the package puts there has a reason of its own, not "outside Program Files".
TEST(SetupHelper, AFolderWindowsCannotMakeIsRefusedForWhatIsWrongWithIt)
{
    char folder[MAX_PATH] = "";
    ASSERT_TRUE(ExpandEnvironmentStringsA("%ProgramFiles%\\", folder, MAX_PATH));
    const std::string programFiles = folder;
    const std::string maker = programFiles + "Ostrevan\\";
    const struct {
        std::string installDir;
        const char* reason;  // in the refusal; null: good
    } cases[] = {
        {maker + "Vantrel-Bridge\\", nullptr},
        {maker + "Vantrel-Bridge", nullptr},
        {maker + "x\\..\\Vantrel-Bridge\\", nullptr},
        {maker + "Vantrel.Bridge 2\\", nullptr},
        {maker + "CONSOLE\\", nullptr},
        {maker + "COM0\\", nullptr},
        {maker + "Vantrel>Bridge\\", "\"Vantrel>Bridge\" holds a character no folder's name may hold"},
        {maker + "a<b", "\"a<b\" holds"},
        {maker + "ads:s\\", "\"ads:s\" holds"},
        {maker + "a\"b\\", "holds a character"},
        {maker + "a|b\\", "holds a character"},
        {maker + "what?\\", "holds a character"},
        {maker + "any*\\", "holds a character"},
        {maker + "tab\there\\", "holds a character"},
        {maker + "...\\dots\\", "\"...\" is only dots"},
        {maker + "CON\\x\\", "\"CON\" is a name Windows keeps for a device"},
        {maker + "nul.txt\\", "\"nul.txt\" is a name Windows keeps for a device"},
        {maker + "Lpt9\\", "a name Windows keeps for a device"},
        {maker + "com1 .log\\", "a name Windows keeps for a device"},
        {maker + "aux", "a name Windows keeps for a device"},
        {maker + "Vantrel-Bridge.\\", "\"Vantrel-Bridge.\" ends in a dot or a space"},
        {maker + "Vantrel-Bridge \\x\\", "\"Vantrel-Bridge \" ends in a dot or a space"},
        {maker + std::string(279 - maker.size(), 'v') + "\\", "characters long; with policy\\fr-CA\\VantrelBridge.adml"},
        {maker + std::string(MAX_PATH - 32 - maker.size(), 'v') + "\\", "characters long"},
        {maker + std::string(MAX_PATH - 33 - maker.size(), 'v') + "\\", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.installDir);
        std::string problem;
        const bool good = vtsetup::CheckInstallDir(c.installDir, programFiles, "", &problem);
        EXPECT_EQ(good, c.reason == nullptr) << problem;
        if (c.reason)
            EXPECT_NE(problem.find(c.reason), std::string::npos) << problem;
    }
}

// "*" with blanks around it is "*" to the package, as the check reads it; a list keeps
// its items as given.
TEST(SetupHelper, TheMachineListIsWrittenWithoutTheBlanksAroundIt)
{
    const struct {
        const char* given;
        const char* written;
    } cases[] = {{" *", "*"}, {"* ", "*"}, {"\t* \t", "*"}, {" 10.0.0.1, 10.0.0.2 ", "10.0.0.1, 10.0.0.2"}, {"", ""}};
    for (const auto& c : cases)
        EXPECT_EQ(vtsetup::AllowedViewersToWrite(c.given), c.written) << "\"" << c.given << "\"";
}

// A value the last install remembered, which this package refuses, is named as such with
// what to give instead: the administrator never typed it. "*" is the way back to every
// address, which an empty ALLOWEDVIEWERS (not given) cannot say.
TEST(SetupHelper, ARememberedValueThatIsRefusedIsNamedAsRemembered)
{
    vtsetup::Properties p{"LocalSubnet", "domain,private", "1", "LocalSubnet", "C:\\Program Files\\Ostrevan\\Vantrel-Bridge\\",
                          "C:\\Program Files\\", "", "", {"VIEWERS", "ALLOWEDVIEWERS"}};
    EXPECT_EQ(vtsetup::CheckProperties(p),
              std::vector<std::string>{"ALLOWEDVIEWERS=\"LocalSubnet\", remembered from the last install, refused: "
                                       "\"LocalSubnet\" is a word of the firewall's list (VIEWERS) only; give "
                                       "ALLOWEDVIEWERS on the command line to replace it (ALLOWEDVIEWERS=* for every "
                                       "address)"});
    p.allowedViewers = "*";
    EXPECT_EQ(vtsetup::CheckProperties(p), std::vector<std::string>{}) << "\"*\" is every address";
    p.allowedViewers = "10.1.0.0/16,*";
    EXPECT_EQ(vtsetup::CheckProperties(p).size(), 1u) << "\"*\" is a word of its own, not an item";
}

// The notes go to the sink the custom action gives (the Windows Installer log), each as
// one line with the helper's name in front; no file is written.
TEST(SetupHelper, TheNotesGoToTheSinkAndToNoFile)
{
    std::vector<std::string> lines;
    vtsetup::SetNoteSink([](const char* line, void* context) { static_cast<std::vector<std::string>*>(context)->push_back(line); },
                         &lines);
    const std::string dir = TestDir();
    EXPECT_EQ(vtsetup::Run({"firewall", "everyone", "command line", "domain", "default", "install"}, dir),
              vtsetup::EXIT_BAD_VIEWERS);
    EXPECT_EQ(vtsetup::Run({"logs-remove"}, ""), vtsetup::EXIT_USAGE);
    vtsetup::SetNoteSink(nullptr, nullptr);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "vtsetup: firewall: VIEWERS=\"everyone\" refused: \"everyone\" is no address, range or mask; nothing changed");
    EXPECT_EQ(lines[1], "vtsetup: no program folder given (\"\")");
    char windows[MAX_PATH] = "";
    GetSystemWindowsDirectoryA(windows, MAX_PATH);
    EXPECT_EQ(GetFileAttributesA((std::string(windows) + "\\Temp\\VantrelBridge-setup.log").c_str()),
              INVALID_FILE_ATTRIBUTES);
}

}  // namespace
