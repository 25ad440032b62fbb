// The package's life under Wine's own msiexec, as an administrator deploys it: a silent
// install puts everything in place and the installed program listens; a silent uninstall
// takes it all away but the user's settings key; the same version twice and a newer over
// an older behave as Windows Installer does; a newer one with a mistake fails before it
// changes anything. Each test starts from a fresh prefix. The build's own package: the
// English build's VantrelBridge.msi, the French build's VantrelBridge-fr-CA.msi (these
// tests carry the label "language", which the French build runs).
#include <winsock2.h>

#include "../shell/ProgramHarness.h"
#include "TestFiles.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <msi.h>
#include <objbase.h>
#include <shlobj.h>
#include <shobjidl.h>

#include "VtSetup.h"

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

using vtshell::GetSetting;
using vtshell::PortListens;
using vttest::WaitFor;
using vttest::WinePath;

// The package's UpgradeCode: every version of the bridge shares it.
const char* const UPGRADE_CODE = "{54067817-0095-4E11-8453-C79387D89C64}";
const char* const RUN_KEY = "Software\\Microsoft\\Windows\\CurrentVersion\\Run";
const char* const RUN_VALUE = "Vantrel-Bridge";
// Where the package remembers the administrator's choices for the next package.
const char* const CHOICES_KEY = "Software\\Ostrevan\\Vantrel-Bridge\\Setup";
// The Event Log's source, whose message file is the program.
const char* const EVENT_SOURCE_KEY =
    "SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\Vantrel-Bridge";
// The package of the next build: its file version differs from this build's in the
// fourth field only, as between two releases.
const char* const NEXT_BUILD = "-next-build.msi";
// Programs and Features' entries of the installed products.
const char* const UNINSTALL_KEY = "Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\";
// This build's interface language.
constexpr bool FRENCH = VT_UI_LANGUAGE == 3084;

std::string Package() { return WinePath(std::string(VT_BIN_DIR) + "/" VT_PACKAGE_NAME ".msi"); }
// One of the test's packages of the same files, by the end of its name.
std::string TestPackage(const char* ending)
{
    return WinePath(std::string(VT_TESTS_DIR) + "/installer/" VT_PACKAGE_NAME + ending);
}

std::string Folder(int csidl)
{
    char path[MAX_PATH] = "";
    if (FAILED(SHGetFolderPathA(nullptr, csidl, nullptr, SHGFP_TYPE_CURRENT, path)))
        return "";
    return path;
}

std::string MakerDir() { return Folder(CSIDL_PROGRAM_FILES) + "\\Ostrevan\\"; }
std::string InstallDir() { return MakerDir() + "Vantrel-Bridge\\"; }

bool Exists(const std::string& path) { return GetFileAttributesA(path.c_str()) != INVALID_FILE_ATTRIBUTES; }

