// The French build's program, run as a user gets it: VantrelBridge.exe with
// FrenchCanada.dll beside it, and once without it. Start-up switches to the library
// last, after the frame has shown its first tray state, so that state still comes from
// the executable and everything after it (later states, the menu, the dialogs) from the
// library. Texts are compared in UTF-16, whatever code page the test runs in.
#include "HelpViewer.h"
#include "PolicyValues.h"
#include "ProgramHarness.h"
#include "WineEvents.h"

#include "diag/BridgeNames.h"
#include "res/resource.h"
#include "VantrelBridgeEvents.h"

// The build's version, from project(VERSION ...).
#include "VtVersion.h"

#include <gtest/gtest.h>

#include <wchar.h>

#include <string>
#include <vector>

namespace vtshell {
namespace {

const std::wstring EN_CLICK = L"\nRight/Left-click the icon to see the menu.";
const std::wstring FR_CLICK = L"\nCliquez sur l'icône pour voir le menu.";
// The product's name goes in front of every state's text.
const std::wstring NAME_LINE = L"Vantrel-Bridge\n";

std::wstring WideTextOf(HWND window)
{
    wchar_t text[512] = L"";
    DWORD_PTR length = 0;
    SendMessageTimeoutW(window, WM_GETTEXT, 512, reinterpret_cast<LPARAM>(text), SMTO_ABORTIFHUNG,
                        5000, &length);
    return std::wstring(text, length < 512 ? length : 0);
}

LRESULT Send(HWND window, UINT message, WPARAM wParam = 0, LPARAM lParam = 0)
{
    DWORD_PTR result = 0;
    SendMessageTimeoutA(window, message, wParam, lParam, SMTO_ABORTIFHUNG, 5000, &result);
    return LRESULT(result);
}

bool IsClass(HWND window, const char* name)
{
    char cls[32] = "";
    GetClassNameA(window, cls, sizeof cls);
    return lstrcmpiA(cls, name) == 0;
}

// A dialog (or message box) of the process by its caption; null on time-out.
HWND WaitDialogW(DWORD processId, const std::wstring& caption, DWORD timeoutMs = 10000)
{
    HWND dialog = nullptr;
    WaitFor(
        [&] {
            for (HWND w : WindowsOf(processId, true))
                if (IsClass(w, "#32770") && WideTextOf(w) == caption) {
                    dialog = w;
                    return true;
                }
            return false;
        },
        timeoutMs);
    return dialog;
}

// The texts of a dialog's controls, child by child (static labels have no id of their own).
std::vector<std::wstring> ControlTexts(HWND dialog)
{
    std::vector<std::wstring> texts;
    for (HWND c = GetWindow(dialog, GW_CHILD); c; c = GetWindow(c, GW_HWNDNEXT))
        texts.push_back(WideTextOf(c));
    return texts;
}

bool Contains(const std::vector<std::wstring>& texts, const std::wstring& text)
{
    for (const std::wstring& t : texts)
        if (t == text)
            return true;
    return false;
}

// The tooltip the program's tray record holds, through the frame's diagnostic query: it
// sends the text to a window of ours.
class TipReader {
public:
    TipReader()
    {
        WNDCLASSA wc = {};
        wc.lpfnWndProc = Proc;
        wc.hInstance = GetModuleHandleA(nullptr);
        wc.lpszClassName = "VtLanguageTipReader";
        RegisterClassA(&wc);
        m_Window = CreateWindowA(wc.lpszClassName, "", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                                 wc.hInstance, nullptr);
        SetWindowLongPtrA(m_Window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
    }
    ~TipReader() { DestroyWindow(m_Window); }

    // The tip in UTF-16; "?" when the program gave no answer. With another of the frame's
    // text questions, its answer (the last balloon's, say).
    std::wstring Read(HWND frame, const char* query = VT_TRAY_TIP_QUERY)
    {
        m_Tip = "?";
        DWORD_PTR answered = 0;
        SendMessageTimeoutA(frame, RegisterWindowMessageA(query), WPARAM(m_Window), 0,
                            SMTO_ABORTIFHUNG, 2000, &answered);
        wchar_t wide[256] = L"";
        const int length = MultiByteToWideChar(CP_ACP, 0, m_Tip.c_str(), -1, wide, 256);
        return length > 0 ? std::wstring(wide) : L"?";
    }
    bool WaitFor(HWND frame, const std::wstring& tip, DWORD timeoutMs = 10000)
    {
        return vtshell::WaitFor([&] { return Read(frame) == tip; }, timeoutMs);
    }

private:
    static LRESULT CALLBACK Proc(HWND window, UINT message, WPARAM wParam, LPARAM lParam)
    {
        if (message == WM_COPYDATA) {
            auto* self = reinterpret_cast<TipReader*>(GetWindowLongPtrA(window, GWLP_USERDATA));
            const auto* data = reinterpret_cast<const COPYDATASTRUCT*>(lParam);
            if (self && data->lpData && data->cbData > 0)
                self->m_Tip.assign(static_cast<const char*>(data->lpData),
                                   strnlen(static_cast<const char*>(data->lpData), data->cbData));
            return TRUE;
        }
        return DefWindowProcA(window, message, wParam, lParam);
    }

    HWND m_Window = nullptr;
    std::string m_Tip;
};

class FrenchProgramTest : public ProgramFixture {
protected:
    void PutLibrary()
    {
        ASSERT_TRUE(CopyFileA(WinePath(std::string(VT_BIN_DIR) + "/FrenchCanada.dll").c_str(),
                              (bridge.Dir() + "FrenchCanada.dll").c_str(), FALSE));
    }
    void StartAndWait(int state)
    {
        ASSERT_TRUE(bridge.Start());
        ASSERT_NE(bridge.WaitWindow(), nullptr) << "no main window";
        ASSERT_TRUE(bridge.WaitTrayState(state)) << "tray state " << bridge.TrayState();
    }
    HWND WaitMenu()
    {
        HWND menu = nullptr;
        WaitFor([&] { return (menu = bridge.PopupMenu()) != nullptr; }, 5000);
        return menu;
    }

