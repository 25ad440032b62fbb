// The Configure dialog and the About box, opened through their tray commands in the
// running program and driven the way a user would: the check box clicked, OK or Cancel
// pressed.
#include "ProgramHarness.h"

#include "res/resource.h"
#include "shell/Version.h"

// The build's version, from project(VERSION ...).
#include "VtVersion.h"

#include <gtest/gtest.h>

#include <commctrl.h>
#include <tlhelp32.h>
#include <string.h>

namespace vtshell {
namespace {

class DialogTest : public ProgramFixture {
protected:
    // Null, with what did not come said, when the program or the dialog does not show.
    // The splash is taken away first unless asked to stay.
    HWND StartAndOpen(UINT command, const char* caption, bool keepSplash = false)
    {
        if (!bridge.Start()) {
            ADD_FAILURE() << "the program did not start";
            return nullptr;
        }
        if (!bridge.WaitWindow()) {
            ADD_FAILURE() << "no main window";
            return nullptr;
        }
        if (!bridge.WaitTrayState(IDR_STATE_WAITING)) {
            ADD_FAILURE() << "tray state " << bridge.TrayState();
            return nullptr;
        }
        if (!keepSplash)
            bridge.DismissSplash();
        bridge.Command(command);
        HWND dialog = bridge.WaitDialog(caption);
        if (!dialog)
            ADD_FAILURE() << "no dialog \"" << caption << "\"; the program "
                          << (bridge.Running() ? "runs" : "has ended");
        return dialog;
    }