std::string ReadText(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// An install that failed whole: Windows says 1603; Wine says so for a refused launch
// condition and 1627 for a custom action that failed.
bool Failed(DWORD code) { return code == ERROR_INSTALL_FAILURE || code == ERROR_FUNCTION_FAILED; }

// Where each msiexec of the test writes its Windows Installer log (the helper's notes go
// there): one file per run, numbered, in the test's temporary folder.
std::string InstallerLog(int n)
{
    char temp[MAX_PATH] = "";
    GetTempPathA(MAX_PATH, temp);
    return std::string(temp) + "vt-installer-" + std::to_string(n) + ".log";
}
int g_Runs = 0;

// msiexec with the arguments, logging verbosely; its exit code, or ~0u when it did not
// end in time.
DWORD Msiexec(const std::string& given)
{
    const std::string log = InstallerLog(++g_Runs);
    DeleteFileA(log.c_str());
    const std::string args = given + " /l*v \"" + log + "\"";
    // Wine's shortcuts would otherwise also go to the Linux desktop's menus.
    char overrides[512] = "";
    GetEnvironmentVariableA("WINEDLLOVERRIDES", overrides, sizeof overrides);
    std::string quiet = std::string(overrides) + (overrides[0] ? ";" : "") + "winemenubuilder.exe=d";
    SetEnvironmentVariableA("WINEDLLOVERRIDES", quiet.c_str());
    std::string commandLine = "msiexec.exe " + args;
    STARTUPINFOA startup = {};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process = {};
    const BOOL started = CreateProcessA(nullptr, &commandLine[0], nullptr, nullptr, FALSE, 0,
                                        nullptr, nullptr, &startup, &process);
    SetEnvironmentVariableA("WINEDLLOVERRIDES", overrides[0] ? overrides : nullptr);
    if (!started)
        return ~0u;
    DWORD code = ~0u;
    if (WaitForSingleObject(process.hProcess, 180000) == WAIT_OBJECT_0)
        GetExitCodeProcess(process.hProcess, &code);
    CloseHandle(process.hProcess);
    CloseHandle(process.hThread);
    return code;
}

// The installed products of this UpgradeCode, by product code.
std::vector<std::string> InstalledProducts()
{
    std::vector<std::string> found;
    char code[39];
    for (DWORD i = 0; MsiEnumRelatedProductsA(UPGRADE_CODE, 0, i, code) == ERROR_SUCCESS; ++i)
        found.push_back(code);
    return found;
}

std::string ProductVersion(const std::string& code)
{
    char version[64] = "";
    DWORD size = sizeof version;
    if (MsiGetProductInfoA(code.c_str(), INSTALLPROPERTY_VERSIONSTRING, version, &size) != ERROR_SUCCESS)
        return "";
    return version;
}

// The start-up entry, false when there is none.
bool RunEntry(std::string* command)
{
    char text[MAX_PATH * 2] = "";
    DWORD size = sizeof text;
    if (RegGetValueA(HKEY_LOCAL_MACHINE, RUN_KEY, RUN_VALUE, RRF_RT_REG_SZ, nullptr, text, &size) != ERROR_SUCCESS)
        return false;
    *command = text;
    return true;
}

// The Start-menu shortcut: the machine's menu, or the user's where Wine puts a
// per-machine package's shortcuts; "" when there is none.
std::string Shortcut()
{
    for (int csidl : {CSIDL_COMMON_PROGRAMS, CSIDL_PROGRAMS}) {
        const std::string path = Folder(csidl) + "\\Vantrel-Bridge.lnk";
        if (Exists(path))
            return path;
    }
    return "";
}

std::string ShortcutTarget(const std::string& lnk)
{
    std::string target;
    CoInitialize(nullptr);
    IShellLinkA* link = nullptr;
    if (SUCCEEDED(CoCreateInstance(CLSID_ShellLink, nullptr, CLSCTX_INPROC_SERVER, IID_IShellLinkA,
                                   reinterpret_cast<void**>(&link)))) {
        IPersistFile* file = nullptr;
        if (SUCCEEDED(link->QueryInterface(IID_IPersistFile, reinterpret_cast<void**>(&file)))) {
            std::wstring wide(lnk.begin(), lnk.end());
            char path[MAX_PATH] = "";
            if (SUCCEEDED(file->Load(wide.c_str(), STGM_READ)) &&
                SUCCEEDED(link->GetPath(path, MAX_PATH, nullptr, 0)))
                target = path;
            file->Release();
        }
        link->Release();
    }
    CoUninitialize();
    return target;
}

// A value the package remembered, false when there is none.
bool Remembered(const char* name, std::string* text)
{
    char value[1024] = "";
    DWORD size = sizeof value;
    if (RegGetValueA(HKEY_LOCAL_MACHINE, CHOICES_KEY, name, RRF_RT_REG_SZ, nullptr, value, &size) != ERROR_SUCCESS)
        return false;
    *text = value;
    return true;
}

bool KeyExists(HKEY root, const char* path)
{
    HKEY key = nullptr;
    if (RegOpenKeyExA(root, path, 0, KEY_READ, &key) != ERROR_SUCCESS)
        return false;
    RegCloseKey(key);
    return true;
}


// What the helper noted while the package ran (as the system account), with all else the
// Windows Installer logs of the test's runs hold, run after run.
std::string SetupNotes()
{
    std::string notes;
    for (int n = 1; n <= g_Runs; ++n)
        notes += ReadText(InstallerLog(n));
    return notes;
}

// Where the helper wrote its notes until issue 28: a folder where any user may make the
// file first.
std::string OldNotesFile()
{
    char windows[MAX_PATH] = "";
    GetSystemWindowsDirectoryA(windows, MAX_PATH);
    return std::string(windows) + "\\Temp\\VantrelBridge-setup.log";
}

// A program started by its command line; false if it could not be started.
bool StartCommand(std::string commandLine, PROCESS_INFORMATION* process)
{
    STARTUPINFOA startup = {};
    startup.cb = sizeof startup;
    return CreateProcessA(nullptr, &commandLine[0], nullptr, nullptr, FALSE, 0, nullptr,
                          nullptr, &startup, process) != FALSE;
}

// Runs tools/vtctl with the arguments; its exit code.
DWORD Vtctl(const std::string& args)
{
    PROCESS_INFORMATION process = {};
    if (!StartCommand("\"" + WinePath(std::string(VT_TOOLS_DIR) + "/vtctl.exe") + "\" " + args, &process))
        return ~0u;
    DWORD code = ~0u;
    if (WaitForSingleObject(process.hProcess, 60000) == WAIT_OBJECT_0)
        GetExitCodeProcess(process.hProcess, &code);
    CloseHandle(process.hProcess);
    CloseHandle(process.hThread);
    return code;
}

// The bridge's own feature; the French program needs its library at every start.
std::vector<std::string> ProgramFiles()
{
    std::vector<std::string> files{"VantrelBridge.exe", "VTBridge.chm", "VTBridge.log", "VTBridge.log.1",
                                   "VantrelBridge.log"};
    if (FRENCH)
        files.push_back("FrenchCanada.dll");
    return files;
}
const std::vector<std::string> PROGRAM_FILES = ProgramFiles();
const char* const OPTIONAL_FILES[] = {"vtprobe.exe"};
// Never installed: the helper runs from the package, and the English program never loads
// the French library.
std::vector<std::string> NeverInstalled()
{
    std::vector<std::string> files{"vtsetup.exe", "vtsetup.dll", "RAPI.DLL"};
    if (!FRENCH)
        files.push_back("FrenchCanada.dll");
    return files;
}

// Nothing of the package is left; the settings key is not looked at.
void ExpectNothingLeft()
{
    EXPECT_TRUE(InstalledProducts().empty()) << "a product is still registered";
    EXPECT_FALSE(Exists(InstallDir())) << InstallDir() << " is still there";
    EXPECT_FALSE(Exists(MakerDir())) << MakerDir() << " is still there";
    std::string command;
    EXPECT_FALSE(RunEntry(&command)) << "the start-up entry is still there: " << command;
    EXPECT_EQ(Shortcut(), "") << "the Start-menu shortcut is still there";
    EXPECT_FALSE(KeyExists(HKEY_LOCAL_MACHINE, CHOICES_KEY)) << "the remembered choices are still there";
    EXPECT_FALSE(KeyExists(HKEY_LOCAL_MACHINE, EVENT_SOURCE_KEY)) << "the event source is still there";
}

class Installer : public vtshell::ProgramFixture {
protected:
    ~Installer() override
    {
        // Whatever a test left installed goes, so that the fixture's checks see a clean prefix.
        for (const std::string& code : InstalledProducts())
            Msiexec("/x " + code + " /qn");
    }
};

TEST_F(Installer, SilentInstallRunsTheProgramAndSilentUninstallLeavesOnlyTheSettingsKey)
{
    ASSERT_EQ(Msiexec("/i \"" + Package() + "\" /qn ADDLOCAL=ALL VIEWERS=10.1.0.0/16"), 0u);

    const std::string dir = InstallDir();
    for (const std::string& name : PROGRAM_FILES)
        EXPECT_TRUE(Exists(dir + name)) << dir + name << " was not installed";
    for (const char* name : OPTIONAL_FILES)
        EXPECT_TRUE(Exists(dir + name)) << dir + name << " (the optional feature) was not installed";
    for (const std::string& name : NeverInstalled())
        EXPECT_FALSE(Exists(dir + name)) << dir + name << " was installed";

    const std::string program = dir + "VantrelBridge.exe";
    const std::string lnk = Shortcut();
    ASSERT_NE(lnk, "") << "no Start-menu shortcut";
    EXPECT_EQ(lstrcmpiA(ShortcutTarget(lnk).c_str(), program.c_str()), 0)
        << "the shortcut points to " << ShortcutTarget(lnk);

    std::string command;
    ASSERT_TRUE(RunEntry(&command)) << "no start-up entry for every user";
    EXPECT_EQ(command, "\"" + program + "\"");

    // The Event Log finds the events' texts in the program, for all three types it reports.
    char messageFile[MAX_PATH * 2] = "";
    DWORD size = sizeof messageFile;
    EXPECT_EQ(RegGetValueA(HKEY_LOCAL_MACHINE, EVENT_SOURCE_KEY, "EventMessageFile",
                           RRF_RT_REG_SZ, nullptr, messageFile, &size),
              ERROR_SUCCESS);
    EXPECT_EQ(lstrcmpiA(messageFile, program.c_str()), 0) << "the message file is " << messageFile;
    DWORD types = 0;
    size = sizeof types;
    EXPECT_EQ(RegGetValueA(HKEY_LOCAL_MACHINE, EVENT_SOURCE_KEY, "TypesSupported", RRF_RT_REG_DWORD,
                           nullptr, &types, &size),
              ERROR_SUCCESS);
    EXPECT_EQ(types, static_cast<DWORD>(EVENTLOG_ERROR_TYPE | EVENTLOG_WARNING_TYPE |
                                        EVENTLOG_INFORMATION_TYPE));

    // The helper ran as the package asked: both steps, with the administrator's list.
    const std::string notes = SetupNotes();
    EXPECT_NE(notes.find("firewall: rule \"Vantrel-Bridge\""), std::string::npos) << notes;
    EXPECT_NE(notes.find("from 10.1.0.0/16"), std::string::npos) << notes;
    for (const char* log : {"VTBridge.log", "VTBridge.log.1", "VantrelBridge.log"})
        EXPECT_NE(notes.find("logs: " + dir + log), std::string::npos) << notes;

    // As Windows starts it for a user who logs on: the entry's command line.
    PROCESS_INFORMATION bridge = {};
    ASSERT_TRUE(StartCommand(command, &bridge)) << "the start-up entry does not start: " << command;
    EXPECT_TRUE(WaitFor([] { return PortListens(VIEWER_PORT); }, 30000))
        << "the installed program does not listen on port " << VIEWER_PORT;
    EXPECT_EQ(Vtctl("wait 30"), 0u) << "the installed program shows no main window";
    EXPECT_EQ(Vtctl("exit"), 0u);
    EXPECT_EQ(WaitForSingleObject(bridge.hProcess, 30000), WAIT_OBJECT_0) << "the program did not end";
    CloseHandle(bridge.hProcess);
    CloseHandle(bridge.hThread);
    EXPECT_NE(ReadText(dir + "VTBridge.log"), "") << "the program did not write the installed log";
    std::string enabled;
    ASSERT_TRUE(GetSetting("Enabled", &enabled)) << "Exit stored no setting";

    // What an administrator put beside the program stays, and only that.
    const std::string ini = dir + "VantrelBridge.ini";
    HANDLE file = CreateFileA(ini.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    CloseHandle(file);
    ASSERT_EQ(Msiexec("/x \"" + Package() + "\" /qn"), 0u);
    EXPECT_EQ(vttest::NamesMatching(dir + "*"), std::vector<std::string>{"VantrelBridge.ini"});
    ASSERT_TRUE(DeleteFileA(ini.c_str()));
    RemoveDirectoryA(dir.c_str());
    RemoveDirectoryA(MakerDir().c_str());
    ExpectNothingLeft();
    EXPECT_NE(SetupNotes().find("firewall-remove: rule \"Vantrel-Bridge\""), std::string::npos)
        << SetupNotes();
    EXPECT_TRUE(GetSetting("Enabled", &enabled)) << "the user's settings key went with the program";
}

TEST_F(Installer, PropertiesLeaveOutStartWithWindowsAndTheOptionalFeatureIsOffByDefault)
{
    ASSERT_EQ(Msiexec("/i \"" + Package() + "\" /qn AUTOSTART=0"), 0u);
    const std::string dir = InstallDir();
    for (const std::string& name : PROGRAM_FILES)
        EXPECT_TRUE(Exists(dir + name)) << dir + name << " was not installed";
    for (const char* name : OPTIONAL_FILES)
        EXPECT_FALSE(Exists(dir + name)) << dir + name << " installed without being asked for";
    std::string command;
    EXPECT_FALSE(RunEntry(&command)) << "AUTOSTART=0 and still a start-up entry: " << command;
    EXPECT_NE(Shortcut(), "");
    EXPECT_NE(SetupNotes().find("from LocalSubnet"), std::string::npos)
        << "the rule is not limited to the local subnet by default:\n" << SetupNotes();

    ASSERT_EQ(Msiexec("/x \"" + Package() + "\" /qn"), 0u);
    ExpectNothingLeft();
}

// A mistake in a list must not open the port to whoever: the install fails whole. (An
// empty VIEWERS="" is no mistake: Windows Installer cannot tell it from none given, so it
// takes what was remembered or the default.)
TEST_F(Installer, AMistakeInViewersOrProfilesFailsTheInstallAndLeavesNothing)
{
    for (const char* properties : {"VIEWERS=10.1.0.0/33", "VIEWERS=\" \"", "VIEWERS=10.1.0.0/16,,192.0.2.7",
                                   "VIEWERS=everyone", "FIREWALLPROFILES=all",
                                   "FIREWALLPROFILES=domain,,public", "AUTOSTART=yes",
                                   "ALLOWEDVIEWERS=LocalSubnet", "INSTALLDIR=C:\\VantrelBridge\\"}) {
        SCOPED_TRACE(properties);
        const DWORD code = Msiexec("/i \"" + Package() + "\" /qn " + properties);
        EXPECT_TRUE(Failed(code)) << "exit code " << code;
        if (code == 0)
            Msiexec("/x \"" + Package() + "\" /qn");  // so that the next case starts clean
        ExpectNothingLeft();
    }
    EXPECT_FALSE(Exists("C:\\VantrelBridge")) << "the refused folder was made";
    for (const char* refused : {"VIEWERS=\"everyone\" refused", "FIREWALLPROFILES=\"all\" refused",
                                "AUTOSTART=\"yes\" refused", "ALLOWEDVIEWERS=\"LocalSubnet\" refused",
                                "INSTALLDIR=\"C:\\VantrelBridge\\\" refused"})
        EXPECT_NE(SetupNotes().find(refused), std::string::npos) << refused;
}

// A folder that leaves Program Files by forward slashes is a folder outside it: Windows
// reads "/" as "\\". Refused on install, and on a repair of an installed bridge, which
// would otherwise move the program, its start-up entry and its logs there.
TEST_F(Installer, AFolderThatLeavesProgramFilesBySlashesIsRefused)
{
    // Two folders: Wine's msiexec /x leaves the files of a folder given on the command line.
    const std::string outside = Folder(CSIDL_PROGRAM_FILES) + "\\x/../../VantrelOutside";
    const DWORD code = Msiexec("/i \"" + Package() + "\" /qn INSTALLDIR=\"" + outside + "\"");
    EXPECT_TRUE(Failed(code)) << "exit code " << code;
    EXPECT_FALSE(Exists("C:\\VantrelOutside\\VantrelBridge.exe")) << "installed outside Program Files";
    if (code == 0)
        Msiexec("/x \"" + Package() + "\" /qn");

    ASSERT_EQ(Msiexec("/i \"" + Package() + "\" /qn"), 0u);
    const DWORD repair = Msiexec("/i \"" + Package() + "\" REINSTALL=ALL REINSTALLMODE=omus /qn INSTALLDIR=\"" +
                                 outside + "2\"");
    EXPECT_TRUE(Failed(repair)) << "exit code " << repair;
    EXPECT_FALSE(Exists("C:\\VantrelOutside2\\VantrelBridge.exe")) << "the repair installed outside Program Files";
    std::string command;
    ASSERT_TRUE(RunEntry(&command));
    EXPECT_EQ(command.find("VantrelOutside"), std::string::npos) << command;
    const std::vector<std::string> products = InstalledProducts();
    ASSERT_EQ(products.size(), 1u);
    ASSERT_EQ(Msiexec("/x " + products[0] + " /qn"), 0u);
}

// An upgrade that is not given INSTALLDIR installs where the installed bridge is: moved to
// the default folder, the program would leave behind the settings file an administrator
// put beside it, and with it its AllowedViewers (the upgraded bridge let every address in).
TEST_F(Installer, AnUpgradeKeepsTheFolderTheBridgeWasInstalledIn)
{
    const std::string folder = Folder(CSIDL_PROGRAM_FILES) + "\\Custom\\Vantrel-Bridge\\";
    ASSERT_EQ(Msiexec("/i \"" + Package() + "\" /qn INSTALLDIR=\"" + folder + "\""), 0u);
    std::string command;
    ASSERT_TRUE(RunEntry(&command));
    ASSERT_NE(command.find(folder), std::string::npos) << command;
    // The helper that releases before 4.05 build 29 installed beside the program, as Wine's
    // removal of such a release leaves it in a folder not its default: the upgrade takes it.
    const std::string oldHelper = folder + "vtsetup.exe";
    std::ofstream(oldHelper) << "MZ";
    ASSERT_TRUE(Exists(oldHelper));
    ASSERT_EQ(Msiexec("/i \"" + TestPackage(NEXT_BUILD) + "\" /qn"), 0u);
    EXPECT_FALSE(Exists(oldHelper)) << "the old helper stayed in the program's folder";
    ASSERT_TRUE(RunEntry(&command));
    EXPECT_NE(command.find(folder), std::string::npos) << "the upgrade moved the program: " << command;
    EXPECT_TRUE(Exists(folder + "VantrelBridge.exe"));
    EXPECT_FALSE(Exists(InstallDir() + "VantrelBridge.exe")) << "the upgrade installed into the default folder";
    const std::vector<std::string> products = InstalledProducts();
    ASSERT_EQ(products.size(), 1u);
    // The removal, too, works in the folder the bridge is in: files and logs go.
    const size_t before = SetupNotes().size();
    ASSERT_EQ(Msiexec("/x " + products[0] + " /qn"), 0u);
    for (const std::string& name : PROGRAM_FILES)
        EXPECT_FALSE(Exists(folder + name)) << name << " stayed behind";
    for (const char* name : vtsetup::LOG_FILES)
        EXPECT_FALSE(Exists(folder + name)) << name << " stayed behind";
    EXPECT_EQ(SetupNotes().substr(before).find("not deleted"), std::string::npos) << SetupNotes().substr(before);
}

TEST_F(Installer, TheSameVersionAgainKeepsOneProduct)
{
    ASSERT_EQ(Msiexec("/i \"" + Package() + "\" /qn"), 0u);
    const std::vector<std::string> first = InstalledProducts();
    ASSERT_EQ(first.size(), 1u);

    // The same package again: nothing to do, nothing added.
    EXPECT_EQ(Msiexec("/i \"" + Package() + "\" /qn"), 0u);
    EXPECT_EQ(InstalledProducts(), first);

    // A package built again from the same version (a new product code) replaces it.
    ASSERT_EQ(Msiexec("/i \"" + TestPackage("-rebuilt.msi") + "\" /qn"), 0u);
    const std::vector<std::string> now = InstalledProducts();
    ASSERT_EQ(now.size(), 1u) << "the same version is installed twice";
    EXPECT_NE(now[0], first[0]);
    for (const std::string& name : PROGRAM_FILES)
        EXPECT_TRUE(Exists(InstallDir() + name)) << name << " went in the replacement";

    ASSERT_EQ(Msiexec("/x " + now[0] + " /qn"), 0u);
    ExpectNothingLeft();
}

size_t Count(const std::string& text, const std::string& part)
{
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++n;
    return n;
}

// A repair puts back what went missing, the firewall rule too: it is made again from the
// remembered lists (Wine's firewall lists no rule, so the notes say what was done).
TEST_F(Installer, ARepairBringsBackAMissingLogAndMakesTheFirewallRuleAgain)
{
    ASSERT_EQ(Msiexec("/i \"" + Package() + "\" /qn VIEWERS=10.1.0.0/16 FIREWALLPROFILES=public"), 0u);
    const std::string log = InstallDir() + "VTBridge.log";
    ASSERT_TRUE(DeleteFileA(log.c_str()));
    const std::string program = InstallDir() + "VantrelBridge.exe";
    ASSERT_TRUE(DeleteFileA(program.c_str()));
    // The rule as someone deleted it (on Windows; Wine's firewall keeps none).
    std::string detail;
    vtsetup::RemoveRule(&detail);

    // The repair as a deployment tool starts it (Wine's msiexec has no /f for a product).
    const size_t before = SetupNotes().size();
    ASSERT_EQ(Msiexec("/i \"" + Package() + "\" REINSTALL=ALL REINSTALLMODE=omus /qn"), 0u);
    EXPECT_TRUE(Exists(program)) << "the repair did not put the program back";
    EXPECT_TRUE(Exists(log)) << "the repair did not put the log back";
    const std::string notes = SetupNotes().substr(before);
    EXPECT_NE(notes.find("firewall: a repair: the rule is made again from the remembered lists"),
              std::string::npos) << notes;
    EXPECT_NE(notes.find("firewall: VIEWERS=10.1.0.0/16 (remembered from the last install), "
                         "FIREWALLPROFILES=public (remembered from the last install)"),
              std::string::npos) << notes;
    EXPECT_EQ(Count(notes, "firewall: rule \"Vantrel-Bridge\""), 1u) << notes;
    EXPECT_EQ(Count(notes, "firewall-remove"), 0u) << notes;

    ASSERT_EQ(Msiexec("/x \"" + Package() + "\" /qn"), 0u);
    ExpectNothingLeft();
}

// On Windows the older version's removal keeps the logs (it sees UPGRADINGPRODUCTCODE;
// the package tables' test checks that condition). Wine's msiexec removes the older
// version without that property, so here the logs are made again by the newer one.
// Windows Installer compares three fields of a product version: the next build's package
// must differ from this one's there, or the older would replace the newer.
TEST_F(Installer, TheNextBuildReplacesThisOneAndThisOneIsRefusedOverTheNextBuild)
{
    ASSERT_EQ(Msiexec("/i \"" + Package() + "\" /qn"), 0u);
    const std::string installed = ProductVersion(InstalledProducts().at(0));

    ASSERT_EQ(Msiexec("/i \"" + TestPackage(NEXT_BUILD) + "\" /qn"), 0u);
    std::vector<std::string> products = InstalledProducts();
    ASSERT_EQ(products.size(), 1u) << "the older version was not removed";
    const std::string next = ProductVersion(products[0]);
    EXPECT_NE(next, installed);
    for (const std::string& name : PROGRAM_FILES)
        EXPECT_TRUE(Exists(InstallDir() + name)) << name << " went in the upgrade";
    std::string command;
    EXPECT_TRUE(RunEntry(&command)) << "the upgrade lost the start-up entry";
    EXPECT_NE(Shortcut(), "") << "the upgrade lost the shortcut";

    const DWORD code = Msiexec("/i \"" + Package() + "\" /qn");
    EXPECT_TRUE(Failed(code)) << "version " << installed << " over " << next << ": exit code " << code;
    products = InstalledProducts();
    ASSERT_EQ(products.size(), 1u);
    EXPECT_EQ(ProductVersion(products[0]), next) << "the older version replaced the newer";

    ASSERT_EQ(Msiexec("/x " + products[0] + " /qn"), 0u);
    ExpectNothingLeft();
}

// An administrator's choices at install and what an upgrade's command line gives; what
// the upgrade must make of them.
struct UpgradeCase {
    const char* install;     // the first install's properties
    const char* upgrade;     // the upgrade's
    const char* viewers;     // the list the upgrade's rule is made from
    const char* profiles;    // and its profiles
    const char* why;         // the notes' reason for the list
    bool autostart;          // a start-up entry after the upgrade
};

void UpgradeKeepsOrReplaces(const UpgradeCase& c)
{
    ASSERT_EQ(Msiexec("/i \"" + Package() + "\" /qn " + c.install), 0u);
    const size_t before = SetupNotes().size();
    ASSERT_EQ(Msiexec("/i \"" + TestPackage(NEXT_BUILD) + "\" /qn " + c.upgrade), 0u);
    ASSERT_EQ(InstalledProducts().size(), 1u) << "the older version was not removed";

    const std::string notes = SetupNotes().substr(before);
    EXPECT_NE(notes.find(std::string("firewall: VIEWERS=") + c.viewers + " (" + c.why),
              std::string::npos) << notes;
    EXPECT_NE(notes.find(std::string("from ") + c.viewers + ", profiles " + c.profiles + ":"),
              std::string::npos) << notes;
    std::string command;
    EXPECT_EQ(RunEntry(&command), c.autostart) << command;
    std::string viewers, profiles, autostart;
    EXPECT_TRUE(Remembered("VIEWERS", &viewers));
    EXPECT_EQ(viewers, c.viewers) << "the next package would find another list";
    EXPECT_TRUE(Remembered("FIREWALLPROFILES", &profiles));
    EXPECT_EQ(profiles, c.profiles);
    EXPECT_TRUE(Remembered("AUTOSTART", &autostart));
    EXPECT_EQ(autostart, c.autostart ? "1" : "0");

    ASSERT_EQ(Msiexec("/x " + InstalledProducts().at(0) + " /qn"), 0u);
    ExpectNothingLeft();
}

// The machine's list of viewers as the bridge reads it; false when there is none.
bool MachineViewers(std::string* text)
{
    char value[1024] = "";
    DWORD size = sizeof value;
    if (RegGetValueA(HKEY_LOCAL_MACHINE, "Software\\Ostrevan\\Vantrel-Bridge", "AllowedViewers",
                     RRF_RT_REG_SZ, nullptr, value, &size) != ERROR_SUCCESS)
        return false;
    *text = value;
    return true;
}

// ALLOWEDVIEWERS becomes the bridge's own list and is remembered as VIEWERS is: an
// upgrade without it keeps it, one with it replaces it; the package brings the policy
// templates beside the program; nothing of either stays after the removal.
TEST_F(Installer, AllowedViewersBecomesTheBridgesListAndOutlivesAnUpgrade)
{
    ASSERT_EQ(Msiexec("/i \"" + Package() + "\" /qn"), 0u);
    std::string list;
    EXPECT_FALSE(MachineViewers(&list)) << "a list nobody gave: " << list;
    for (const char* name : {"policy\\VantrelBridge.admx", "policy\\en-US\\VantrelBridge.adml",
                             "policy\\fr-CA\\VantrelBridge.adml"})
        EXPECT_TRUE(Exists(InstallDir() + name)) << name << " was not installed";
    ASSERT_EQ(Msiexec("/x " + InstalledProducts().at(0) + " /qn"), 0u);

    const struct {
        const char* install;
        const char* upgrade;
        const char* list;  // after the upgrade
    } cases[] = {
        {"ALLOWEDVIEWERS=\"10.1.0.0/16, 192.0.2.7\"", "", "10.1.0.0/16, 192.0.2.7"},
        {"ALLOWEDVIEWERS=10.1.0.0/16", "ALLOWEDVIEWERS=192.0.2.1-192.0.2.9", "192.0.2.1-192.0.2.9"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.install);
        ASSERT_EQ(Msiexec("/i \"" + Package() + "\" /qn " + c.install), 0u);
        ASSERT_EQ(Msiexec("/i \"" + TestPackage(NEXT_BUILD) + "\" /qn " + c.upgrade), 0u);
        ASSERT_EQ(InstalledProducts().size(), 1u) << "the older version was not removed";
        ASSERT_TRUE(MachineViewers(&list)) << "no list for the bridge";
        EXPECT_EQ(list, c.list);
        std::string remembered;
        EXPECT_TRUE(Remembered("ALLOWEDVIEWERS", &remembered));
        EXPECT_EQ(remembered, c.list) << "the next package would find another list";
        ASSERT_EQ(Msiexec("/x " + InstalledProducts().at(0) + " /qn"), 0u);
        EXPECT_FALSE(MachineViewers(&list)) << "the list stayed: " << list;
        EXPECT_FALSE(Exists(InstallDir() + "policy")) << "the templates stayed";
        ExpectNothingLeft();
    }
}

// A repair uses only what the install remembered, whatever its command line says: a
// standard user may start one, and it runs as the system account. Here nothing was
// remembered for the bridge's own list, and the repair's command line gives one.
TEST_F(Installer, ARepairTakesOnlyTheRememberedValuesWhateverItsCommandLineSays)
{
    ASSERT_EQ(Msiexec("/i \"" + Package() + "\" /qn"), 0u);
    const size_t before = SetupNotes().size();
    ASSERT_EQ(Msiexec("/i \"" + Package() + "\" REINSTALL=ALL REINSTALLMODE=omus /qn ALLOWEDVIEWERS=192.0.2.7 "
                      "AUTOSTART=0 VIEWERS=192.0.2.0/24 FIREWALLPROFILES=public"),
              0u);
    const std::string notes = SetupNotes().substr(before);
    EXPECT_NE(notes.find("vtsetup: check: a repair keeps the installed folder and the remembered VIEWERS, "
                         "FIREWALLPROFILES, AUTOSTART and ALLOWEDVIEWERS; what its command line gives for them is "
                         "not used"),
              std::string::npos) << notes;
    EXPECT_NE(notes.find("firewall: VIEWERS=LocalSubnet (remembered from the last install), "
                         "FIREWALLPROFILES=domain,private (remembered from the last install)"),
              std::string::npos) << notes;
    std::string list, command, remembered;
    EXPECT_FALSE(MachineViewers(&list)) << "the repair wrote the bridge's list: " << list;
    EXPECT_FALSE(Remembered("ALLOWEDVIEWERS", &remembered) && !remembered.empty()) << remembered;
    EXPECT_TRUE(RunEntry(&command)) << "the repair took the start-up entry away";
    ASSERT_EQ(Msiexec("/x " + InstalledProducts().at(0) + " /qn"), 0u);
    ExpectNothingLeft();
}

// The previous release took ALLOWEDVIEWERS=LocalSubnet and remembered it; this package
// refuses it. The administrator, who never typed it on this command line, is told that it
// was remembered and what to give; "*" goes back to every address (no list at all).
TEST_F(Installer, ARememberedListThisPackageRefusesIsNamedAndStarGoesBackToEveryAddress)
{
    ASSERT_EQ(Msiexec("/i \"" + Package() + "\" /qn ALLOWEDVIEWERS=10.1.0.0/16"), 0u);
    const std::vector<std::string> installed = InstalledProducts();
    ASSERT_EQ(installed.size(), 1u);
    // As the previous release left it.
    const char value[] = "LocalSubnet";
    ASSERT_EQ(RegSetKeyValueA(HKEY_LOCAL_MACHINE, CHOICES_KEY, "ALLOWEDVIEWERS", REG_SZ, value, sizeof value), 0);

    size_t before = SetupNotes().size();
    const DWORD code = Msiexec("/i \"" + TestPackage(NEXT_BUILD) + "\" /qn");
    EXPECT_TRUE(Failed(code)) << "exit code " << code;
    EXPECT_NE(SetupNotes().substr(before).find(
                  "Vantrel-Bridge: ALLOWEDVIEWERS=\"LocalSubnet\", remembered from the last install, refused: "
                  "\"LocalSubnet\" is a word of the firewall's list (VIEWERS) only; give ALLOWEDVIEWERS on the "
                  "command line to replace it (ALLOWEDVIEWERS=* for every address). Nothing was changed."),
              std::string::npos) << SetupNotes().substr(before);
    EXPECT_EQ(InstalledProducts(), installed) << "the older version went";

    before = SetupNotes().size();
    ASSERT_EQ(Msiexec("/i \"" + TestPackage(NEXT_BUILD) + "\" /qn ALLOWEDVIEWERS=*"), 0u) << SetupNotes().substr(before);
    std::string list, remembered;
    EXPECT_FALSE(MachineViewers(&list)) << "\"*\" left a list for the bridge: " << list;
    EXPECT_TRUE(Remembered("ALLOWEDVIEWERS", &remembered));
    EXPECT_EQ(remembered, "*");
    // And a repair keeps "every address".
    ASSERT_EQ(Msiexec("/i \"" + TestPackage(NEXT_BUILD) + "\" REINSTALL=ALL REINSTALLMODE=omus /qn"), 0u);
    EXPECT_FALSE(MachineViewers(&list)) << list;
    for (const std::string& code : InstalledProducts())
        ASSERT_EQ(Msiexec("/x " + code + " /qn"), 0u);
    ExpectNothingLeft();
}

TEST_F(Installer, AnUpgradeWithoutPropertiesKeepsTheAdministratorsChoices)
{
    UpgradeKeepsOrReplaces({"VIEWERS=10.1.0.0/16 AUTOSTART=0", "", "10.1.0.0/16", "domain,private",
                            "remembered", false});
}

TEST_F(Installer, AnUpgradeWithPropertiesReplacesTheRememberedChoices)
{
    UpgradeKeepsOrReplaces({"VIEWERS=10.1.0.0/16 AUTOSTART=0 FIREWALLPROFILES=public",
                            "VIEWERS=192.0.2.0/24 AUTOSTART=1 FIREWALLPROFILES=domain",
                            "192.0.2.0/24", "domain", "given on the command line", true});
}

// A standard user may write the logs, and so may hold one open without sharing it, as
// any program can; the system account's log step must not fail the upgrade for it. The
// holder is this test program: share modes hold only within one wineserver, and it runs
// in the prefix msiexec runs in.
TEST_F(Installer, AnUpgradeGoesThroughALogFileAUserHoldsOpen)
{
    ASSERT_EQ(Msiexec("/i \"" + Package() + "\" /qn"), 0u);
    const std::string log = InstallDir() + "VTBridge.log";
    HANDLE held = CreateFileA(log.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(held, INVALID_HANDLE_VALUE) << "error " << GetLastError();
    // What the earlier version's rights let a user do to another log: make it read-only.
    const std::string early = InstallDir() + "VantrelBridge.log";
    ASSERT_TRUE(SetFileAttributesA(early.c_str(), FILE_ATTRIBUTE_READONLY));

    const size_t before = SetupNotes().size();
    EXPECT_EQ(Msiexec("/i \"" + TestPackage(NEXT_BUILD) + "\" /qn"), 0u) << SetupNotes().substr(before);
    CloseHandle(held);
    std::vector<std::string> products = InstalledProducts();
    ASSERT_EQ(products.size(), 1u);
    for (const std::string& name : PROGRAM_FILES)
        EXPECT_TRUE(Exists(InstallDir() + name)) << name << " is missing after the upgrade";
    EXPECT_FALSE(GetFileAttributesA(early.c_str()) & FILE_ATTRIBUTE_READONLY)
        << "the bridge could not write " << early;

    // The roll-over's file goes with the rest, and with it the folder.
    SetFileAttributesA(early.c_str(), FILE_ATTRIBUTE_NORMAL);
    ASSERT_EQ(Msiexec("/x " + products[0] + " /qn"), 0u);
    ExpectNothingLeft();
}

// A newer package with a mistake in any property it takes fails before it changes
// anything: the older version stays installed, with its files, its choices and its rule,
// and still starts. (Windows would also roll the older version's removal back, which now
// runs inside the transaction; Wine's msiexec removes it as an install of its own, so the
// check before anything changes is what keeps the bridge here.)
TEST_F(Installer, ANewerPackageWithAMistakeFailsAndKeepsTheInstalledBridge)
{
    ASSERT_EQ(Msiexec("/i \"" + Package() + "\" /qn VIEWERS=10.1.0.0/16"), 0u);
    const std::vector<std::string> installed = InstalledProducts();
    ASSERT_EQ(installed.size(), 1u);
    const std::string version = ProductVersion(installed[0]);

    const struct {
        const char* properties;
        const char* message;  // as the Windows Installer log says it
    } cases[] = {
        {"VIEWERS=10.1.0.0/16,typo", "VIEWERS=\"10.1.0.0/16,typo\" refused: \"typo\" is no address"},
        {"FIREWALLPROFILES=domain,pubic", "FIREWALLPROFILES=\"domain,pubic\" refused: \"pubic\" is no profile"},
        {"AUTOSTART=yes", "AUTOSTART=\"yes\" refused: it is 1"},
        {"ALLOWEDVIEWERS=10.1.0.x", "ALLOWEDVIEWERS=\"10.1.0.x\" refused"},
        {"INSTALLDIR=C:\\Elsewhere\\", "INSTALLDIR=\"C:\\Elsewhere\\\" refused: the bridge is installed only below"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.properties);
        const size_t before = SetupNotes().size();
        const DWORD code = Msiexec("/i \"" + TestPackage(NEXT_BUILD) + "\" /qn " + c.properties);
        const std::string notes = SetupNotes().substr(before);
        EXPECT_TRUE(Failed(code)) << "exit code " << code;
        EXPECT_NE(notes.find(std::string("Vantrel-Bridge: ") + c.message), std::string::npos) << notes;
        EXPECT_EQ(InstalledProducts(), installed) << "the older version went";
        EXPECT_EQ(ProductVersion(installed[0]), version);
        for (const std::string& name : PROGRAM_FILES)
            EXPECT_TRUE(Exists(InstallDir() + name)) << name << " went with the failed upgrade";
        EXPECT_EQ(Count(notes, "firewall-remove"), 0u) << "the rule went:\n" << notes;
        std::string viewers;
        EXPECT_TRUE(Remembered("VIEWERS", &viewers));
        EXPECT_EQ(viewers, "10.1.0.0/16");
    }
    EXPECT_FALSE(Exists("C:\\Elsewhere")) << "the refused folder was made";

    std::string command;
    ASSERT_TRUE(RunEntry(&command)) << "the start-up entry went";
    PROCESS_INFORMATION bridge = {};
    ASSERT_TRUE(StartCommand(command, &bridge)) << command;
    EXPECT_TRUE(WaitFor([] { return PortListens(VIEWER_PORT); }, 30000)) << "the bridge does not listen";
    EXPECT_EQ(Vtctl("exit"), 0u);
    EXPECT_EQ(WaitForSingleObject(bridge.hProcess, 30000), WAIT_OBJECT_0);
    CloseHandle(bridge.hProcess);
    CloseHandle(bridge.hThread);

    ASSERT_EQ(Msiexec("/x " + installed[0] + " /qn"), 0u);
    ExpectNothingLeft();
}

// The system account writes its notes where no user can make or link the file first: the
// Windows Installer log. A file a user made where the notes used to go stays as it was.
TEST_F(Installer, TheNotesGoToTheInstallerLogAndNotToAFileAUserCouldMakeFirst)
{
    const std::string planted = OldNotesFile();
    {
        std::ofstream out(planted, std::ios::binary);
        out << "a user's file\r\n";
    }
    ASSERT_EQ(Msiexec("/i \"" + Package() + "\" /qn"), 0u);
    EXPECT_EQ(ReadText(planted), "a user's file\r\n") << "the system account wrote into a user's file";
    const std::string notes = SetupNotes();
    EXPECT_NE(notes.find("vtsetup: check: VIEWERS, FIREWALLPROFILES, AUTOSTART, ALLOWEDVIEWERS and INSTALLDIR are good"),
              std::string::npos) << notes;
    EXPECT_NE(notes.find("vtsetup: firewall: VIEWERS=LocalSubnet (the package's default)"), std::string::npos) << notes;
    EXPECT_NE(notes.find("vtsetup: logs: " + InstallDir() + "VTBridge.log"), std::string::npos) << notes;
    ASSERT_EQ(Msiexec("/x \"" + Package() + "\" /qn"), 0u);
    EXPECT_NE(SetupNotes().find("vtsetup: firewall-remove: rule \"Vantrel-Bridge\""), std::string::npos);
    EXPECT_EQ(ReadText(planted), "a user's file\r\n");
    DeleteFileA(planted.c_str());
    ExpectNothingLeft();
}

// A value of the product's entry in Programs and Features, from either registry view;
// false when there is none.
bool UninstallValue(const std::string& product, const char* name, std::string* text)
{
    for (REGSAM view : {KEY_WOW64_32KEY, KEY_WOW64_64KEY}) {
        HKEY key = nullptr;
        if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, (UNINSTALL_KEY + product).c_str(), 0, KEY_READ | view, &key) !=
            ERROR_SUCCESS)
            continue;
        char value[1024] = "";
        DWORD size = sizeof value, type = 0;
        const LONG r = RegQueryValueExA(key, name, nullptr, &type, reinterpret_cast<BYTE*>(value), &size);
        RegCloseKey(key);
        if (r == ERROR_SUCCESS) {
            *text = type == REG_DWORD ? std::to_string(*reinterpret_cast<DWORD*>(value)) : std::string(value);
            return true;
        }
    }
    return false;
}

// Programs and Features shows the maker's help and about links, contact and comment (in the
// package's language), the values of src/diag/BridgeNames.h, and no Change (the package has
// nothing to change).
TEST_F(Installer, ProgramsAndFeaturesShowsTheMakersLinksContactAndComment)
{
    ASSERT_EQ(Msiexec("/i \"" + Package() + "\" /qn"), 0u);
    const std::string product = InstalledProducts().at(0);
    const struct {
        const char* name;
        const char* value;
    } expected[] = {
        {"HelpLink", MAKER_HELP_LINK},
        {"URLInfoAbout", MAKER_ABOUT_LINK},
        {"Contact", MAKER_CONTACT},
        {"Comments", FRENCH ? PRODUCT_COMMENT_FR_CA : PRODUCT_COMMENT},
        {"Publisher", "Ostrevan"},
        {"NoModify", "1"},
    };
    for (const auto& e : expected) {
        std::string value;
        EXPECT_TRUE(UninstallValue(product, e.name, &value)) << "no " << e.name;
        EXPECT_EQ(value, e.value) << e.name;
    }
    ASSERT_EQ(Msiexec("/x " + product + " /qn"), 0u);
    ExpectNothingLeft();
}

// As an administrator installs it: the defaults only. The program then starts with no
// error box, in the build's language.
TEST_F(Installer, WithItsDefaultsOnlyTheInstalledProgramStartsWithNoBoxInItsLanguage)
{
    ASSERT_EQ(Msiexec("/i \"" + Package() + "\" /qn"), 0u);
    for (const std::string& name : PROGRAM_FILES)
        EXPECT_TRUE(Exists(InstallDir() + name)) << name << " was not installed";
    for (const std::string& name : NeverInstalled())
        EXPECT_FALSE(Exists(InstallDir() + name)) << name << " was installed";
    std::string command;
    ASSERT_TRUE(RunEntry(&command));
    PROCESS_INFORMATION bridge = {};
    ASSERT_TRUE(StartCommand(command, &bridge)) << command;
    EXPECT_EQ(Vtctl("wait 30"), 0u) << "the installed program shows no main window";
    EXPECT_TRUE(WaitFor([] { return PortListens(VIEWER_PORT); }, 30000)) << "the bridge does not listen";
    // A box would have come with the main window. Absence window: a moment more for one
    // that comes late (the start-up's boxes come before it listens; 2 s covers a slow Wine).
    constexpr DWORD LATE_BOX_WINDOW_MS = 2000;
    Sleep(LATE_BOX_WINDOW_MS);
    for (HWND w : vtshell::WindowsOf(bridge.dwProcessId, true)) {
        char cls[32] = "";
        GetClassNameA(w, cls, sizeof cls);
        EXPECT_NE(std::string(cls), "#32770") << "a box: \"" << vtshell::TextOf(w) << "\"";
    }
    // The first tip is shown before the language library is loaded; the next state's is
    // the build's language's (as the language tests show it).
    EXPECT_EQ(Vtctl("suspend"), 0u);
    const char* const state = FRENCH ? "Suspendu" : "Status: Suspended";
    const char* const click = FRENCH ? "Cliquez sur l" : "Right/Left-click the icon to see the menu.";
    std::string tip;
    EXPECT_TRUE(WaitFor(
        [&] {
            DWORD code = ~0u;
            tip = vtshell::RunVtctl("tip", &code, 30000);
            return tip.find(state) != std::string::npos && tip.find(click) != std::string::npos;
        },
        20000))
        << "not in the build's language: " << tip;
    EXPECT_EQ(Vtctl("exit"), 0u);
    if (WaitForSingleObject(bridge.hProcess, 30000) != WAIT_OBJECT_0) {
        ADD_FAILURE() << "the program did not end";
        TerminateProcess(bridge.hProcess, 1);
    }
    CloseHandle(bridge.hProcess);
    CloseHandle(bridge.hThread);
    ASSERT_EQ(Msiexec("/x \"" + Package() + "\" /qn"), 0u);
    ExpectNothingLeft();
}

// A folder whose name Windows cannot make ('>' is no character of a file name) is a
// mistake in a property like any other: refused before anything changes. Passed by the
// check, it failed the install only once the older version had gone (under Wine's msiexec
// the older version's removal is an install of its own, which no rollback brings back):
// no bridge left at all.
TEST_F(Installer, AnUpgradeToAFolderWindowsCannotMakeKeepsTheOlderVersion)
{
    ASSERT_EQ(Msiexec("/i \"" + Package() + "\" /qn VIEWERS=10.1.0.0/16"), 0u);
    const std::vector<std::string> installed = InstalledProducts();
    ASSERT_EQ(installed.size(), 1u);
    const size_t before = SetupNotes().size();
    const DWORD code = Msiexec("/i \"" + TestPackage(NEXT_BUILD) + "\" /qn INSTALLDIR=\"" + MakerDir() +
                               "Vantrel>Bridge\"");
    EXPECT_TRUE(Failed(code)) << "exit code " << code;
    EXPECT_NE(SetupNotes().substr(before).find("INSTALLDIR=\""), std::string::npos)
        << "no message names the folder: " << SetupNotes().substr(before);
    EXPECT_EQ(InstalledProducts(), installed) << "the older version went";
    EXPECT_TRUE(Exists(InstallDir() + "VantrelBridge.exe")) << "the older version's program went";
    std::string command;
    EXPECT_TRUE(RunEntry(&command)) << "the older version's start-up entry went";
}

// "*" is the package's word for every address, with blanks around it as the check reads
// it: the bridge must not be handed a list it takes as a mistake (" *" in AllowedViewers
// refuses every viewer).
TEST_F(Installer, AStarWithBlanksAroundItLeavesTheBridgeNoListItRefuses)
{
    for (const char* given : {"\" *\"", "\"* \""}) {
        SCOPED_TRACE(given);
        ASSERT_EQ(Msiexec("/i \"" + Package() + "\" /qn ALLOWEDVIEWERS=" + given), 0u);
        std::string list;
        EXPECT_FALSE(MachineViewers(&list)) << "a list the bridge refuses: \"" << list << "\"";
        ASSERT_EQ(Msiexec("/x \"" + Package() + "\" /qn"), 0u);
    }
}

// A repair takes the installed folder whatever its command line says, also when the
// program's file is the one that is missing (what a repair is for): the program's
// component then no longer finds the folder, and the repair installed the bridge into the
// folder its command line gave, leaving the rest of it behind in the old one.
TEST_F(Installer, ARepairOfABridgeWhoseProgramIsMissingDoesNotMoveIt)
{
    ASSERT_EQ(Msiexec("/i \"" + Package() + "\" /qn"), 0u);
    ASSERT_TRUE(DeleteFileA((InstallDir() + "VantrelBridge.exe").c_str()));
    const std::string elsewhere = Folder(CSIDL_PROGRAM_FILES) + "\\Elsewhere";
    ASSERT_EQ(Msiexec("/i \"" + Package() + "\" REINSTALL=ALL REINSTALLMODE=omus /qn INSTALLDIR=\"" + elsewhere +
                      "\""),
              0u);
    EXPECT_TRUE(Exists(InstallDir() + "VantrelBridge.exe")) << "the repair did not bring the program back";
    EXPECT_FALSE(Exists(elsewhere + "\\VantrelBridge.exe")) << "the repair moved the program";
    std::string command;
    ASSERT_TRUE(RunEntry(&command));
    EXPECT_NE(command.find(InstallDir()), std::string::npos) << command;
    ASSERT_EQ(Msiexec("/x \"" + Package() + "\" /qn"), 0u);
    ExpectNothingLeft();
    EXPECT_FALSE(Exists(elsewhere)) << elsewhere << " is still there";
}

}  // namespace
