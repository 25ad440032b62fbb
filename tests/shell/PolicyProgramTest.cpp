// What an administrator sets by policy, through the real program: the values under
// HKLM (and HKCU) \Software\Policies\Ostrevan\Vantrel-Bridge, written in either registry
// view, as a policy editor or a management service leaves them. A policy wins over the
// settings file beside the program and over the user's choices; a malformed one fails
// closed with a line that names it; Enabled and AllowExit hold against the tray menu and
// vtctl alike, but not against the system's close.
#include "PolicyValues.h"
#include "ProgramHarness.h"
#include "ShellHeld.h"

#include "res/resource.h"
#include "shell/TrayIcon.h"

#include <gtest/gtest.h>

#include <ws2tcpip.h>

#include <string>
#include <atomic>
#include <thread>
#include <vector>

namespace vtshell {
namespace {

// True when a connection to address on the viewer port is taken.
bool Accepts(const char* address)
{
    vttest::EnsureWinsock();
    SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in to = {};
    to.sin_family = AF_INET;
    to.sin_port = htons(VIEWER_PORT);
    inet_pton(AF_INET, address, &to.sin_addr);
    const bool connected = connect(s, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0;
    closesocket(s);
    return connected;
}

class PolicyProgram : public ProgramFixture {
protected:
    PolicyProgram() { DeletePolicies(); }
    ~PolicyProgram() override { DeletePolicies(); }

    // A fresh log, then the program's start, up to the line.
    void StartAndWaitForLine(const std::string& line)
    {
        bridge.WriteFile("VTBridge.log", "");
        ASSERT_TRUE(bridge.Start());
        ASSERT_NE(bridge.WaitWindow(), nullptr) << "no main window";
        WaitLine(line);
    }
    void WaitLine(const std::string& line)
    {
        ASSERT_TRUE(WaitFor([&] { return bridge.LogCount(line) > 0; }, 15000))
            << "no line: " << line << "\n" << bridge.Log();
    }

    BridgeProgram bridge;
};

// True when the registry shows one key in both views under root (Windows does for
// Software\Policies, and so does Wine, which may however redirect it for a 32-bit
// program): then the program cannot tell in which a value was written.
bool ViewsShared(HKEY root)
{
    const DWORD one = 1;
    PutValue(root, POLICY_PATH, KEY_WOW64_64KEY, "ViewProbe", REG_DWORD, &one, sizeof one);
    HKEY key;
    bool seen = false;
    if (RegOpenKeyExA(root, POLICY_PATH, 0, KEY_QUERY_VALUE | KEY_WOW64_32KEY, &key) == ERROR_SUCCESS) {
        seen = RegQueryValueExA(key, "ViewProbe", nullptr, nullptr, nullptr, nullptr) == ERROR_SUCCESS;
        RegCloseKey(key);
    }
    if (RegOpenKeyExA(root, POLICY_PATH, 0, KEY_SET_VALUE | KEY_WOW64_64KEY, &key) == ERROR_SUCCESS) {
        RegDeleteValueA(key, "ViewProbe");
        RegCloseKey(key);
    }
    return seen;
}

// The place as the program's lines name it.
std::string Said(const View& view)
{
    const bool named64 = view.view == KEY_WOW64_64KEY && !ViewsShared(view.root);
    return std::string(view.said) + (named64 ? " (64-bit view)" : "");
}

// Puts "%W" of a line to the place's name.
std::string WithPlace(std::string line, const View& view)
{
    const size_t at = line.find("%W");
    if (at != std::string::npos)
        line.replace(at, 2, Said(view));
    return line;
}

// Who may connect and where the bridge listens: the policy over the settings file, the
// settings file over the machine's value, the machine's policy over the user's, in each
// registry view; a malformed value refuses everyone with its line.
// A list of good items, 5 000 characters long: more than the bridge reads of a list.
std::string LongViewerList()
{
    std::string list;
    while (list.size() < 5000)
        list += "127.0.0.1,";
    list += "127.0.0.1";
    return list;
}

TEST_F(PolicyProgram, TheAccessSettingsComeFromThePolicyFirst)
{
    struct Case {
        const char* name;
        const View& view;  // where the value that decides lies
        std::function<void()> put;
        const char* ini;      // the settings file's [Settings] entries
        const char* line;     // what the start says; "%W" is the place
        const char* accepts;  // an address whose viewer is taken; null: none
        const char* refused;  // one whose viewer is not: not listened on, or refused
    };
    const DWORD number = 1;
    // Well formed in every item, but longer than the 4094 characters the reader takes.
    std::string longList = "192.0.2.7";
    while (longList.size() < 5000)
        longList += ", 192.0.2.7";
    const auto putMachine = [] {
        const std::string list = "192.0.2.7";
        PutValue(HKEY_LOCAL_MACHINE, MACHINE_PATH, 0, "AllowedViewers", REG_SZ, list.c_str(),
                 DWORD(list.size() + 1));
    };
    const Case cases[] = {
        {"the policy's list over the file's, 32-bit view", HKLM32,
         [] { PutPolicyText(HKLM32, "AllowedViewers", "192.0.2.7"); }, "AllowedViewers=127.0.0.0/8\n",
         "CM::Start:Viewers allowed: 192.0.2.7 (policy AllowedViewers in %W)", nullptr, "127.0.0.1"},
        {"the policy's list over the file's, 64-bit view", HKLM64,
         [] { PutPolicyText(HKLM64, "AllowedViewers", "192.0.2.1-192.0.2.9, 10.0.0.0/255.0.0.0"); },
         "AllowedViewers=127.0.0.0/8\n",
         "CM::Start:Viewers allowed: 192.0.2.1-192.0.2.9, 10.0.0.0/255.0.0.0 (policy AllowedViewers in %W)",
         nullptr, "127.0.0.1"},
        {"the machine's policy over the user's", HKLM64,
         [] {
             PutPolicyText(HKCU32, "AllowedViewers", "127.0.0.0/8");
             PutPolicyText(HKLM64, "AllowedViewers", "192.0.2.7");
         },
         "", "CM::Start:Viewers allowed: 192.0.2.7 (policy AllowedViewers in %W)", nullptr, "127.0.0.1"},
        {"the user's policy where the machine has none", HKCU32,
         [] { PutPolicyText(HKCU32, "AllowedViewers", "127.0.0.2"); }, "AllowedViewers=127.0.0.1\n",
         "CM::Start:Viewers allowed: 127.0.0.2 (policy AllowedViewers in %W)", "127.0.0.2", "127.0.0.1"},
        {"the policy's ListenAddress over the file's", HKLM64,
         [] { PutPolicyText(HKLM64, "ListenAddress", "127.0.0.3"); }, "ListenAddress=127.0.0.1\n",
         "CM::Start:Viewers allowed: every address", "127.0.0.3", "127.0.0.1"},
        {"an empty policy list: every address, whatever the file says", HKLM32,
         [] { PutPolicyText(HKLM32, "AllowedViewers", ""); }, "AllowedViewers=192.0.2.7\n",
         "CM::Start:Viewers allowed: every address (policy AllowedViewers in %W is empty)", "127.0.0.1",
         nullptr},
        {"the machine's value where neither policy nor file has a list", HKLM32, putMachine, "",
         "CM::Start:Viewers allowed: 192.0.2.7 (AllowedViewers in HKLM\\Software\\Ostrevan\\Vantrel-Bridge)",
         nullptr, "127.0.0.1"},
        {"the file over the machine's value", HKLM32, putMachine, "AllowedViewers=127.0.0.2\n",
         "CM::Start:Viewers allowed: 127.0.0.2 (AllowedViewers in ", "127.0.0.2", "127.0.0.1"},
        // Malformed: nothing listens, and the line says what and where.
        {"a number where a list belongs", HKLM64,
         [&] { PutValue(HKEY_LOCAL_MACHINE, POLICY_PATH, KEY_WOW64_64KEY, "AllowedViewers", REG_DWORD, &number, sizeof number); },
         "AllowedViewers=127.0.0.0/8\n",
         "Policy:Malformed value AllowedViewers in %W: REG_DWORD where a REG_SZ belongs, refusing every viewer",
         nullptr, "127.0.0.1"},
        {"a bad item in the policy's list", HKLM32,
         [] { PutPolicyText(HKLM32, "AllowedViewers", "127.0.0.0/8, 127.0.0.x"); }, "",
         "CM::Start:Malformed item \"127.0.0.x\" in policy AllowedViewers of %W, refusing every viewer",
         nullptr, "127.0.0.1"},
        {"the firewall's word in the policy's list", HKLM64,
         [] { PutPolicyText(HKLM64, "AllowedViewers", "LocalSubnet"); }, "",
         "CM::Start:\"LocalSubnet\" in policy AllowedViewers of %W is a word of the package's VIEWERS "
         "(the firewall's list) only, refusing every viewer",
         nullptr, "127.0.0.1"},
        // Longer than the bridge reads (4094 characters): refused as malformed, never taken
        // as an empty list, which would let every address in. The package's ALLOWEDVIEWERS
        // puts such a machine value there when it is given that long.
        {"a policy list longer than the bridge reads", HKLM32,
         [] { PutPolicyText(HKLM32, "AllowedViewers", LongViewerList()); }, "AllowedViewers=127.0.0.2\n",
         "Policy:Malformed value AllowedViewers in %W: longer than 4094 characters, refusing every viewer",
         nullptr, "127.0.0.1"},
        {"a machine value longer than the bridge reads", HKLM32,
         [] {
             const std::string list = LongViewerList();
             PutValue(HKEY_LOCAL_MACHINE, MACHINE_PATH, 0, "AllowedViewers", REG_SZ, list.c_str(),
                      DWORD(list.size() + 1));
         },
         "",
         "Settings:Malformed value AllowedViewers in HKLM\\Software\\Ostrevan\\Vantrel-Bridge: longer than 4094 "
         "characters, refusing every viewer",
         nullptr, "127.0.0.1"},
        {"a bad policy ListenAddress", HKLM32,
         [] { PutPolicyText(HKLM32, "ListenAddress", "127.0.0.01"); }, "",
         "CM::Start:Malformed policy ListenAddress \"127.0.0.01\" in %W, not listening", nullptr, "127.0.0.1"},
        {"an expandable text where a plain one belongs", HKCU32,
         [] {
             const std::string text = "127.0.0.1";
             PutValue(HKEY_CURRENT_USER, POLICY_PATH, KEY_WOW64_32KEY, "ListenAddress", REG_EXPAND_SZ,
                      text.c_str(), DWORD(text.size() + 1));
         },
         "", "Policy:Malformed value ListenAddress in %W: REG_EXPAND_SZ where a REG_SZ belongs, not listening",
         nullptr, "127.0.0.1"},
        // Values the reader cannot take whole: too long for it, or with a NUL that would
        // hide the rest. Each fails closed like a wrong type, never as "every address".
        {"a policy list too long to be read whole", HKLM32,
         [&] { PutPolicyText(HKLM32, "AllowedViewers", longList); }, "AllowedViewers=127.0.0.2\n",
         "Policy:Malformed value AllowedViewers in %W: longer than 4094 characters, refusing every viewer",
         nullptr, "127.0.0.1"},
        {"a policy ListenAddress too long to be read whole", HKCU32,
         [&] { PutPolicyText(HKCU32, "ListenAddress", std::string(5000, '1')); }, "",
         "Policy:Malformed value ListenAddress in %W: longer than 4094 characters, not listening", nullptr,
         "127.0.0.1"},
        {"the machine's list too long to be read whole", HKLM32,
         [&] {
             PutValue(HKEY_LOCAL_MACHINE, MACHINE_PATH, 0, "AllowedViewers", REG_SZ, longList.c_str(),
                      DWORD(longList.size() + 1));
         },
         "",
         "Settings:Malformed value AllowedViewers in HKLM\\Software\\Ostrevan\\Vantrel-Bridge: longer than "
         "4094 characters, refusing every viewer",
         nullptr, "127.0.0.1"},
        {"a policy list that starts with a NUL", HKLM64,
         [&] { PutPolicyBytes(HKLM64, "AllowedViewers", std::string("\0" "127.0.0.2", 10)); }, "",
         "Policy:Malformed value AllowedViewers in %W: a NUL character inside the text, refusing every viewer",
         nullptr, "127.0.0.1"},
        {"a policy list with a NUL inside", HKLM32,
         [&] { PutPolicyBytes(HKLM32, "AllowedViewers", std::string("127.0.0.1\0" "192.0.2.7", 19)); }, "",
         "Policy:Malformed value AllowedViewers in %W: a NUL character inside the text, refusing every viewer",
         nullptr, "127.0.0.1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DeletePolicies();
        const std::string line = WithPlace(c.line, c.view);
        c.put();
        bridge.WriteFile("VantrelBridge.ini", std::string("[Settings]\n") + c.ini);
        StartAndWaitForLine(line);
        const bool refusesAll = line.find("refusing every viewer") != std::string::npos ||
                                line.find("not listening") != std::string::npos;
        if (refusesAll) {
            EXPECT_TRUE(bridge.WaitTrayState(IDR_STATE_SUSPENDED));
            EXPECT_FALSE(PortListens(VIEWER_PORT));
        } else {
            EXPECT_TRUE(bridge.WaitTrayState(IDR_STATE_WAITING));
        }
        if (c.accepts)
            EXPECT_TRUE(WaitFor([&] { return Accepts(c.accepts); }, 10000)) << c.accepts;
        if (c.refused && !refusesAll) {
            // Listening, but not for this viewer; or not on its address at all.
            TestViewer viewer;
            if (Accepts(c.refused) && viewer.ConnectSilent())
                WaitLine(std::string("CM::StartSocketNThreads:Refused viewer ") + c.refused +
                         " (not in AllowedViewers)");
        }
        ASSERT_TRUE(bridge.Close());
    }
}

std::string RunVtctl(const std::string& arguments)
{
    std::string output;
    DWORD code = 0;
    vttest::RunCaptured(WinePath(std::string(VT_TOOLS_DIR) + "/vtctl.exe"), arguments, 30000, &output, &code);
    return output;
}

// Enabled forces Suspended or listening, in either view: the tray menu's Start or
// Suspend does nothing, vtctl's is refused with a line, the user's own choice is kept
// for the day the policy goes, and an announced change takes effect at once.
TEST_F(PolicyProgram, EnabledDecidesBetweenListeningAndSuspended)
{
    for (const View& view : {HKLM32, HKLM64}) {
        SCOPED_TRACE(view.view == KEY_WOW64_64KEY ? "64-bit view" : "32-bit view");
        DeletePolicies();
        PutSetting("Enabled", "1");
        PutPolicyNumber(view, "Enabled", 0);
        bridge.WriteFile("VTBridge.log", "");
        ASSERT_TRUE(bridge.Start());
        ASSERT_NE(bridge.WaitWindow(), nullptr);
        bridge.DismissSplash();
        // The menu opens in the message loop, after the start-up decided.
        bridge.PickFromMenu('s');
        EXPECT_EQ(bridge.TrayState(), IDR_STATE_SUSPENDED);
        EXPECT_FALSE(PortListens(VIEWER_PORT));
        RunVtctl("start");
        const std::string refused =
            "MF::OnStart:Start refused: the policy Enabled in " + Said(view) + " keeps the bridge Suspended";
        WaitLine(refused);
        // The menu's pick came first, and greyed it was no command at all: one line, vtctl's.
        EXPECT_EQ(bridge.LogCount(refused), 1u) << bridge.Log();
        EXPECT_EQ(bridge.TrayState(), IDR_STATE_SUSPENDED);
        EXPECT_FALSE(PortListens(VIEWER_PORT));

        // Forced on: listening without a Start, and Suspend refused.
        PutPolicyNumber(view, "Enabled", 1);
        ASSERT_TRUE(AnnouncePolicyChange(bridge));
        WaitLine("MF::OnPolicyChange:Policy read again: Log not set, Enabled 1");
        EXPECT_TRUE(bridge.WaitTrayState(IDR_STATE_WAITING));
        RunVtctl("suspend");
        WaitLine("MF::OnSuspend:Suspend refused: the policy Enabled in " + Said(view) +
                 " keeps the bridge listening");
        EXPECT_EQ(bridge.TrayState(), IDR_STATE_WAITING);

        // Back to Suspended by the next announcement; Exit leaves the user's choice alone.
        PutPolicyNumber(view, "Enabled", 0);
        ASSERT_TRUE(AnnouncePolicyChange(bridge));
        EXPECT_TRUE(bridge.WaitTrayState(IDR_STATE_SUSPENDED));
        EXPECT_TRUE(WaitFor([] { return !PortListens(VIEWER_PORT); }, 10000));
        bridge.Command(ID_APP_EXIT);
        ASSERT_TRUE(bridge.WaitExit(30000));
        std::string enabled;
        ASSERT_TRUE(GetSetting("Enabled", &enabled));
        EXPECT_EQ(enabled, "1");
    }
}

// A malformed Enabled counts as Suspended, with its line.
TEST_F(PolicyProgram, AMalformedEnabledKeepsTheBridgeSuspended)
{
    PutSetting("Enabled", "1");
    PutPolicyText(HKLM64, "Enabled", "1");
    StartAndWaitForLine("Policy:Malformed value Enabled in " + Said(HKLM64) +
                        ": REG_SZ where a REG_DWORD belongs, staying Suspended");
    bridge.DismissSplash();
    bridge.PickFromMenu('s');
    EXPECT_EQ(bridge.TrayState(), IDR_STATE_SUSPENDED);
    EXPECT_FALSE(PortListens(VIEWER_PORT));
}

// Opens the tray menu and leaves it with Escape, choosing nothing: the menu has read its
// items' state, as it does each time it opens, once this returns.
void OpenTheMenuAndChooseNothing(const BridgeProgram& bridge)
{
    bridge.Post(WM_TRAY_NOTIFY, IDR_TRAY, WM_RBUTTONUP);
    HWND menu = nullptr;
    ASSERT_TRUE(WaitFor([&] { return (menu = bridge.PopupMenu()) != nullptr; }, 10000)) << "the menu did not open";
    PostMessageA(menu, WM_KEYDOWN, VK_ESCAPE, 0);
    ASSERT_TRUE(WaitFor([&] { return bridge.PopupMenu() == nullptr; }, 10000)) << "the menu stayed open";
}

// An administrator writes Enabled as reg add does and nobody announces it, while the
// bridge listens; the relay goes on until the announcement or a Start. The person at the
// PC who chooses Suspend from the menu (which reads the policy anew as it opens), or a
// script that runs vtctl suspend, gets a suspended bridge: nothing refuses it in the name
// of a policy that now says Suspended, or that is no longer there.
TEST_F(PolicyProgram, SuspendIsCarriedOutWhileAnUnannouncedEnabledWaitsForItsAnnouncement)
{
    const DWORD on = 1;
    struct Case {
        const char* name;
        std::function<void()> before;  // the policy at the program's start
        std::function<void()> change;  // written while it listens, not announced
        bool fromTheMenu;              // else vtctl suspend
    };
    const Case cases[] = {
        {"Enabled 0 written in HKLM, the menu's Suspend", [] {}, [] { PutPolicyNumber(HKLM32, "Enabled", 0); }, true},
        {"a malformed Enabled written in HKCU, the menu's Suspend", [] {},
         [] { PutPolicyText(HKCU32, "Enabled", "0"); }, true},
        {"Enabled 1 of HKLM removed, vtctl suspend", [&] { PutPolicyNumber(HKLM32, "Enabled", on); },
         [] { DeletePolicies(); }, false},
        {"Enabled 1 of HKCU removed, vtctl suspend", [&] { PutPolicyNumber(HKCU32, "Enabled", on); },
         [] { DeletePolicies(); }, false},
        {"Enabled 1 of HKLM removed, the menu's Suspend", [&] { PutPolicyNumber(HKLM32, "Enabled", on); },
         [] { DeletePolicies(); }, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DeletePolicies();
        PutSetting("Enabled", "1");
        c.before();
        StartAndWaitForLine("CM::Start:Viewers allowed: ");
        bridge.DismissSplash();
        ASSERT_TRUE(bridge.WaitTrayState(IDR_STATE_WAITING));
        ASSERT_TRUE(PortListens(VIEWER_PORT));
        c.change();
        if (c.fromTheMenu)
            bridge.PickFromMenu('u');
        else
            RunVtctl("suspend");
        EXPECT_TRUE(bridge.WaitTrayState(IDR_STATE_SUSPENDED)) << "tray state " << bridge.TrayState() << "\n"
                                                               << bridge.Log();
        EXPECT_TRUE(WaitFor([] { return !PortListens(VIEWER_PORT); }, 10000)) << "still listening";
        EXPECT_EQ(bridge.LogCount("Suspend refused"), 0u) << bridge.Log();
        ASSERT_TRUE(bridge.Close());
    }
}

// A malformed Enabled counts as Suspended, with its line and Error 1010, where it takes
// effect. Written while the bridge listens and not announced, it is read by the menu as it
// opens, but the bridge listens on until the announcement: the log and the Event Log must
// not say "staying Suspended" of a bridge that goes on listening. Announced, it is said
// once and the bridge is suspended.
TEST_F(PolicyProgram, AMalformedEnabledReadByTheMenuIsNotSaidToSuspendABridgeThatListensOn)
{
    for (const View& view : {HKLM32, HKCU32}) {
        SCOPED_TRACE(view.said);
        DeletePolicies();
        StartAndWaitForLine("CM::Start:Viewers allowed: ");
        bridge.DismissSplash();
        ASSERT_TRUE(bridge.WaitTrayState(IDR_STATE_WAITING));
        PutPolicyText(view, "Enabled", "1");
        OpenTheMenuAndChooseNothing(bridge);
        const std::string said = WithPlace("Policy:Malformed value Enabled in %W: REG_SZ where a REG_DWORD belongs, "
                                           "staying Suspended", view);
        if (PortListens(VIEWER_PORT))
            EXPECT_EQ(bridge.LogCount(said), 0u) << "said while the bridge listens on:\n" << bridge.Log();
        ASSERT_TRUE(AnnouncePolicyChange(bridge));
        EXPECT_TRUE(bridge.WaitTrayState(IDR_STATE_SUSPENDED)) << "tray state " << bridge.TrayState();
        EXPECT_TRUE(WaitFor([] { return !PortListens(VIEWER_PORT); }, 10000)) << "still listening";
        EXPECT_EQ(bridge.LogCount(said), 1u) << bridge.Log();
        ASSERT_TRUE(bridge.Close());
    }
}

// AllowExit=0: Exit is refused, from the menu's command and from vtctl, in either view,
// but a close from the system or an installer ends the program.
TEST_F(PolicyProgram, AllowExitZeroRefusesExitButNotTheSystemsClose)
{
    for (const View& view : {HKLM32, HKLM64}) {
        SCOPED_TRACE(view.view == KEY_WOW64_64KEY ? "64-bit view" : "32-bit view");
        DeletePolicies();
        PutPolicyNumber(view, "AllowExit", 0);
        StartAndWaitForLine("CM::Start:Viewers allowed: ");
        bridge.DismissSplash();
        bridge.PickFromMenu('e');
        RunVtctl("exit");
        const std::string refused = "MF::OnExit:Exit refused: the policy AllowExit does not allow it";
        WaitLine(refused);
        // The menu's pick came first, and greyed it was no command at all: one line, vtctl's.
        EXPECT_EQ(bridge.LogCount(refused), 1u) << bridge.Log();
        EXPECT_TRUE(bridge.Running());
        EXPECT_TRUE(bridge.Send(WM_NULL)) << "the program does not answer";
        // vtctl close sends what an installer's close and the system send.
        RunVtctl("close");
        EXPECT_TRUE(bridge.WaitExit(30000));
    }
    // Without the policy, Exit ends it.
    DeletePolicies();
    StartAndWaitForLine("CM::Start:Viewers allowed: ");
    RunVtctl("exit");
    EXPECT_TRUE(bridge.WaitExit(30000));
    EXPECT_EQ(bridge.Log().find("Exit refused"), std::string::npos);
}

// Log forces the traces on or off over the user's own setting, which Configure shows
// greyed with the administrator's note and leaves as it was on OK.
TEST_F(PolicyProgram, LogIsTheAdministratorsAndConfigureShowsItGreyed)
{
    const struct {
        DWORD policy;
        const char* user;
        bool traces;
    } cases[] = {{1, "0", true}, {0, "1", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.user);
        DeletePolicies();
        PutSetting("Log", c.user);
        PutPolicyNumber(HKLM64, "Log", c.policy);
        // The person's switches too: greyed, showing the administrator's value.
        PutPolicyNumber(HKLM64, "Notify", c.policy);
        PutPolicyNumber(HKLM64, "AskBeforeConnect", c.policy);
        StartAndWaitForLine("CM::Start:Viewers allowed: ");
        // The trace comes from the same Start, before it shows Waiting.
        ASSERT_TRUE(bridge.WaitTrayState(IDR_STATE_WAITING));
        EXPECT_EQ(bridge.Log().find("CM::Start:returning") != std::string::npos, c.traces) << bridge.Log();

        bridge.DismissSplash();
        bridge.Command(ID_BRIDGE_CONFIGURE);
        HWND dialog = bridge.WaitDialog("Configure");
        ASSERT_NE(dialog, nullptr);
        HWND check = GetDlgItem(dialog, IDC_ENABLE_LOGGING);
        HWND note = GetDlgItem(dialog, IDC_POLICY_NOTE);
        EXPECT_FALSE(IsWindowEnabled(check)) << "the box can be changed";
        EXPECT_EQ(SendMessageA(check, BM_GETCHECK, 0, 0), c.policy ? BST_CHECKED : BST_UNCHECKED);
        for (const int box : {IDC_NOTIFY, IDC_ASK_BEFORE_CONNECT}) {
            SCOPED_TRACE(box);
            EXPECT_FALSE(IsWindowEnabled(GetDlgItem(dialog, box))) << "the box can be changed";
            EXPECT_EQ(SendMessageA(GetDlgItem(dialog, box), BM_GETCHECK, 0, 0),
                      c.policy ? BST_CHECKED : BST_UNCHECKED);
        }
        EXPECT_TRUE(IsWindowVisible(note));
        EXPECT_EQ(TextOf(note), "Greyed: set by your administrator.");
        PostMessageA(dialog, WM_COMMAND, IDOK, 0);
        ASSERT_TRUE(WaitFor([&] { return !IsWindow(dialog); }, 10000));
        ASSERT_TRUE(bridge.Close());
        std::string stored;
        EXPECT_TRUE(GetSetting("Log", &stored));
        EXPECT_EQ(stored, c.user) << "the administrator's value was stored as the user's";
    }
}

// Without a policy the box is the user's, and the note stays hidden.
TEST_F(PolicyProgram, WithoutAPolicyConfigureIsTheUsers)
{
    StartAndWaitForLine("CM::Start:Viewers allowed: ");
    bridge.DismissSplash();
    bridge.Command(ID_BRIDGE_CONFIGURE);
    HWND dialog = bridge.WaitDialog("Configure");
    ASSERT_NE(dialog, nullptr);
    EXPECT_TRUE(IsWindowEnabled(GetDlgItem(dialog, IDC_ENABLE_LOGGING)));
    EXPECT_FALSE(IsWindowVisible(GetDlgItem(dialog, IDC_POLICY_NOTE)));
    PostMessageA(dialog, WM_COMMAND, IDCANCEL, 0);
    ASSERT_TRUE(WaitFor([&] { return !IsWindow(dialog); }, 10000));
}

// The line of a policy change that the relay takes at once.
constexpr const char* RELAY_RESTARTED =
    "MF::OnPolicyChange:AllowedViewers, ListenAddress or AskBeforeConnect changed, starting the listener again";

// A policy pushed while the bridge listens counts for the very next viewer, as Group
// Policy pushes it: the value written, then WM_SETTINGCHANGE "Policy". A refresh that
// changes nothing costs no restart.
TEST_F(PolicyProgram, APolicyPushedWhileListeningCountsForTheNextViewer)
{
    struct Case {
        const char* name;
        const View& view;
        std::function<void()> put;
        const char* line;     // what the new Start says; "%W" is the place
        const char* accepts;  // an address listened on afterwards; null: none
        const char* refused;  // one not listened on, or whose viewer is refused
        bool asks;            // the next viewer is asked about
    };
    const DWORD number = 1;
    const Case cases[] = {
        {"a list that leaves the viewer out", HKLM32, [] { PutPolicyText(HKLM32, "AllowedViewers", "192.0.2.7"); },
         "CM::Start:Viewers allowed: 192.0.2.7 (policy AllowedViewers in %W)", nullptr, "127.0.0.1", false},
        {"another address to listen on", HKLM64, [] { PutPolicyText(HKLM64, "ListenAddress", "127.0.0.3"); },
         "CM::Start:Viewers allowed: every address", "127.0.0.3", "127.0.0.1", false},
        {"ask before a viewer takes control", HKCU32, [] { PutPolicyNumber(HKCU32, "AskBeforeConnect", 1); },
         "CM::Start:Viewers allowed: every address", nullptr, nullptr, true},
        {"a list too long to be read whole", HKLM32,
         [] { PutPolicyText(HKLM32, "AllowedViewers", std::string(5000, '7')); },
         "Policy:Malformed value AllowedViewers in %W: longer than 4094 characters, refusing every viewer",
         nullptr, "127.0.0.1", false},
        {"a number where the list belongs", HKLM64,
         [&] {
             PutValue(HKEY_LOCAL_MACHINE, POLICY_PATH, KEY_WOW64_64KEY, "AllowedViewers", REG_DWORD, &number,
                      sizeof number);
         },
         "Policy:Malformed value AllowedViewers in %W: REG_DWORD where a REG_SZ belongs, refusing every viewer",
         nullptr, "127.0.0.1", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DeletePolicies();
        bridge.WriteFile("VantrelBridge.ini", "");
        StartAndWaitForLine("CM::Start:Viewers allowed: every address");
        ASSERT_TRUE(bridge.WaitTrayState(IDR_STATE_WAITING));
        bridge.DismissSplash();
        // A refresh with nothing changed: read, and nothing restarted.
        ASSERT_TRUE(AnnouncePolicyChange(bridge));
        WaitLine("MF::OnPolicyChange:Policy read again: Log not set, Enabled not set");
        EXPECT_EQ(bridge.LogCount(RELAY_RESTARTED), 0u) << bridge.Log();
        EXPECT_EQ(bridge.LogCount("CM::Start:Viewers allowed: "), 1u) << bridge.Log();

        const std::string line = WithPlace(c.line, c.view);
        const size_t before = bridge.LogCount(line);
        c.put();
        ASSERT_TRUE(AnnouncePolicyChange(bridge));
        WaitLine(RELAY_RESTARTED);
        ASSERT_TRUE(WaitFor([&] { return bridge.LogCount(line) > before; }, 15000)) << "no line: " << line << "\n"
                                                                                    << bridge.Log();
        const bool refusesAll = line.find("refusing every viewer") != std::string::npos;
        if (refusesAll) {
            EXPECT_TRUE(bridge.WaitTrayState(IDR_STATE_SUSPENDED));
            EXPECT_FALSE(PortListens(VIEWER_PORT));
        } else {
            EXPECT_TRUE(bridge.WaitTrayState(IDR_STATE_WAITING));
        }
        if (c.accepts)
            EXPECT_TRUE(WaitFor([&] { return Accepts(c.accepts); }, 10000)) << c.accepts;
        if (c.refused && !refusesAll) {
            TestViewer viewer;
            if (Accepts(c.refused) && viewer.ConnectSilent())
                WaitLine(std::string("CM::StartSocketNThreads:Refused viewer ") + c.refused +
                         " (not in AllowedViewers)");
        }
        if (c.asks) {
            TestViewer viewer;
            ASSERT_TRUE(WaitFor([] { return PortListens(VIEWER_PORT); }, 10000));
            ASSERT_TRUE(viewer.Connect());
            WaitLine("CM::StartSocketNThreads:Asking the person at the PC whether viewer 127.0.0.1 may take control");
        }
        // The same values announced again change nothing.
        const size_t restarts = bridge.LogCount(RELAY_RESTARTED);
        const size_t reads = bridge.LogCount("MF::OnPolicyChange:Policy read again: ");
        ASSERT_TRUE(AnnouncePolicyChange(bridge));
        ASSERT_TRUE(WaitFor([&] { return bridge.LogCount("MF::OnPolicyChange:Policy read again: ") > reads; }, 15000));
        EXPECT_EQ(bridge.LogCount(RELAY_RESTARTED), restarts) << bridge.Log();
        ASSERT_TRUE(bridge.Close());
    }
}

// A bridge that retries an address it cannot listen on takes the new one at the
// announcement, not at its next try.
TEST_F(PolicyProgram, ARetryingBridgeTakesANewListenAddressAtOnce)
{
    PutPolicyText(HKLM32, "ListenAddress", "192.0.2.50");
    StartAndWaitForLine("CM::Start:Could not listen on 192.0.2.50:5492");
    ASSERT_TRUE(bridge.WaitTrayState(IDR_STATE_RETRYING));
    bridge.DismissSplash();
    PutPolicyText(HKLM32, "ListenAddress", "127.0.0.1");
    ASSERT_TRUE(AnnouncePolicyChange(bridge));
    WaitLine("CM::Start:Listening on 127.0.0.1:5492 after ");
    // Started by the announcement (a try of the timer says no line of the change).
    const std::string log = bridge.Log();
    const size_t changed = log.find(RELAY_RESTARTED);
    ASSERT_NE(changed, std::string::npos) << log;
    EXPECT_LT(changed, log.find("CM::Start:Listening on 127.0.0.1:5492 after ")) << log;
    EXPECT_TRUE(bridge.WaitTrayState(IDR_STATE_WAITING));
    EXPECT_TRUE(Accepts("127.0.0.1"));
}

// A connected viewer that the new list still allows stays; one it excludes (or a list
// that can no longer be used) is ended at once, with a line that says why, and the relay
// listens with the new list.
TEST_F(PolicyProgram, APolicyPushedDuringAVisitEndsAViewerItExcludes)
{
    struct Case {
        const char* name;
        const View& view;
        std::function<void()> put;
        const char* ended;  // the line of the end; "%W" is the place
        const char* start;  // what the Start after it says
    };
    const DWORD number = 1;
    const Case cases[] = {
        {"a list without the viewer", HKLM64, [] { PutPolicyText(HKLM64, "AllowedViewers", "192.0.2.7"); },
         "CM::PolicyChange:Viewer 127.0.0.1 disconnected, the changed policy excludes it: not in AllowedViewers "
         "(policy AllowedViewers in %W)",
         "CM::Start:Viewers allowed: 192.0.2.7 (policy AllowedViewers in %W)"},
        {"a list that cannot be used", HKCU32,
         [&] {
             PutValue(HKEY_CURRENT_USER, POLICY_PATH, KEY_WOW64_32KEY, "AllowedViewers", REG_DWORD, &number,
                      sizeof number);
         },
         "CM::PolicyChange:Viewer 127.0.0.1 disconnected, the changed policy excludes it: its AllowedViewers "
         "cannot be used, every viewer is refused",
         "Policy:Malformed value AllowedViewers in %W: REG_DWORD where a REG_SZ belongs, refusing every viewer"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DeletePolicies();
        Handheld handheld;
        ASSERT_FALSE(handheld.Address().empty());
        bridge.WriteFile("VTBridge.log", "");
        bridge.WriteFile("VantrelBridge.ini", "");
        ASSERT_TRUE(bridge.Start(handheld.Address()));
        ASSERT_NE(bridge.WaitWindow(), nullptr);
        bridge.DismissSplash();
        ASSERT_TRUE(WaitFor([] { return PortListens(VIEWER_PORT); }, 15000));
        TestViewer viewer;
        ASSERT_TRUE(viewer.Connect());
        ASSERT_TRUE(bridge.WaitTrayState(IDR_STATE_CONNECTED, 30000)) << bridge.Log();

        // Still allowed: the visit goes on.
        PutPolicyText(HKLM32, "AllowedViewers", "127.0.0.0/8");
        ASSERT_TRUE(AnnouncePolicyChange(bridge));
        WaitLine("MF::OnPolicyChange:AllowedViewers, ListenAddress or AskBeforeConnect changed; the connected "
                 "viewer is still allowed and stays, the new values count from the end of its visit");
        EXPECT_EQ(bridge.TrayState(), IDR_STATE_CONNECTED);
        EXPECT_FALSE(viewer.WaitClosedByBridge(500));
        ASSERT_TRUE(viewer.SendUI("still here"));

        // Excluded: ended now, not at the end of the visit.
        DeletePolicies();
        c.put();
        ASSERT_TRUE(AnnouncePolicyChange(bridge));
        WaitLine(WithPlace(c.ended, c.view));
        EXPECT_TRUE(viewer.WaitClosedByBridge(10000));
        WaitLine("CM::Stop:Viewer 127.0.0.1:");
        WaitLine(WithPlace(c.start, c.view));
        ASSERT_TRUE(bridge.Close());
    }
}

// Notify pushed during a visit counts from the next one: this visit's leaving is still
// told as its coming was, the next viewer's coming is not.
TEST_F(PolicyProgram, NotifyPushedDuringAVisitCountsFromTheNextVisit)
{
    Handheld handheld;
    ASSERT_FALSE(handheld.Address().empty());
    bridge.WriteFile("VTBridge.log", "");
    ASSERT_TRUE(bridge.Start(handheld.Address()));
    ASSERT_NE(bridge.WaitWindow(), nullptr);
    bridge.DismissSplash();
    ASSERT_TRUE(WaitFor([] { return PortListens(VIEWER_PORT); }, 15000));
    // The last balloon shown, as the tray record holds it.
    const auto Balloon = [] {
        DWORD code = 99;
        return vtshell::RunVtctl("balloon", &code, 30000);
    };
    const std::string came = "Vantrel-Bridge\t127.0.0.1 is controlling the handheld\n";
    const std::string left = "Vantrel-Bridge\t127.0.0.1 is no longer controlling the handheld\n";
    {
        TestViewer viewer;
        ASSERT_TRUE(viewer.Connect());
        ASSERT_TRUE(bridge.WaitTrayState(IDR_STATE_CONNECTED, 30000));
        EXPECT_TRUE(WaitFor([&] { return Balloon() == came; }, 10000)) << Balloon();
        PutPolicyNumber(HKLM32, "Notify", 0);
        ASSERT_TRUE(AnnouncePolicyChange(bridge));
        WaitLine("MF::OnPolicyChange:Policy read again: ");
    }
    ASSERT_TRUE(bridge.WaitTrayState(IDR_STATE_WAITING, 30000));
    EXPECT_TRUE(WaitFor([&] { return Balloon() == left; }, 10000)) << Balloon();

    TestViewer next;
    ASSERT_TRUE(next.Connect());
    ASSERT_TRUE(bridge.WaitTrayState(IDR_STATE_CONNECTED, 30000));
    WaitLine("CM::StartSocketNThreads:Viewer 127.0.0.1:");
    EXPECT_EQ(Balloon(), left) << "the next visit was told with Notify 0";
    next.Close();
    ASSERT_TRUE(bridge.Close());
}

// Any program on the desktop may announce a policy change, as often as it likes: an
// announcement that changes nothing must not push the visits out of the log.
TEST_F(PolicyProgram, AnnouncementsThatChangeNothingDoNotFillTheLog)
{
    StartAndWaitForLine("CM::Start:Viewers allowed: every address");
    ASSERT_TRUE(bridge.WaitTrayState(IDR_STATE_WAITING));
    bridge.DismissSplash();
    ASSERT_TRUE(AnnouncePolicyChange(bridge));
    WaitLine("MF::OnPolicyChange:Policy read again: ");
    const size_t before = bridge.LogCount("\n");
    for (int i = 0; i < 300; ++i)
        ASSERT_TRUE(AnnouncePolicyChange(bridge));
    const size_t added = bridge.LogCount("\n") - before;
    EXPECT_LE(added, 10u) << "300 announcements that changed nothing added " << added << " lines";
    ASSERT_TRUE(bridge.Close());
}

// A restart of the relay (Disconnect, a viewer's end) updates the tray between its Stop
// and its Start; while the shell is slow to answer (a busy PC), Windows' announcement of a
// policy that forces Suspended is handled inside that update. The Start that follows must
// not undo it: the bridge stays Suspended and listens nowhere.
TEST_F(PolicyProgram, EnabledZeroAnnouncedDuringARestartHolds)
{
    Handheld handheld;
    ASSERT_FALSE(handheld.Address().empty());
    bridge.WriteFile("VTBridge.log", "");
    bridge.WriteFile("VantrelBridge.ini", "");
    ASSERT_TRUE(bridge.Start(handheld.Address()));
    ASSERT_NE(bridge.WaitWindow(), nullptr);
    bridge.DismissSplash();
    ASSERT_TRUE(WaitFor([] { return PortListens(VIEWER_PORT); }, 15000));
    TestViewer viewer;
    ASSERT_TRUE(viewer.Connect());
    ASSERT_TRUE(bridge.WaitTrayState(IDR_STATE_CONNECTED, 30000)) << bridge.Log();
    // The main thread paints the states the relay posts: the connected balloon shown is
    // its last call to the shell for the visit's start, so it is free again when held.
    ASSERT_TRUE(WaitFor([] { const std::string b = RunVtctl("balloon"); return !b.empty() && b != "\n"; }, 15000));

    ShellHeld shell;
    ASSERT_TRUE(shell.Suspend()) << "cannot hold the notification area's process";
    bridge.Command(ID_BRIDGE_DISCONNECT);
    WaitLine("CMainFrame::OnDisconnect:The viewer was disconnected at this PC");
    PutPolicyNumber(HKLM32, "Enabled", 0);
    std::atomic<bool> sending{false};
    std::thread announce([&] {
        sending = true;
        AnnouncePolicyChange(bridge);
    });
    // The announcement is sent while the restart waits for the shell: the bridge does not
    // answer meanwhile, so it lies queued before the restart goes on.
    ASSERT_TRUE(WaitFor([&] { return sending.load(); }, 5000));
    const auto held = [&] {
        DWORD_PTR ignored = 0;
        return SendMessageTimeoutA(bridge.Window(), WM_NULL, 0, 0, SMTO_NORMAL, 200, &ignored) == 0;
    };
    const bool wasHeld = WaitFor(held, 5000);
    shell.Resume();
    ASSERT_TRUE(wasHeld) << "the restart did not wait for the shell";
    announce.join();
    WaitLine("MF::OnPolicyChange:Policy read again: Log not set, Enabled 0");
    ASSERT_TRUE(bridge.WaitTrayState(IDR_STATE_SUSPENDED, 15000)) << bridge.Log();
    // Whatever comes after the announcement in the restart has come by now.
    EXPECT_FALSE(WaitFor([] { return PortListens(VIEWER_PORT); }, 3000))
        << "listening although the policy Enabled is 0\n" << bridge.Log();
    EXPECT_EQ(bridge.TrayState(), IDR_STATE_SUSPENDED) << bridge.Log();
    ASSERT_TRUE(bridge.Close());
}

// What other programs send while a restart of the relay waits for a slow shell (between
// its Stop and its Start the tray is updated, and the thread that waits there handles
// what is sent to its windows): a close, the session's end, a Suspend. Each is the last
// word: the restart's Start must not follow it (after a close the window is gone, and
// its object with it).
TEST_F(PolicyProgram, WhatIsSentDuringARestartIsNotUndoneByItsStart)
{
    enum Trigger { VIEWER_LEAVES, DISCONNECT_COMMAND };
    struct Case {
        const char* name;
        Trigger trigger;
        UINT message;
        WPARAM wParam;
        LPARAM lParam;
        bool closes;
    };
    const Case cases[] = {
        {"a close at Disconnect", DISCONNECT_COMMAND, WM_CLOSE, 0, 0, true},
        {"the session's end at Disconnect", DISCONNECT_COMMAND, WM_ENDSESSION, TRUE, LPARAM(ENDSESSION_LOGOFF), true},
        {"a Suspend at Disconnect", DISCONNECT_COMMAND, WM_COMMAND, ID_BRIDGE_SUSPEND, 0, false},
        // The visit's end is painted by the main thread, outside any command: what comes
        // inside that shell call is handled there.
        {"a close as a visit ends", VIEWER_LEAVES, WM_CLOSE, 0, 0, true},
        {"the session's end as a visit ends", VIEWER_LEAVES, WM_ENDSESSION, TRUE, LPARAM(ENDSESSION_LOGOFF), true},
    };
    const std::string started = "CM::Start:Viewers allowed: ";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Handheld handheld;
        ASSERT_FALSE(handheld.Address().empty());
        bridge.WriteFile("VTBridge.log", "");
        bridge.WriteFile("VantrelBridge.ini", "");
        ASSERT_TRUE(bridge.Start(handheld.Address()));
        ASSERT_NE(bridge.WaitWindow(), nullptr);
        bridge.DismissSplash();
        ASSERT_TRUE(WaitFor([] { return PortListens(VIEWER_PORT); }, 15000));
        const HWND window = bridge.Window();
        TestViewer viewer;
        ASSERT_TRUE(viewer.Connect());
        ASSERT_TRUE(bridge.WaitTrayState(IDR_STATE_CONNECTED, 30000)) << bridge.Log();
        // The main thread paints the states the relay posts: the connected balloon shown is
        // its last call to the shell for the visit's start, so it is free again when held.
        ASSERT_TRUE(WaitFor([] { const std::string b = RunVtctl("balloon"); return !b.empty() && b != "\n"; }, 15000));

        ShellHeld shell;
        ASSERT_TRUE(shell.Suspend()) << "cannot hold the notification area's process";
        // The restart's Stop updates the tray before its end of the visit is written: the
        // message goes as soon as the restart is under way.
        if (c.trigger == DISCONNECT_COMMAND) {
            bridge.Command(ID_BRIDGE_DISCONNECT);
            WaitLine("CMainFrame::OnDisconnect:The viewer was disconnected at this PC");
        } else {
            viewer.Close();
        }
        std::atomic<bool> sending{false};
        // The Starts written by the time the message has been handled: one that the
        // restart makes before it comes to the message is no fault, one after it is.
        size_t startsWhenHandled = 0;
        std::thread send([&] {
            sending = true;
            DWORD_PTR ignored = 0;
            SendMessageTimeoutA(window, c.message, c.wParam, c.lParam, SMTO_NORMAL, 30000, &ignored);
            startsWhenHandled = bridge.LogCount(started);
        });
        ASSERT_TRUE(WaitFor([&] { return sending.load(); }, 5000));
        const auto held = [&] {
            DWORD_PTR ignored = 0;
            return SendMessageTimeoutA(window, WM_NULL, 0, 0, SMTO_NORMAL, 200, &ignored) == 0;
        };
        const bool wasHeld = WaitFor(held, 5000);
        shell.Resume();
        send.join();
        // At a visit's end the main thread paints the end and defers what would destroy
        // the window meanwhile: it answers at once then, and is held only where it waits.
        if (c.trigger == DISCONNECT_COMMAND)
            ASSERT_TRUE(wasHeld) << "the restart did not wait for the shell";
        if (c.closes) {
            EXPECT_TRUE(bridge.WaitExit(30000)) << bridge.Log();
            EXPECT_EQ(bridge.ExitCode(), 0u) << bridge.Log();
        } else {
            ASSERT_TRUE(bridge.WaitTrayState(IDR_STATE_SUSPENDED, 15000)) << bridge.Log();
            EXPECT_FALSE(WaitFor([] { return PortListens(VIEWER_PORT); }, 3000))
                << "listening after a Suspend\n" << bridge.Log();
        }
        // The restart's Start came before what was sent was handled, or not at all.
        EXPECT_EQ(bridge.LogCount(started), startsWhenHandled)
            << "the restart started the relay after " << c.name << "\n" << bridge.Log();
        if (!c.closes)
            ASSERT_TRUE(bridge.Close());
    }
}

}  // namespace
}  // namespace vtshell