    BridgeProgram bridge;
};

LRESULT Send(HWND window, UINT message, WPARAM wParam = 0, LPARAM lParam = 0)
{
    DWORD_PTR result = 0;
    SendMessageTimeoutA(window, message, wParam, lParam, SMTO_ABORTIFHUNG, 5000, &result);
    return LRESULT(result);
}

bool Closes(HWND dialog) { return WaitFor([&] { return !IsWindow(dialog); }, 10000); }

// Whether the relay's traces reach the log now: a Suspend and a Start each write some.
// Each command is seen through: Waiting after Suspended can only come from the Start,
// which writes its traces before it shows Waiting.
bool TracesOn(BridgeProgram& bridge)
{
    const size_t before = bridge.Log().size();
    bridge.Command(ID_BRIDGE_SUSPEND);
    EXPECT_TRUE(bridge.WaitTrayState(IDR_STATE_SUSPENDED, 30000)) << "Suspend did not end";
    bridge.Command(ID_BRIDGE_START);
    EXPECT_TRUE(bridge.WaitTrayState(IDR_STATE_WAITING, 30000)) << "Start did not end";
    return bridge.Log().substr(before).find("CM::Start:returning") != std::string::npos;
}

struct ConfigureCase {
    const char* stored;      // "Log" before the program starts; null: missing
    bool shownTicked;        // what the box shows when it opens
    bool click;              // the user clicks the box
    int button;              // then presses OK or Cancel
    const char* storedAfter; // "Log" afterwards; null: still missing
    bool tracesAfter;        // the running program logs traces afterwards
};

class ConfigureTest : public DialogTest, public ::testing::WithParamInterface<ConfigureCase> {};

TEST_P(ConfigureTest, ShowsStoredValueAndOkStoresAndApplies)
{
    const ConfigureCase& c = GetParam();
    if (c.stored)
        PutSetting("Log", c.stored);
    HWND dialog = StartAndOpen(ID_BRIDGE_CONFIGURE, "Configure");
    ASSERT_NE(dialog, nullptr) << "no Configure dialog";
    HWND check = GetDlgItem(dialog, IDC_ENABLE_LOGGING);
    ASSERT_NE(check, nullptr);
    EXPECT_EQ(TextOf(check), "Enable Desktop Logging (Should normally be off)");
    EXPECT_EQ(Send(check, BM_GETCHECK), c.shownTicked ? BST_CHECKED : BST_UNCHECKED);

    if (c.click) {
        Send(check, BM_CLICK);
        EXPECT_EQ(Send(check, BM_GETCHECK), c.shownTicked ? BST_UNCHECKED : BST_CHECKED);
    }
    Send(GetDlgItem(dialog, c.button), BM_CLICK);
    ASSERT_TRUE(Closes(dialog));

    std::string stored;
    if (c.storedAfter) {
        // The program stores the choice once the dialog's modal loop has returned, a
        // moment after its window has gone.
        EXPECT_TRUE(WaitFor([&] { return GetSetting("Log", &stored) && stored == c.storedAfter; },
                            10000))
            << "Log is \"" << stored << "\", not \"" << c.storedAfter << "\"";
    } else {
        EXPECT_FALSE(GetSetting("Log", &stored)) << stored;
    }
    EXPECT_EQ(TracesOn(bridge), c.tracesAfter);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ConfigureTest,
    ::testing::Values(ConfigureCase{nullptr, false, true, IDOK, "1", true},
                      ConfigureCase{nullptr, false, true, IDCANCEL, nullptr, false},
                      ConfigureCase{"1", true, true, IDOK, "0", false},
                      ConfigureCase{"1", true, true, IDCANCEL, "1", true},
                      ConfigureCase{"2", false, false, IDOK, "0", false},
                      ConfigureCase{"abc", false, true, IDCANCEL, "abc", false}));

// A REG_DWORD of the product key; false when missing or of another type.
bool GetDword(const char* name, DWORD* value)
{
    DWORD type = 0, size = sizeof *value;
    return RegGetValueA(HKEY_CURRENT_USER, PRODUCT_KEY_PATH, name, RRF_RT_ANY, &type, value,
                        &size) == ERROR_SUCCESS &&
           type == REG_DWORD;
}

// The person's two boxes show what counts ("Notify" on, "AskBeforeConnect" off unless
// stored otherwise), and OK stores a changed box as a REG_DWORD beside "Log"; an
// unchanged box or Cancel stores nothing.
TEST_F(DialogTest, ThePersonsBoxesShowTheSwitchesAndOkStoresAChangeAsANumber)
{
    struct Case {
        const char* name;      // the value
        int box;
        const char* text;
        DWORD stored;          // before the start; 2: missing
        bool shownTicked;
        bool click;
        int button;
        DWORD storedAfter;     // 2: missing
    };
    const char* const NOTIFY = "&Tell me when a viewer connects or leaves";
    const char* const ASK = "As&k me before a viewer takes control";
    const Case cases[] = {
        {"Notify", IDC_NOTIFY, NOTIFY, 2, true, true, IDOK, 0},
        {"Notify", IDC_NOTIFY, NOTIFY, 2, true, false, IDOK, 2},
        {"Notify", IDC_NOTIFY, NOTIFY, 0, false, true, IDOK, 1},
        {"AskBeforeConnect", IDC_ASK_BEFORE_CONNECT, ASK, 2, false, true, IDOK, 1},
        {"AskBeforeConnect", IDC_ASK_BEFORE_CONNECT, ASK, 1, true, true, IDCANCEL, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " stored " + std::to_string(c.stored) +
                     (c.click ? ", clicked" : "") + (c.button == IDOK ? ", OK" : ", Cancel"));
        DeleteProductKey();
        if (c.stored != 2) {
            HKEY key;
            ASSERT_EQ(RegCreateKeyExA(HKEY_CURRENT_USER, PRODUCT_KEY_PATH, 0, nullptr, 0,
                                      KEY_ALL_ACCESS, nullptr, &key, nullptr),
                      ERROR_SUCCESS);
            RegSetValueExA(key, c.name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&c.stored),
                           sizeof c.stored);
            RegCloseKey(key);
        }
        HWND dialog = StartAndOpen(ID_BRIDGE_CONFIGURE, "Configure");
        ASSERT_NE(dialog, nullptr) << "no Configure dialog";
        HWND check = GetDlgItem(dialog, c.box);
        ASSERT_NE(check, nullptr);
        EXPECT_EQ(TextOf(check), c.text);
        EXPECT_EQ(Send(check, BM_GETCHECK), c.shownTicked ? BST_CHECKED : BST_UNCHECKED);
        if (c.click)
            Send(check, BM_CLICK);
        Send(GetDlgItem(dialog, c.button), BM_CLICK);
        ASSERT_TRUE(Closes(dialog));
        // Stored once the modal loop has returned: seen through the close that follows.
        ASSERT_TRUE(bridge.Close());
        DWORD after = 2;
        if (!GetDword(c.name, &after))
            after = 2;
        EXPECT_EQ(after, c.storedAfter);
    }
}

// While a command's dialog is open, a click on the tray icon opens no menu (it only
// brings the program forward); without one, the same click opens the menu.
TEST_F(DialogTest, TrayClickWhileDialogOpenOpensNoMenu)
{
    HWND dialog = StartAndOpen(ID_BRIDGE_CONFIGURE, "Configure");
    ASSERT_NE(dialog, nullptr);
    bridge.Post(WM_TRAY_NOTIFY, IDR_TRAY, WM_RBUTTONUP);
    // The program's thread takes its posted messages in turn: once Cancel, posted after
    // the click, has closed the dialog, the click has been handled. A menu opened by the
    // click would hold the dialog open under it.
    PostMessageA(dialog, WM_COMMAND, IDCANCEL, 0);
    ASSERT_TRUE(Closes(dialog)) << (bridge.PopupMenu() ? "the click opened a menu" : "no close");
    EXPECT_EQ(bridge.PopupMenu(), nullptr);

    bridge.Post(WM_TRAY_NOTIFY, IDR_TRAY, WM_RBUTTONUP);
    HWND menu = nullptr;
    EXPECT_TRUE(WaitFor([&] { return (menu = bridge.PopupMenu()) != nullptr; }, 5000));
    bridge.Post(WM_CANCELMODE);
    EXPECT_TRUE(WaitFor([&] { return bridge.PopupMenu() == nullptr; }, 5000));
}

// A close from outside while the dialog is open ends the dialog as Cancel would and
// then the program, cleanly.
TEST_F(DialogTest, CloseWhileConfigureOpenCancelsAndEnds)
{
    HWND dialog = StartAndOpen(ID_BRIDGE_CONFIGURE, "Configure");
    ASSERT_NE(dialog, nullptr);
    Send(GetDlgItem(dialog, IDC_ENABLE_LOGGING), BM_CLICK);
    bridge.Post(WM_CLOSE);
    ASSERT_TRUE(bridge.WaitExit(30000));
    EXPECT_EQ(bridge.ExitCode(), 0u);
    std::string stored;
    EXPECT_FALSE(GetSetting("Log", &stored)) << stored;
    EXPECT_FALSE(GetSetting("Enabled", &stored)) << stored;
}

// The same after another window came forward over the dialog: the splash (another
// thread's window, as when it shows up after the dialog) or the main window itself (a
// click on the tray icon while the dialog is open brings it forward). The close must
// still find the dialog, and end the program once the dialog is over.
TEST_F(DialogTest, CloseAfterAnotherWindowCameForwardCancelsConfigureAndEnds)
{
    for (bool splashForward : {true, false}) {
        SCOPED_TRACE(splashForward ? "the splash came forward" : "a tray click came first");
        HWND dialog = StartAndOpen(ID_BRIDGE_CONFIGURE, "Configure", splashForward);
        ASSERT_NE(dialog, nullptr);
        if (splashForward) {
            HWND splash = bridge.WaitSplash(10000);
            ASSERT_NE(splash, nullptr) << "the splash has gone already";
            SetForegroundWindow(splash);
            ASSERT_TRUE(WaitFor([&] { return GetForegroundWindow() == splash; }, 5000));
        } else {
            bridge.Post(WM_TRAY_NOTIFY, IDR_TRAY, WM_RBUTTONUP);
        }
        bridge.Post(WM_CLOSE);
        EXPECT_TRUE(Closes(dialog)) << "the dialog stayed open";
        ASSERT_TRUE(bridge.WaitExit(30000)) << "the program did not end";
        EXPECT_EQ(bridge.ExitCode(), 0u);
    }
}

TEST_F(DialogTest, AboutBoxShowsNameVersionBuildCopyrightAndLink)
{
    HWND about = StartAndOpen(ID_APP_ABOUT, "About Vantrel-Bridge");
    ASSERT_NE(about, nullptr) << "no About box";
    struct {
        int id;
        std::string text;
    } const expected[] = {{IDC_ABOUT_EDITION, "Bridge"},
                          {IDC_ABOUT_VERSION, VT_VERSION_SHOWN},
                          {IDC_ABOUT_BUILD, VT_VERSION_BUILD},
                          {IDC_ABOUT_COPYRIGHT, VT_COPYRIGHT_LINE},
                          {IDC_ABOUT_LINK, "www.ostv.example"}};
    for (const auto& e : expected)
        EXPECT_EQ(TextOf(GetDlgItem(about, e.id)), e.text) << "control " << e.id;

    // The link control has been bound and drawn as a link: its first colour request
    // asked for click notifications. (Its colours and underline are checked in the
    // link's own tests and on the screenshot.)
    HWND link = GetDlgItem(about, IDC_ABOUT_LINK);
    EXPECT_TRUE(WaitFor([&] { return (GetWindowLongA(link, GWL_STYLE) & SS_NOTIFY) != 0; }, 3000));

    Send(GetDlgItem(about, IDOK), BM_CLICK);
    EXPECT_TRUE(Closes(about));
    EXPECT_TRUE(bridge.Running());
}

// A visible top-level window of the process by its caption, whatever its class.
HWND WaitWindowTitled(DWORD processId, const std::string& caption, DWORD timeoutMs)
{
    HWND found = nullptr;
    WaitFor(
        [&] {
            for (HWND w : WindowsOf(processId, true))
                if (TextOf(w) == caption)
                    found = w;
            return found != nullptr;
        },
        timeoutMs);
    return found;
}

BOOL CALLBACK CountTreeItems(HWND child, LPARAM count)
{
    char cls[32] = "";
    GetClassNameA(child, cls, sizeof cls);
    if (strcmp(cls, "SysTreeView32") == 0)
        *reinterpret_cast<LRESULT*>(count) += SendMessageA(child, TVM_GETCOUNT, 0, 0);
    return TRUE;
}

// The full path of a module loaded in a process; empty when it has none of that name.
std::string ModulePath(DWORD processId, const char* name)
{
    std::string path;
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPMODULE | TH32CS_SNAPMODULE32, processId);
    if (snapshot == INVALID_HANDLE_VALUE)
        return path;
    MODULEENTRY32 module = {};
    module.dwSize = sizeof module;
    for (BOOL more = Module32First(snapshot, &module); more; more = Module32Next(snapshot, &module))
        if (lstrcmpiA(module.szModule, name) == 0)
            path = module.szExePath;
    CloseHandle(snapshot);
    return path;
}