    BridgeProgram bridge;
    TipReader tips;
};

struct StateCase {
    const char* enabled;        // "Enabled" before the start; null: missing
    int firstState;             // shown while the frame is created
    std::wstring firstTip;      // from the executable
    UINT command;               // then this command
    int laterState;
    std::wstring laterTip;      // from the library
};

class FrenchStateTest : public FrenchProgramTest,
                        public ::testing::WithParamInterface<StateCase> {};

TEST_P(FrenchStateTest, StartupStateFromProgramLaterStatesFromLibrary)
{
    const StateCase& c = GetParam();
    if (c.enabled)
        PutSetting("Enabled", c.enabled);
    PutLibrary();
    StartAndWait(c.firstState);
    EXPECT_EQ(tips.Read(bridge.Window()), c.firstTip);
    // Loading the library does not show the state again. The library is loaded at the end
    // of start-up, before the program's message loop runs: once the tray menu opens (in
    // that loop), it is there.
    bridge.DismissSplash();
    bridge.Post(WM_TRAY_NOTIFY, IDR_TRAY, WM_RBUTTONUP);
    HWND popup = WaitMenu();
    ASSERT_NE(popup, nullptr) << "no tray menu: start-up did not end";
    EXPECT_EQ(tips.Read(bridge.Window()), c.firstTip);
    EXPECT_EQ(bridge.TrayState(), c.firstState);
    PostMessageA(popup, WM_KEYDOWN, VK_ESCAPE, 0);
    ASSERT_TRUE(WaitFor([&] { return bridge.PopupMenu() == nullptr; }, 5000));

    bridge.Command(c.command);
    EXPECT_TRUE(bridge.WaitTrayState(c.laterState, 30000)) << "tray state " << bridge.TrayState();
    EXPECT_TRUE(tips.WaitFor(bridge.Window(), c.laterTip)) << "tip " << tips.Read(bridge.Window()).size();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FrenchStateTest,
    ::testing::Values(StateCase{"0", IDR_STATE_SUSPENDED, NAME_LINE + L"Status: Suspended" + EN_CLICK,
                                ID_BRIDGE_START, IDR_STATE_WAITING, NAME_LINE + L"État : En attente" + FR_CLICK},
                      StateCase{nullptr, IDR_STATE_WAITING, NAME_LINE + L"Status: Waiting" + EN_CLICK,
                                ID_BRIDGE_SUSPEND, IDR_STATE_SUSPENDED,
                                NAME_LINE + L"État : Suspendu" + FR_CLICK}));

// The tray menu comes from the library: its items read in French where another process
// can read a menu (Windows), and everywhere its French access keys work: "D" starts the
// relay through "&Démarrer", "Q" ends the program through "&Quitter". Neither letter is
// an access key of the English menu.
TEST_F(FrenchProgramTest, TrayMenuIsFrenchAndItsAccessKeysWork)
{
    PutSetting("Enabled", "0");
    PutLibrary();
    StartAndWait(IDR_STATE_SUSPENDED);
    bridge.DismissSplash();

    bridge.Post(WM_TRAY_NOTIFY, IDR_TRAY, WM_RBUTTONUP);
    HWND popup = WaitMenu();
    ASSERT_NE(popup, nullptr) << "no tray menu";
    HMENU menu = reinterpret_cast<HMENU>(Send(popup, MN_GETHMENU));
    const int count = menu ? GetMenuItemCount(menu) : -1;
    if (count >= 0) {
        const wchar_t* const expected[] = {L"&Démarrer",       L"&Suspendre",
                                           L"Déconnecter le &visualiseur",
                                           L"&Configurer…",   L"",
                                           L"&Aide",           L"À &propos de Vantrel-Bridge", L"",
                                           L"&Quitter"};
        ASSERT_EQ(count, 9);
        for (int i = 0; i < count; ++i) {
            wchar_t text[64] = L"";
            GetMenuStringW(menu, UINT(i), text, 64, MF_BYPOSITION);
            EXPECT_EQ(std::wstring(text), expected[i]) << "item " << i;
        }
    } else {
        printf("The tray menu of another process cannot be read here; its keys are tested.\n");
    }
    // Escape closes it and changes nothing. A command chosen in the menu would have been
    // posted before the menu closed, so it has run by the time the next menu opens.
    PostMessageA(popup, WM_KEYDOWN, VK_ESCAPE, 0);
    ASSERT_TRUE(WaitFor([&] { return bridge.PopupMenu() == nullptr; }, 5000));

    bridge.Post(WM_TRAY_NOTIFY, IDR_TRAY, WM_RBUTTONUP);
    ASSERT_NE(popup = WaitMenu(), nullptr);
    EXPECT_EQ(bridge.TrayState(), IDR_STATE_SUSPENDED) << "Escape ran a command";
    PostMessageA(popup, WM_CHAR, 'd', 0);
    EXPECT_TRUE(bridge.WaitTrayState(IDR_STATE_WAITING)) << "tray state " << bridge.TrayState();
    EXPECT_TRUE(tips.WaitFor(bridge.Window(), NAME_LINE + L"État : En attente" + FR_CLICK));

    bridge.Post(WM_TRAY_NOTIFY, IDR_TRAY, WM_RBUTTONUP);
    ASSERT_NE(popup = WaitMenu(), nullptr);
    PostMessageA(popup, WM_CHAR, 'q', 0);
    ASSERT_TRUE(bridge.WaitExit(30000)) << "Q did not end the program";
    EXPECT_EQ(bridge.ExitCode(), 0u);
    std::string enabled;
    ASSERT_TRUE(GetSetting("Enabled", &enabled)) << "Exit stores the started state";
    EXPECT_EQ(enabled, "1");
}

TEST_F(FrenchProgramTest, ConfigureAndAboutComeUpInFrench)
{
    PutLibrary();
    StartAndWait(IDR_STATE_WAITING);
    bridge.DismissSplash();

    bridge.Command(ID_BRIDGE_CONFIGURE);
    HWND configure = WaitDialogW(bridge.ProcessId(), L"Configuration");
    ASSERT_NE(configure, nullptr) << "no Configure dialog in French";
    EXPECT_EQ(WideTextOf(GetDlgItem(configure, IDOK)), L"OK");
    EXPECT_EQ(WideTextOf(GetDlgItem(configure, IDCANCEL)), L"Annuler");
    EXPECT_EQ(WideTextOf(GetDlgItem(configure, IDC_ENABLE_LOGGING)),
              L"Activer la journalisation sur l'ordinateur (normalement désactivée)");
    EXPECT_TRUE(Contains(ControlTexts(configure), L"Journalisation"));
    Send(GetDlgItem(configure, IDCANCEL), BM_CLICK);
    ASSERT_TRUE(WaitFor([&] { return !IsWindow(configure); }, 10000));

    bridge.Command(ID_APP_ABOUT);
    HWND about = WaitDialogW(bridge.ProcessId(), L"À propos de Vantrel-Bridge");
    ASSERT_NE(about, nullptr) << "no About box in French";
    const std::vector<std::wstring> texts = ControlTexts(about);
    for (const wchar_t* label : {L"Vantrel-", L"Version", L"Build"})
        EXPECT_TRUE(Contains(texts, label)) << "no label of " << std::wstring(label).size();
    // The program's own texts are filled in as in every language.
    EXPECT_EQ(WideTextOf(GetDlgItem(about, IDC_ABOUT_EDITION)), L"Bridge");
    EXPECT_EQ(WideTextOf(GetDlgItem(about, IDC_ABOUT_VERSION)), L"" VT_VERSION_SHOWN);
    EXPECT_EQ(WideTextOf(GetDlgItem(about, IDC_ABOUT_BUILD)), L"" VT_VERSION_BUILD);
    Send(GetDlgItem(about, IDOK), BM_CLICK);
    ASSERT_TRUE(WaitFor([&] { return !IsWindow(about); }, 10000));
    EXPECT_TRUE(bridge.Running());
}

// The Help command opens the help beside the program, which in this build is the French
// one: its viewer window has the French help's title and lists its contents.
TEST_F(FrenchProgramTest, HelpOpensTheFrenchGuide)
{
    PutLibrary();
    ASSERT_TRUE(CopyFileA(WinePath(std::string(VT_BIN_DIR) + "/VTBridge.chm").c_str(),
                          (bridge.Dir() + "VTBridge.chm").c_str(), FALSE));
    StartAndWait(IDR_STATE_WAITING);
    bridge.DismissSplash();

    bridge.Command(ID_HELP);
    HWND help = nullptr;
    WaitFor([&] {
        for (HWND w : WindowsOf(bridge.ProcessId(), true))
            if (WideTextOf(w) == L"Aide de Vantrel-Bridge")
                help = w;
        return help != nullptr;
    }, 30000);
    ASSERT_NE(help, nullptr) << "no help viewer titled \"Aide de Vantrel-Bridge\"";
    LRESULT entries = 0;
    EXPECT_TRUE(WaitFor([&] { return (entries = vttest::HelpContentsEntries(help)) >= 5; }, 10000))
        << entries << " entries in the contents";
    PostMessageA(help, WM_CLOSE, 0, 0);
    EXPECT_TRUE(bridge.Running());
}

// Without the library the program says so in English (the text is the executable's),
// with the title as caption and only an OK button, and ends once it is pressed. The
// frame goes with it, relay and tray icon included: the relay, started while the frame
// was created, is stopped by the frame's destruction (its stop shows in the traces), and
// nothing of the normal Exit runs.
TEST_F(FrenchProgramTest, MissingLibraryIsReportedAndTheProgramEnds)
{
    PutSetting("Log", "1");
    ASSERT_TRUE(bridge.Start());
    HWND box = WaitDialogW(bridge.ProcessId(), L"Vantrel-Bridge");
    ASSERT_NE(box, nullptr) << "no message box";
    EXPECT_EQ(WideTextOf(GetDlgItem(box, 0xFFFF)), L"Cannot load FrenchCanada.dll resource library");
    std::vector<int> buttons;
    for (HWND c = GetWindow(box, GW_CHILD); c; c = GetWindow(c, GW_HWNDNEXT))
        if (IsClass(c, "Button"))
            buttons.push_back(GetDlgCtrlID(c));
    EXPECT_EQ(buttons, std::vector<int>{IDOK});

    // The frame and its first state are there, from the executable, and the program
    // waits for the user.
    ASSERT_NE(bridge.WaitWindow(), nullptr);
    EXPECT_EQ(bridge.TrayState(), IDR_STATE_WAITING);
    EXPECT_EQ(tips.Read(bridge.Window()), NAME_LINE + L"Status: Waiting" + EN_CLICK);
    EXPECT_TRUE(WaitFor([] { return PortListens(VIEWER_PORT); }, 10000));
    Sleep(500);
    EXPECT_TRUE(bridge.Running());
    const size_t logBefore = bridge.Log().size();

    Send(GetDlgItem(box, IDOK), BM_CLICK);
    ASSERT_TRUE(bridge.WaitExit(30000)) << "the program did not end after OK";
    EXPECT_EQ(bridge.ExitCode(), 0u);
    EXPECT_EQ(FindWindowA(nullptr, MAIN_WINDOW_NAME), nullptr);
    const std::string after = bridge.Log().substr(logBefore);
    EXPECT_NE(after.find("CUITCPThread"), std::string::npos) << "no stop of the relay:\n" << after;
    std::string enabled;
    EXPECT_FALSE(GetSetting("Enabled", &enabled)) << "Exit ran: " << enabled;
}

// What the person at the PC is told and asked about a viewer comes from the library too:
// the question, the tooltip that names the viewer, the bar and the balloon.
TEST_F(FrenchProgramTest, TheQuestionTheViewersTooltipAndTheBalloonAreFrench)
{
    PutLibrary();
    bridge.WriteFile("VantrelBridge.ini", "[Settings]\nAskBeforeConnect=1\n");
    Handheld handheld;
    ASSERT_FALSE(handheld.Address().empty()) << "the emulated handheld did not start";
    ASSERT_TRUE(bridge.Start(handheld.Address()));
    ASSERT_NE(bridge.WaitWindow(), nullptr) << "no main window";
    ASSERT_TRUE(bridge.WaitTrayState(IDR_STATE_WAITING)) << "tray state " << bridge.TrayState();
    bridge.DismissSplash();

    TestViewer viewer;
    ASSERT_TRUE(viewer.Connect());
    HWND question = nullptr;
    ASSERT_TRUE(WaitFor(
        [&] {
            for (HWND w : WindowsOf(bridge.ProcessId(), true))
                if (GetDlgItem(w, IDC_ASK_TEXT))
                    question = w;
            return question != nullptr;
        },
        15000))
        << "no question";
    EXPECT_EQ(WideTextOf(GetDlgItem(question, IDC_ASK_TEXT)),
              L"Le visualiseur à l'adresse 127.0.0.1 demande à contrôler l'appareil de poche. "
              L"L'autoriser?");
    EXPECT_EQ(WideTextOf(GetDlgItem(question, IDOK)), L"&Autoriser");
    EXPECT_EQ(WideTextOf(GetDlgItem(question, IDCANCEL)), L"&Refuser");
    // Its seconds go down in French, in the words of the line at 15.
    auto secondsLeft = [&] {
        const std::wstring line = WideTextOf(GetDlgItem(question, IDC_ASK_SILENCE));
        unsigned seconds = 0;
        if (swscanf(line.c_str(), L"Faute de réponse d'ici %u", &seconds) != 1)
            return line == L"Faute de réponse d'ici 1 seconde, il est refusé." ? 1 : -1;
        return line == L"Faute de réponse d'ici " + std::to_wstring(seconds) +
                           L" secondes, il est refusé."
                   ? int(seconds)
                   : -1;
    };
    const int first = secondsLeft();
    EXPECT_GE(first, 2) << "not the French count";
    EXPECT_LE(first, 15);
    EXPECT_TRUE(WaitFor(
        [&] {
            const int now = secondsLeft();
            return now > 0 && now < first;
        },
        5000))
        << "the French count did not go down";
    PostMessageA(question, WM_COMMAND, IDOK, 0);

    ASSERT_TRUE(bridge.WaitTrayState(IDR_STATE_CONNECTED, 30000)) << bridge.TrayState();
    const std::wstring tip = tips.Read(bridge.Window());
    EXPECT_EQ(tip.find(L"Vantrel-Bridge : connecté à 127.0.0.1 depuis "), 0u) << tip.size();
    EXPECT_NE(tip.find(L" h "), std::wstring::npos) << "the time of day, as French Canada writes it";
    // The bar that names the viewer, since the tooltip's time of day, with its button.
    HWND bar = nullptr;
    ASSERT_TRUE(WaitFor(
        [&] {
            for (HWND w : WindowsOf(bridge.ProcessId(), true))
                if (GetDlgItem(w, IDC_BAR_DISCONNECT))
                    bar = w;
            return bar != nullptr;
        },
        10000))
        << "no bar during the visit";
    const size_t since = tip.find(L" depuis ");
    ASSERT_NE(since, std::wstring::npos);
    const std::wstring time = tip.substr(since + 8, tip.find(L'\n', since) - since - 8);
    EXPECT_EQ(WideTextOf(bar), L"127.0.0.1 contrôle l'appareil de poche depuis " + time);
    EXPECT_EQ(WideTextOf(GetDlgItem(bar, IDC_BAR_DISCONNECT)), L"Déconnecter");
    EXPECT_TRUE(WaitFor(
        [&] {
            return tips.Read(bridge.Window(), VT_BALLOON_QUERY) ==
                   L"Vantrel-Bridge\t127.0.0.1 contrôle l'appareil de poche";
        },
        10000));
}

// The Event Log in the French build: the wordings the events carry come from the French
// message table, and numbers are written as French Canada writes them (a space between
// thousands, a decimal comma).
TEST_F(FrenchProgramTest, TheEventsStringsAreFrenchWordsAndFrenchNumbers)
{
    if (!bridge.CaptureWineDebug(EVENT_CHANNELS))
        GTEST_SKIP() << "Wine's output of the program is kept only in a sandbox (scripts/test)";
    PutLibrary();
    // 1440 minutes of a millisecond each: an idle visit ends after about 1.4 s.
    SetEnvironmentVariableA("VT_TEST_MINUTE_MS", "1");
    bridge.WriteFile("VantrelBridge.ini", "[Settings]\nAskBeforeConnect=1\nIdleMinutes=1440\n");
    // A question's time the policy gives as 0: what is wrong and what the bridge does, in French.
    PutPolicyNumber(HKLM32, "AskTimeoutSeconds", 0);
    Handheld handheld("--no-echo --screen-script 00");
    ASSERT_FALSE(handheld.Address().empty());
    ASSERT_TRUE(bridge.Start(handheld.Address()));
    SetEnvironmentVariableA("VT_TEST_MINUTE_MS", nullptr);
    ASSERT_NE(bridge.WaitWindow(), nullptr) << "no main window";
    ASSERT_TRUE(bridge.WaitTrayState(IDR_STATE_WAITING)) << "tray state " << bridge.TrayState();
    bridge.DismissSplash();

    const auto question = [&] {
        HWND found = nullptr;
        WaitFor(
            [&] {
                for (HWND w : WindowsOf(bridge.ProcessId(), true))
                    if (GetDlgItem(w, IDC_ASK_TEXT))
                        found = w;
                return found != nullptr;
            },
            15000);
        return found;
    };
    const auto event = [&](DWORD id) {
        ReportedEvent found;
        WaitFor(
            [&] {
                for (const ReportedEvent& e : EventsIn(bridge.WineDebug()))
                    if (e.id == id)
                        found = e;
                return found.id == id;
            },
            20000);
        EXPECT_EQ(found.id, id) << Describe(EventsIn(bridge.WineDebug()));
        return found.strings;
    };

    {
        // Disconnect viewer answers the question: denied.
        TestViewer denied;
        ASSERT_TRUE(denied.Connect());
        ASSERT_NE(question(), nullptr) << "no question";
        bridge.Command(ID_BRIDGE_DISCONNECT);
        const std::vector<std::string> strings = event(VT_EVENT_VIEWER_DENIED);
        ASSERT_GE(strings.size(), 2u);
        EXPECT_EQ(strings[1], "refus\xe9");
        const std::vector<std::string> slip = event(VT_EVENT_MALFORMED_SETTING_WORKED_AROUND);
        ASSERT_GE(slip.size(), 4u);
        EXPECT_EQ(slip[1], "0 au lieu d'un nombre de 5 \xe0 300");
        EXPECT_EQ(slip[3], "attend la r\xe9ponse \xe0 sa question pendant 15 secondes");
    }
    ASSERT_TRUE(WaitFor([] { return PortListens(VIEWER_PORT); }, 15000));
    TestViewer idle;
    ASSERT_TRUE(idle.Connect());
    HWND ask = question();
    ASSERT_NE(ask, nullptr) << "no question";
    PostMessageA(ask, WM_COMMAND, IDOK, 0);
    const std::vector<std::string> limit = event(VT_EVENT_VISIT_IDLE_LIMIT);
    ASSERT_GE(limit.size(), 3u);
    // A no-break space between the thousands, so that the number is never cut at a line's end.
    EXPECT_EQ(limit[2], "1\xa0" "440");
    const std::vector<std::string> visit = event(VT_EVENT_VISIT_ENDED);
    ASSERT_GE(visit.size(), 3u);
    EXPECT_NE(visit[2].find(','), std::string::npos) << visit[2];
    EXPECT_EQ(visit[2].find('.'), std::string::npos) << visit[2];
}

// What the French build says is wrong with an entry of the settings file that is too long
// to be read whole: the reason inside the event is the French message table's, as it is
// for a policy value too long, never the log's English.
TEST_F(FrenchProgramTest, AnEntryTooLongToBeReadIsReportedWithAFrenchReason)
{
    if (!bridge.CaptureWineDebug(EVENT_CHANNELS))
        GTEST_SKIP() << "Wine's output of the program is kept only in a sandbox (scripts/test)";
    std::string viewers;
    while (viewers.size() < 5000)
        viewers += "10.1.2.3,";
    struct Case {
        std::string entry;
        DWORD id;
        std::string reason;  // the event's second string holds it
    };
    const Case cases[] = {
        // The list is read into 4096 bytes: 4094 characters at most.
        {"AllowedViewers=" + viewers, VT_EVENT_MALFORMED_SETTING, "plus long que 4\xa0" "094 caract\xe8res"},
        // An entry of [Settings] read as a number is read into 500 bytes: the event quotes
        // its beginning, which needs no words of either language.
        {"AskBeforeConnect=" + std::string(600, '1'), VT_EVENT_SETTINGS_ENTRY_PASSED_OVER,
         std::string(60, '1') + "..."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.entry.substr(0, 20));
        bridge.WriteFile("VantrelBridge.ini", "[Settings]\n" + c.entry + "\n");
        ASSERT_TRUE(bridge.Start());
        ASSERT_NE(bridge.WaitWindow(), nullptr) << "no main window";
        ReportedEvent found;
        ASSERT_TRUE(WaitFor(
            [&] {
                for (const ReportedEvent& e : EventsIn(bridge.WineDebug()))
                    if (e.id == c.id && e.strings.size() >= 2)
                        found = e;
                return found.id == c.id;
            },
            20000))
            << Describe(EventsIn(bridge.WineDebug()));
        EXPECT_NE(found.strings[1].find(c.reason), std::string::npos) << found.strings[1];
        EXPECT_EQ(found.strings[1].find("longer than"), std::string::npos) << found.strings[1];
        ASSERT_TRUE(bridge.Close());
    }
}

}  // namespace
}  // namespace vtshell
