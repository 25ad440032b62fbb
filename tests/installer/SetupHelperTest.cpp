// The installer's helper, step by step inside the test: the administrator's list of
// viewers, and the log files' rights (Wine keeps no access lists on its files, so the
// grant itself is checked on the list the helper writes).
#include "VtSetup.h"
#include "WineTest.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <aclapi.h>
#include <sddl.h>

#include <string>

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
        {"10.1.0.0 /16", nullptr},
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

// The access list a file in Program Files typically has: the system and administrators
// in full, Users read and run.
PACL ProgramFilesAcl(PSECURITY_DESCRIPTOR* descriptor)
{
    PACL acl = nullptr;
    BOOL present = FALSE, defaulted = FALSE;
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorA(
            "D:(A;;FA;;;SY)(A;;FA;;;BA)(A;;0x1200a9;;;BU)", SDDL_REVISION_1, descriptor, nullptr))
        return nullptr;
    GetSecurityDescriptorDacl(*descriptor, &present, &acl, &defaulted);
    return acl;
}

TEST(SetupHelper, TheLogsAccessListGrantsUsersModifyBesideWhatItHad)
{
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    PACL old = ProgramFilesAcl(&descriptor);
    ASSERT_NE(old, nullptr);
    EXPECT_FALSE(vtsetup::GrantsUsersModify(old)) << "read and run is no modify";

    PACL granted = nullptr;
    ASSERT_EQ(vtsetup::AddUsersModify(old, &granted), 0ul);
    ASSERT_NE(granted, nullptr);
    EXPECT_TRUE(vtsetup::GrantsUsersModify(granted)) << Sddl(granted);
    // Modify exactly (0x1301bf): read, write, append, run and delete, but neither changing
    // the rights nor taking ownership; the system's and administrators' entries stay.
    const std::string sddl = Sddl(granted);
    EXPECT_NE(sddl.find("(A;;0x1301bf;;;BU)"), std::string::npos) << sddl;
    EXPECT_NE(sddl.find("(A;;FA;;;SY)"), std::string::npos) << sddl;
    EXPECT_NE(sddl.find("(A;;FA;;;BA)"), std::string::npos) << sddl;
    LocalFree(granted);
    LocalFree(descriptor);
}

TEST(SetupHelper, TheLogFilesAreCreatedWhenMissingAndKeptWhenThere)
{
    const std::string dir = vttest::WinePath(std::string(VT_TESTS_DIR)) + "\\setup-helper\\";
    CreateDirectoryA(dir.c_str(), nullptr);
    const std::string missing = dir + "missing.log";
    const std::string kept = dir + "kept.log";
    DeleteFileA(missing.c_str());
    HANDLE file = CreateFileA(kept.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    DWORD written = 0;
    WriteFile(file, "yesterday\r\n", 11, &written, nullptr);
    CloseHandle(file);

    for (const std::string& path : {missing, kept}) {
        bool shown = false;
        std::string problem;
        EXPECT_TRUE(vtsetup::GrantUsersModify(path, &shown, &problem)) << path << ": " << problem;
        // Where the file system keeps access lists, the grant must show again.
        EXPECT_EQ(shown, vtsetup::UsersMayModify(path));
    }
    WIN32_FILE_ATTRIBUTE_DATA data = {};
    ASSERT_TRUE(GetFileAttributesExA(missing.c_str(), GetFileExInfoStandard, &data)) << "not created";
    EXPECT_EQ(data.nFileSizeLow, 0u);
    ASSERT_TRUE(GetFileAttributesExA(kept.c_str(), GetFileExInfoStandard, &data));
    EXPECT_EQ(data.nFileSizeLow, 11u) << "an existing log lost its lines";

    bool shown = false;
    std::string problem;
    EXPECT_FALSE(vtsetup::GrantUsersModify(dir + "no-such-folder\\VTBridge.log", &shown, &problem));
    EXPECT_NE(problem, "");
}

}  // namespace