// The help viewer is the system's: a library of its name beside the program (here a
// resource library without the viewer's entry) is never the one loaded.
TEST_F(DialogTest, HelpOpensTheGuidesContentsAndWithoutTheFileShowsNothing)
{
    ASSERT_TRUE(CopyFileA(WinePath(std::string(VT_BIN_DIR) + "/FrenchCanada.dll").c_str(),
                          (bridge.Dir() + "hhctrl.ocx").c_str(), FALSE));
    const bool started = bridge.Start();
    ASSERT_TRUE(started && bridge.WaitWindow() && bridge.WaitTrayState(IDR_STATE_WAITING));
    bridge.DismissSplash();

    bridge.Command(ID_HELP);  // no VTBridge.chm beside the program yet
    EXPECT_EQ(WaitWindowTitled(bridge.ProcessId(), "Vantrel-Bridge Help", 2000), nullptr);
    // Wine maps its own viewer under whatever file the search found, and names the
    // module after that file: the name tells which file the program asked for.
    const std::string viewerFile = ModulePath(bridge.ProcessId(), "hhctrl.ocx");
    char windows[MAX_PATH] = "";
    GetWindowsDirectoryA(windows, sizeof windows);
    EXPECT_EQ(_strnicmp(viewerFile.c_str(), windows, strlen(windows)), 0)
        << "the viewer was loaded from " << viewerFile;

    ASSERT_TRUE(CopyFileA(WinePath(std::string(VT_BIN_DIR) + "/VTBridge.chm").c_str(),
                          (bridge.Dir() + "VTBridge.chm").c_str(), FALSE));
    bridge.Command(ID_HELP);
    HWND help = WaitWindowTitled(bridge.ProcessId(), "Vantrel-Bridge Help", 30000);
    ASSERT_NE(help, nullptr) << "the help viewer did not open";
    // The contents pane lists the guide's chapters.
    LRESULT items = 0;
    EXPECT_TRUE(WaitFor([&] {
        items = 0;
        EnumChildWindows(help, CountTreeItems, reinterpret_cast<LPARAM>(&items));
        return items >= 5;
    }, 5000)) << items << " entries in the contents";
    PostMessageA(help, WM_CLOSE, 0, 0);
    EXPECT_TRUE(bridge.Running());
}

}  // namespace
}  // namespace vtshell
