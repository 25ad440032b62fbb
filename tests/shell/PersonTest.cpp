// The person at the PC, through the real program with the emulated handheld: the tooltip
// names the viewer, balloons tell its coming and going ("Notify" switches them off),
// "Disconnect viewer" ends a visit and the bridge listens again at once, and with
// "AskBeforeConnect" the person decides before a viewer's streams to the handheld open:
// the question counts its seconds down, can be reached without taking the keyboard, and
// Enter or Escape there denies; while a viewer is in control a bar at the top of the
// screen names it ("ShowIndicator" switches it off), and its Disconnect ends the visit.
#include "ProgramHarness.h"

#include "res/resource.h"

#include <gtest/gtest.h>

#include <stdio.h>
#include <stdlib.h>

#include <string>
#include <thread>
#include <vector>

namespace vtshell {
namespace {

const std::string CLICK = "\\nRight/Left-click the icon to see the menu.\n";

class PersonTest : public ProgramFixture {
protected:
    void StartAndWait(int state, const std::string& handheld)
    {
        ASSERT_TRUE(bridge.Start(handheld));
        ASSERT_NE(bridge.WaitWindow(), nullptr) << "no main window";
        ASSERT_TRUE(bridge.WaitTrayState(state)) << "tray state " << bridge.TrayState();
    }

    bool WaitLogLine(const std::string& line, DWORD timeoutMs = 30000)
    {
        return WaitFor([&] { return bridge.Log().find(line) != std::string::npos; }, timeoutMs);
    }

    std::string Vtctl(const std::string& arguments)
    {
        DWORD code = 99;
        const std::string out = RunVtctl(arguments, &code, 30000);
        EXPECT_EQ(code, 0u) << "vtctl " << arguments << ": " << out;
        return out;
    }

    // The question about the viewer at address, once it shows; null when it does not.
    HWND WaitQuestion(const std::string& address, DWORD timeoutMs)
    {
        HWND found = nullptr;
        WaitFor(
            [&] {
                for (HWND w : WindowsOf(bridge.ProcessId(), true)) {
                    HWND text = GetDlgItem(w, IDC_ASK_TEXT);
                    if (text && TextOf(text).find(address) != std::string::npos) {
                        found = w;
                        return true;
                    }
                }
                return false;
            },
            timeoutMs);
        return found;
    }

    // Starts the bridge asking before a viewer takes control, with the person typing
    // into typing, and connects viewer; the question about it, once it shows.
    // settings: more lines of the settings file's [Settings].
    HWND AskAbout(TestViewer& viewer, Handheld& handheld, HWND typing,
                  const std::string& settings = "")
    {
        DeleteProductKey();
        bridge.WriteFile("VantrelBridge.ini", "[Settings]\nAskBeforeConnect=1\n" + settings);
        bridge.WriteFile("VTBridge.log", "");
        EXPECT_FALSE(handheld.Address().empty()) << "the emulated handheld did not start";
        EXPECT_TRUE(bridge.Start(handheld.Address()));
        EXPECT_NE(bridge.WaitWindow(), nullptr) << "no main window";
        EXPECT_TRUE(bridge.WaitTrayState(IDR_STATE_WAITING)) << "tray state " << bridge.TrayState();
        bridge.DismissSplash();
        SetForegroundWindow(typing);
        EXPECT_TRUE(WaitFor([&] { return GetForegroundWindow() == typing; }, 5000));
        EXPECT_TRUE(viewer.Connect());
        HWND question = WaitQuestion("127.0.0.1", 15000);
        EXPECT_NE(question, nullptr) << "no question\n" << bridge.Log();
        return question;
    }

    bool QuestionShows()
    {
        for (HWND w : WindowsOf(bridge.ProcessId(), false))
            if (GetDlgItem(w, IDC_ASK_TEXT))
                return true;
        return false;
    }

    // The bar that names a viewer (the window with the bar's Disconnect button), or null.
    HWND VisitBar()
    {
        for (HWND w : WindowsOf(bridge.ProcessId(), true))
            if (GetDlgItem(w, IDC_BAR_DISCONNECT))
                return w;
        return nullptr;
    }
    HWND WaitVisitBar(DWORD timeoutMs)
    {
        HWND bar = nullptr;
        WaitFor([&] { return (bar = VisitBar()) != nullptr; }, timeoutMs);
        return bar;
    }

    BridgeProgram bridge;
};

// A window of another program that the person is typing into, with its own message loop
// as a running program has.
class TypingWindow {
public:
    TypingWindow() : m_Ready(CreateEventA(nullptr, TRUE, FALSE, nullptr))
    {
        m_Thread = std::thread([this] {
            m_Window = CreateWindowExA(0, "EDIT", "typing", WS_OVERLAPPEDWINDOW | WS_VISIBLE, 50,
                                       50, 300, 100, nullptr, nullptr, nullptr, nullptr);
            m_ThreadId = GetCurrentThreadId();
            SetEvent(m_Ready);
            MSG msg;
            while (GetMessageA(&msg, nullptr, 0, 0) > 0) {
                TranslateMessage(&msg);
                DispatchMessageA(&msg);
            }
            DestroyWindow(m_Window);
        });
        WaitForSingleObject(m_Ready, 10000);
    }
    ~TypingWindow()
    {
        PostThreadMessageA(m_ThreadId, WM_QUIT, 0, 0);
        m_Thread.join();
        CloseHandle(m_Ready);
    }
    HWND Window() const { return m_Window; }

private:
    HANDLE m_Ready;
    HWND m_Window = nullptr;
    DWORD m_ThreadId = 0;
    std::thread m_Thread;
};

// The seconds the question's line says are left; -1 when it says something else.
int SecondsLeftIn(const std::string& line)
{
    if (line == "No answer within 1 second denies it.")
        return 1;
    unsigned seconds = 0;
    if (sscanf(line.c_str(), "No answer within %u", &seconds) != 1 || seconds < 2)
        return -1;
    // Printed back, it must be the very line, in the words of the fixed one.
    return "No answer within " + std::to_string(seconds) + " seconds denies it." == line
               ? int(seconds)
               : -1;
}

std::string SilenceOf(HWND question) { return TextOf(GetDlgItem(question, IDC_ASK_SILENCE)); }

// What the person does at the keyboard and the mouse, as the desktop's input.
void PressKey(WORD key)
{
    INPUT input[2] = {};
    input[0].type = INPUT_KEYBOARD;
    input[0].ki.wVk = key;
    input[1] = input[0];
    input[1].ki.dwFlags = KEYEVENTF_KEYUP;
    SendInput(2, input, sizeof(INPUT));
}

void ClickInto(HWND control)
{
    RECT r;
    GetWindowRect(control, &r);
    SetCursorPos((r.left + r.right) / 2, (r.top + r.bottom) / 2);
    INPUT input[2] = {};
    input[0].type = INPUT_MOUSE;
    input[0].mi.dwFlags = MOUSEEVENTF_LEFTDOWN;
    input[1] = input[0];
    input[1].mi.dwFlags = MOUSEEVENTF_LEFTUP;
    SendInput(2, input, sizeof(INPUT));
}

// The mouse's own input at a point of the screen, as a person's hand gives it.
void MouseTo(int x, int y, DWORD what)
{
    const int screenX = GetSystemMetrics(SM_CXSCREEN), screenY = GetSystemMetrics(SM_CYSCREEN);
    INPUT input = {};
    input.type = INPUT_MOUSE;
    input.mi.dx = (x * 65536 + screenX / 2) / screenX;
    input.mi.dy = (y * 65536 + screenY / 2) / screenY;
    input.mi.dwFlags = what | MOUSEEVENTF_MOVE | MOUSEEVENTF_ABSOLUTE;
    SendInput(1, &input, sizeof input);
}

void PutDword(const char* name, DWORD value)
{
    HKEY key;
    ASSERT_EQ(RegCreateKeyExA(HKEY_CURRENT_USER, PRODUCT_KEY_PATH, 0, nullptr, 0, KEY_ALL_ACCESS,
                              nullptr, &key, nullptr),
              ERROR_SUCCESS);
    RegSetValueExA(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof value);
    RegCloseKey(key);
}

// The tooltip says who and since when, the other states keep their text behind the
// product's name, and balloons tell a viewer's coming and going unless "Notify" is off,
// by the settings file or by the user's own value.
TEST_F(PersonTest, TheTooltipNamesTheViewerAndBalloonsTellItsComingAndGoing)
{
    struct Case {
        const char* name;
        const char* ini;       // the settings file's [Settings] lines; null: no file
        DWORD userNotify;      // the user's REG_DWORD "Notify"; 2: none
        bool balloons;
    };
    const Case cases[] = {
        {"by default", nullptr, 2, true},
        {"Notify=0 in the settings file", "Notify=0\n", 2, false},
        {"the user's Notify 0", nullptr, 0, false},
        {"the settings file's Notify=1 over the user's 0", "Notify=1\n", 0, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DeleteProductKey();
        if (c.userNotify != 2)
            PutDword("Notify", c.userNotify);
        DeleteFileA((bridge.Dir() + "VantrelBridge.ini").c_str());
        if (c.ini)
            bridge.WriteFile("VantrelBridge.ini", std::string("[Settings]\n") + c.ini);
        Handheld handheld;
        ASSERT_FALSE(handheld.Address().empty()) << "the emulated handheld did not start";
        StartAndWait(IDR_STATE_WAITING, handheld.Address());
        EXPECT_EQ(Vtctl("tip"), "Vantrel-Bridge\\nStatus: Waiting" + CLICK);
        EXPECT_EQ(Vtctl("balloon"), "\n") << "a balloon before any viewer came";

        TestViewer viewer;
        ASSERT_TRUE(viewer.Connect());
        ASSERT_TRUE(bridge.WaitTrayState(IDR_STATE_CONNECTED, 30000)) << bridge.TrayState();
        const std::string tip = Vtctl("tip");
        EXPECT_EQ(tip.find("Vantrel-Bridge: connected to 127.0.0.1 since "), 0u) << tip;
        EXPECT_LE(tip.size(), 127u + 2);  // the line break shown as two characters
        const std::string came = "Vantrel-Bridge\t127.0.0.1 is controlling the handheld\n";
        EXPECT_TRUE(WaitFor([&] { return Vtctl("balloon") == (c.balloons ? came : "\n"); }, 10000))
            << Vtctl("balloon");

        viewer.Close();
        ASSERT_TRUE(bridge.WaitTrayState(IDR_STATE_WAITING, 30000)) << bridge.TrayState();
        const std::string left = "Vantrel-Bridge\t127.0.0.1 is no longer controlling the handheld\n";
        EXPECT_TRUE(WaitFor([&] { return Vtctl("balloon") == (c.balloons ? left : "\n"); }, 10000))
            << Vtctl("balloon");
        EXPECT_EQ(Vtctl("tip"), "Vantrel-Bridge\\nStatus: Waiting" + CLICK);

        bridge.Command(ID_BRIDGE_SUSPEND);
        ASSERT_TRUE(bridge.WaitTrayState(IDR_STATE_SUSPENDED)) << bridge.TrayState();
        EXPECT_EQ(Vtctl("tip"), "Vantrel-Bridge\\nStatus: Suspended" + CLICK);
        ASSERT_TRUE(bridge.Close());
    }
}

// Start is greyed while a viewer is in control, but vtctl and any other program of the
// desktop can send the menu's command all the same. It changes nothing of the visit, which
// goes on: so the icon, its tooltip, the bar and the balloons must go on telling the
// person at the PC who controls the handheld, not that the viewer has gone.
TEST_F(PersonTest, AStartSentDuringAVisitLeavesTheVisitShown)
{
    Handheld handheld;
    ASSERT_FALSE(handheld.Address().empty()) << "the emulated handheld did not start";
    StartAndWait(IDR_STATE_WAITING, handheld.Address());
    bridge.DismissSplash();
    TestViewer viewer;
    ASSERT_TRUE(viewer.Connect());
    ASSERT_TRUE(bridge.WaitTrayState(IDR_STATE_CONNECTED, 30000)) << bridge.TrayState();
    ASSERT_NE(WaitVisitBar(10000), nullptr) << "no bar during the visit";
    const std::string came = "Vantrel-Bridge\t127.0.0.1 is controlling the handheld\n";
    ASSERT_TRUE(WaitFor([&] { return Vtctl("balloon") == came; }, 10000)) << Vtctl("balloon");
    const std::string tip = Vtctl("tip");

    // As vtctl start posts it; sent, so that it has been handled when the call returns.
    ASSERT_TRUE(bridge.Send(WM_COMMAND, ID_BRIDGE_START));
    EXPECT_EQ(bridge.TrayState(), IDR_STATE_CONNECTED);
    EXPECT_EQ(Vtctl("tip"), tip);
    EXPECT_NE(VisitBar(), nullptr) << "the bar went, the viewer did not";
    EXPECT_EQ(Vtctl("balloon"), came) << "the person was told the viewer had gone";
    EXPECT_TRUE(viewer.SendUI("still in control"));
    ASSERT_TRUE(bridge.Close());
}

// Disconnect viewer ends the visit: the handheld gets both close bytes, the bridge
// listens again at once, and the user's choice to run is left as it was.
TEST_F(PersonTest, DisconnectEndsTheVisitAndTheBridgeListensAgainAtOnce)
{
    Handheld handheld;
    ASSERT_FALSE(handheld.Address().empty()) << "the emulated handheld did not start";
    StartAndWait(IDR_STATE_WAITING, handheld.Address());
    TestViewer viewer;
    ASSERT_TRUE(viewer.Connect());
    ASSERT_TRUE(bridge.WaitTrayState(IDR_STATE_CONNECTED, 30000)) << bridge.TrayState();
    std::string enabledBefore;
    const bool storedBefore = GetSetting("Enabled", &enabledBefore);

    const DWORD start = GetTickCount();
    EXPECT_EQ(Vtctl("disconnect"), "");
    EXPECT_TRUE(viewer.WaitClosedByBridge(5000)) << "the viewer's connection stayed open";
    ASSERT_TRUE(WaitFor([] { return PortListens(VIEWER_PORT); }, 5000)) << "nothing listens";
    const DWORD took = GetTickCount() - start;
    printf("listening again %lu ms after Disconnect\n", static_cast<unsigned long>(took));
    EXPECT_LT(took, 1000u);
    EXPECT_TRUE(bridge.WaitTrayState(IDR_STATE_WAITING)) << bridge.TrayState();

    auto ended = [&](const std::string& stream) {
        const std::string report = handheld.Output();
        const size_t at = report.find(stream + " END received=");
        return at != std::string::npos &&
               report.substr(at, report.find('\n', at) - at).find("closebyte=yes") !=
                   std::string::npos;
    };
    EXPECT_TRUE(WaitFor([&] { return ended("UI") && ended("SCREEN"); }, 10000)) << handheld.Output();
    EXPECT_TRUE(WaitLogLine("CMainFrame::OnDisconnect:The viewer was disconnected at this PC"))
        << bridge.Log();
    std::string enabledAfter;
    EXPECT_EQ(GetSetting("Enabled", &enabledAfter), storedBefore);
    EXPECT_EQ(enabledAfter, enabledBefore);

    // Nobody connected: the command changes nothing.
    EXPECT_EQ(Vtctl("disconnect"), "");
    TestViewer next;
    ASSERT_TRUE(next.Connect());
    EXPECT_TRUE(bridge.WaitTrayState(IDR_STATE_CONNECTED, 30000)) << "the next viewer was not served";
}

// With "AskBeforeConnect" the person at the PC decides after the viewer's set-up and
// before anything of the handheld is opened; every way of not allowing closes the
// viewer without a stream to the handheld, and the bridge listens again.
TEST_F(PersonTest, TheQuestionDecidesBeforeTheHandheldsStreamsOpen)
{
    enum Answer { ALLOW, DENY, SILENCE, CLOSE_BOX, SUSPEND, DISCONNECT, VIEWER_LEAVES };
    struct Case {
        const char* name;
        Answer answer;
        const char* line;  // the log's word on it
    };
    const Case cases[] = {
        {"Allow", ALLOW, "CM::StartSocketNThreads:Viewer 127.0.0.1 allowed at the PC"},
        {"Deny", DENY, "CM::StartSocketNThreads:Viewer 127.0.0.1 denied at the PC, closing it"},
        {"the close box", CLOSE_BOX,
         "CM::StartSocketNThreads:Viewer 127.0.0.1 denied at the PC, closing it"},
        {"Disconnect viewer", DISCONNECT,
         "CM::StartSocketNThreads:Viewer 127.0.0.1 denied at the PC, closing it"},
        {"Suspend", SUSPEND,
         "CM::StartSocketNThreads:Viewer 127.0.0.1 denied: the relay was stopped during the "
         "question, closing it"},
        {"no answer", SILENCE,
         "CM::StartSocketNThreads:Viewer 127.0.0.1 denied: no answer at the PC within 15 s, "
         "closing it"},
        {"the viewer leaves", VIEWER_LEAVES,
         "CM::StartSocketNThreads:Viewer 127.0.0.1 left before the person at the PC answered"},
    };
    // What the person is typing into: the question must not take the keyboard from it.
    TypingWindow person;
    HWND typing = person.Window();
    ASSERT_NE(typing, nullptr);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DeleteProductKey();
        bridge.WriteFile("VantrelBridge.ini", "[Settings]\nAskBeforeConnect=1\n");
        bridge.WriteFile("VTBridge.log", "");
        Handheld handheld;
        ASSERT_FALSE(handheld.Address().empty()) << "the emulated handheld did not start";
        StartAndWait(IDR_STATE_WAITING, handheld.Address());
        bridge.DismissSplash();
        SetForegroundWindow(typing);
        ASSERT_TRUE(WaitFor([&] { return GetForegroundWindow() == typing; }, 5000));

        TestViewer viewer;
        ASSERT_TRUE(viewer.Connect());
        HWND question = WaitQuestion("127.0.0.1", 15000);
        ASSERT_NE(question, nullptr) << "no question\n" << bridge.Log();
        EXPECT_NE(GetWindowLongA(question, GWL_EXSTYLE) & WS_EX_TOPMOST, 0) << "not topmost";
        EXPECT_EQ(GetForegroundWindow(), typing) << "the question took the keyboard";
        EXPECT_EQ(handheld.Output().find("INVOKE"), std::string::npos)
            << "a stream was opened before the answer:\n" << handheld.Output();

        const DWORD start = GetTickCount();
        DWORD_PTR ignored = 0;
        switch (c.answer) {
        case ALLOW:
        case DENY:
            PostMessageA(question, WM_COMMAND, c.answer == ALLOW ? IDOK : IDCANCEL, 0);
            break;
        case CLOSE_BOX:
            PostMessageA(question, WM_SYSCOMMAND, SC_CLOSE, 0);
            break;
        case DISCONNECT:
            EXPECT_EQ(Vtctl("disconnect"), "");
            break;
        case SUSPEND:
            EXPECT_TRUE(SendMessageTimeoutA(bridge.Window(), WM_COMMAND, ID_BRIDGE_SUSPEND, 0,
                                            SMTO_NORMAL, 30000, &ignored));
            EXPECT_LT(GetTickCount() - start, 1000u) << "Suspend did not answer at once";
            break;
        case VIEWER_LEAVES:
            viewer.Close();
            break;
        case SILENCE:
            break;
        }
        EXPECT_TRUE(WaitLogLine(c.line, 30000)) << bridge.Log();
        if (c.answer == VIEWER_LEAVES)
            EXPECT_LT(GetTickCount() - start, 5000u) << "the question outlived its viewer";
        EXPECT_TRUE(WaitFor([&] { return !QuestionShows(); }, 5000)) << "the question stayed";
        if (c.answer == ALLOW) {
            EXPECT_TRUE(bridge.WaitTrayState(IDR_STATE_CONNECTED, 30000)) << bridge.TrayState();
            EXPECT_TRUE(WaitFor([&] { return handheld.Output().find("SCREEN OPEN") != std::string::npos; },
                                10000))
                << handheld.Output();
        } else {
            if (c.answer != VIEWER_LEAVES)
                EXPECT_TRUE(viewer.WaitClosedByBridge(10000)) << "the denied viewer was not closed";
            EXPECT_EQ(handheld.Output().find("INVOKE"), std::string::npos)
                << "a denied viewer's stream was opened:\n" << handheld.Output();
            const int state = c.answer == SUSPEND ? IDR_STATE_SUSPENDED : IDR_STATE_WAITING;
            EXPECT_TRUE(bridge.WaitTrayState(state, 10000)) << bridge.TrayState();
            EXPECT_EQ(PortListens(VIEWER_PORT), c.answer != SUSPEND);
            EXPECT_EQ(Vtctl("balloon"), "\n") << "a balloon for a viewer never served";
        }
        ASSERT_TRUE(bridge.Close());
    }
}

// The question shows without taking the keyboard from what the person types, but has a
// taskbar button (and so a place in Alt+Tab) and counts its seconds down. A person who
// comes to it, by a click into it or as Alt+Tab and the taskbar button bring it forward,
// and presses Enter or Escape denies the viewer: Deny is the default button.
TEST_F(PersonTest, TheQuestionCanBeReachedAndEnterOrEscapeThereDenies)
{
    enum Reach { CLICK, FOREGROUND };
    struct Case {
        const char* name;
        Reach reach;
        WORD key;
    };
    const Case cases[] = {
        {"a click into it, then Enter", CLICK, VK_RETURN},
        {"brought forward, then Enter", FOREGROUND, VK_RETURN},
        {"brought forward, then Escape", FOREGROUND, VK_ESCAPE},
    };
    TypingWindow person;
    HWND typing = person.Window();
    ASSERT_NE(typing, nullptr);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Handheld handheld;
        TestViewer viewer;
        HWND question = AskAbout(viewer, handheld, typing);
        ASSERT_NE(question, nullptr);
        EXPECT_NE(GetWindowLongA(question, GWL_EXSTYLE) & WS_EX_APPWINDOW, 0) << "no taskbar button";
        EXPECT_EQ(GetForegroundWindow(), typing) << "the question took the keyboard";

        // Its line counts down: some line with fewer seconds comes, in the same words.
        const int first = SecondsLeftIn(SilenceOf(question));
        EXPECT_GE(first, 2) << SilenceOf(question);
        EXPECT_LE(first, 15) << SilenceOf(question);
        int later = first;
        EXPECT_TRUE(WaitFor(
            [&] {
                later = SecondsLeftIn(SilenceOf(question));
                return later > 0 && later < first;
            },
            5000))
            << "still \"" << SilenceOf(question) << "\"";
        EXPECT_EQ(GetForegroundWindow(), typing) << "the count took the keyboard";

        if (c.reach == CLICK)
            ClickInto(GetDlgItem(question, IDC_ASK_TEXT));
        else
            SetForegroundWindow(question);
        ASSERT_TRUE(WaitFor([&] { return GetForegroundWindow() == question; }, 5000))
            << "the question could not be reached";
        PressKey(c.key);
        EXPECT_TRUE(WaitLogLine("CM::StartSocketNThreads:Viewer 127.0.0.1 denied at the PC, closing it",
                                10000))
            << bridge.Log();
        EXPECT_EQ(bridge.Log().find("allowed at the PC"), std::string::npos) << bridge.Log();
        EXPECT_TRUE(viewer.WaitClosedByBridge(10000)) << "the denied viewer was not closed";
        EXPECT_TRUE(WaitFor([&] { return !QuestionShows(); }, 5000)) << "the question stayed";
        EXPECT_EQ(handheld.Output().find("INVOKE"), std::string::npos)
            << "a denied viewer's stream was opened:\n" << handheld.Output();
        ASSERT_TRUE(bridge.Close());
    }
}

// The question takes its time from the set-up (here shortened by its test variable):
// the line starts there and goes down second by second, "1 second" at the end, and the
// question goes unanswered at that time.
TEST_F(PersonTest, TheQuestionCountsDownItsOwnTime)
{
    // The time from the test's seam, then the administrator's AskTimeoutSeconds (its
    // lowest value, so that the test sits out five real seconds only).
    struct Case {
        const char* testMs;
        const char* settings;
        int seconds;
    };
    const Case cases[] = {{"3000", "", 3}, {nullptr, "AskTimeoutSeconds=5\n", 5}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.seconds);
        SetEnvironmentVariableA("VT_TEST_ASK_ANSWER_MS", c.testMs);
        TypingWindow person;
        ASSERT_NE(person.Window(), nullptr);
        Handheld handheld;
        TestViewer viewer;
        HWND question = AskAbout(viewer, handheld, person.Window(), c.settings);
        SetEnvironmentVariableA("VT_TEST_ASK_ANSWER_MS", nullptr);
        ASSERT_NE(question, nullptr);
        std::vector<std::string> lines;
        WaitFor(
            [&] {
                const std::string line = SilenceOf(question);
                if (!line.empty() && (lines.empty() || lines.back() != line))
                    lines.push_back(line);
                return !IsWindowVisible(question);
            },
            15000);
        std::string seen;
        for (const std::string& line : lines)
            seen += "\n  " + line;
        ASSERT_FALSE(lines.empty());
        // The main window may have opened it a moment late: the whole time or a second less.
        EXPECT_LE(SecondsLeftIn(lines.front()), c.seconds) << seen;
        EXPECT_GE(SecondsLeftIn(lines.front()), c.seconds - 1) << seen;
        EXPECT_EQ(lines.back(), "No answer within 1 second denies it.") << seen;
        for (size_t i = 1; i < lines.size(); ++i)
            EXPECT_EQ(SecondsLeftIn(lines[i]), SecondsLeftIn(lines[i - 1]) - 1) << seen;
        EXPECT_TRUE(WaitLogLine("CM::StartSocketNThreads:Viewer 127.0.0.1 denied: no answer at the PC "
                                "within " + std::to_string(c.seconds) + " s, closing it",
                                10000))
            << bridge.Log();
        ASSERT_TRUE(bridge.Close());
    }
}

// The bar that names the viewer shows for a visit at the top of the work area, on top of
// every window and never active: what the person types stays where it goes, and a click
// on its Disconnect (a real click, through the mouse's input) ends the visit as the tray
// menu's Disconnect does, after which the bridge listens again and the bar is gone.
TEST_F(PersonTest, TheBarNamesTheViewerAndItsDisconnectEndsTheVisit)
{
    TypingWindow person;
    HWND typing = person.Window();
    ASSERT_NE(typing, nullptr);
    Handheld handheld;
    ASSERT_FALSE(handheld.Address().empty()) << "the emulated handheld did not start";
    StartAndWait(IDR_STATE_WAITING, handheld.Address());
    bridge.DismissSplash();
    EXPECT_EQ(VisitBar(), nullptr) << "a bar before any viewer came";
    SetForegroundWindow(typing);
    ASSERT_TRUE(WaitFor([&] { return GetForegroundWindow() == typing; }, 5000));

    TestViewer viewer;
    ASSERT_TRUE(viewer.Connect());
    ASSERT_TRUE(bridge.WaitTrayState(IDR_STATE_CONNECTED, 30000)) << bridge.TrayState();
    HWND bar = WaitVisitBar(10000);
    ASSERT_NE(bar, nullptr) << "no bar during the visit";
    // Since when, in the tooltip's words: "... since 14:02\n...".
    const std::string tip = Vtctl("tip");
    const size_t since = tip.find(" since ");
    ASSERT_NE(since, std::string::npos) << tip;
    const std::string time = tip.substr(since + 7, tip.find("\\n", since) - since - 7);
    EXPECT_EQ(TextOf(bar), "127.0.0.1 is controlling the handheld since " + time);
    EXPECT_EQ(TextOf(GetDlgItem(bar, IDC_BAR_DISCONNECT)), "Disconnect");
    const LONG exStyle = GetWindowLongA(bar, GWL_EXSTYLE);
    EXPECT_NE(exStyle & WS_EX_TOPMOST, 0) << "not topmost";
    EXPECT_NE(exStyle & WS_EX_NOACTIVATE, 0) << "may be activated";
    EXPECT_NE(exStyle & WS_EX_TOOLWINDOW, 0) << "in the taskbar";
    EXPECT_EQ(GetForegroundWindow(), typing) << "the bar took the keyboard";

    // At the top of the work area, in the middle; its body drags it.
    RECT work, at;
    ASSERT_TRUE(SystemParametersInfoA(SPI_GETWORKAREA, 0, &work, 0));
    GetWindowRect(bar, &at);
    EXPECT_EQ(at.top, work.top);
    EXPECT_LE(std::abs((at.left + at.right) / 2 - (work.left + work.right) / 2), 1);
    DWORD_PTR hit = 0;
    SendMessageTimeoutA(bar, WM_NCHITTEST, 0, MAKELPARAM(at.left + 5, (at.top + at.bottom) / 2),
                        SMTO_NORMAL, 5000, &hit);
    EXPECT_EQ(hit, DWORD_PTR(HTCAPTION)) << "its body does not drag it";
    // The screen's scale goes to 150 %: the bar grows with it and stays at the top.
    RECT suggested = at;
    DWORD_PTR ignored = 0;
    SendMessageTimeoutA(bar, WM_DPICHANGED, MAKEWPARAM(144, 144), reinterpret_cast<LPARAM>(&suggested),
                        SMTO_NORMAL, 5000, &ignored);
    RECT scaled;
    GetWindowRect(bar, &scaled);
    EXPECT_GE(scaled.bottom - scaled.top, (at.bottom - at.top) * 14 / 10) << "the bar kept its size";
    EXPECT_EQ(scaled.top, work.top);

    // Put elsewhere by another program (not by the person): the next change of the work
    // area puts it back at its top.
    SetWindowPos(bar, nullptr, at.left, work.top + 200, 0, 0, SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
    SendMessageTimeoutA(bar, WM_SETTINGCHANGE, SPI_SETWORKAREA, 0, SMTO_NORMAL, 5000, &ignored);
    GetWindowRect(bar, &at);
    EXPECT_EQ(at.top, work.top) << "the bar did not follow the work area";

    // Dragged by its body, it stays where the person put it when the work area changes.
    GetWindowRect(bar, &at);
    MouseTo(at.left + 4, (at.top + at.bottom) / 2, MOUSEEVENTF_MOVE);
    // Each step once the bar has taken the mouse (or let it go): the system hands the
    // mouse's messages to a window as they come, not as the bar reads them.
    auto captured = [&] {
        GUITHREADINFO thread = {};
        thread.cbSize = sizeof thread;
        GetGUIThreadInfo(GetWindowThreadProcessId(bar, nullptr), &thread);
        return thread.hwndCapture;
    };
    MouseTo(at.left + 4, (at.top + at.bottom) / 2, MOUSEEVENTF_LEFTDOWN);
    EXPECT_TRUE(WaitFor([&] { return captured() == bar; }, 5000)) << "the bar did not take the mouse";
    // Step by step, each once the bar has come along (Wine hands on the mouse's input
    // through the X server, which may fold moves given faster than it reads them).
    for (int step = 1; step <= 10; ++step) {
        MouseTo(at.left + 4 + 5 * step, (at.top + at.bottom) / 2 + 10 * step, MOUSEEVENTF_MOVE);
        WaitFor([&] {
            RECT r;
            GetWindowRect(bar, &r);
            return std::abs(r.top - (at.top + 10 * step)) <= 1 && std::abs(r.left - (at.left + 5 * step)) <= 1;
        }, 2000);
    }
    MouseTo(at.left + 54, (at.top + at.bottom) / 2 + 100, MOUSEEVENTF_LEFTUP);
    EXPECT_TRUE(WaitFor([&] { return captured() == nullptr; }, 5000)) << "the drag did not end";
    // (The mouse's input is given in 65,536ths of the screen: a pixel either way.)
    RECT followed = {};
    EXPECT_TRUE(WaitFor([&] {
        GetWindowRect(bar, &followed);
        return std::abs(followed.top - (at.top + 100)) <= 1 && std::abs(followed.left - (at.left + 50)) <= 1;
    }, 5000))
        << "the bar did not follow the mouse: at " << followed.left - at.left << ","
        << followed.top - at.top << " from where it was";
    RECT dragged;
    GetWindowRect(bar, &dragged);
    SendMessageTimeoutA(bar, WM_SETTINGCHANGE, SPI_SETWORKAREA, 0, SMTO_NORMAL, 5000, &ignored);
    RECT after;
    GetWindowRect(bar, &after);
    EXPECT_EQ(after.top, dragged.top) << "the bar went back to the top";
    EXPECT_EQ(GetForegroundWindow(), typing) << "dragging the bar took the keyboard";

    // A click on Disconnect, at the button's middle.
    RECT button;
    GetWindowRect(GetDlgItem(bar, IDC_BAR_DISCONNECT), &button);
    const int x = (button.left + button.right) / 2, y = (button.top + button.bottom) / 2;
    MouseTo(x, y, MOUSEEVENTF_MOVE);
    MouseTo(x, y, MOUSEEVENTF_LEFTDOWN);
    MouseTo(x, y, MOUSEEVENTF_LEFTUP);
    EXPECT_TRUE(viewer.WaitClosedByBridge(10000)) << "the visit went on after the bar's Disconnect";
    EXPECT_TRUE(WaitLogLine("CMainFrame::OnDisconnect:The viewer was disconnected at this PC"))
        << bridge.Log();
    EXPECT_TRUE(WaitFor([] { return PortListens(VIEWER_PORT); }, 10000)) << "nothing listens";
    EXPECT_TRUE(bridge.WaitTrayState(IDR_STATE_WAITING)) << bridge.TrayState();
    EXPECT_TRUE(WaitFor([&] { return !IsWindow(bar); }, 5000)) << "the bar stayed after the visit";
    EXPECT_EQ(GetForegroundWindow(), typing) << "the click on the bar took the keyboard";
}

// The bar goes when the viewer leaves, comes with the next visit, and never shows where
// "ShowIndicator" is 0 (the settings file's, over the machine's value).
TEST_F(PersonTest, TheBarGoesWithTheVisitAndShowIndicatorTurnsItOff)
{
    const struct {
        const char* name;
        const char* ini;  // [Settings] lines; null: no file
        bool bar;
    } cases[] = {
        {"by default", nullptr, true},
        {"ShowIndicator=1", "ShowIndicator=1\n", true},
        {"ShowIndicator=0", "ShowIndicator=0\n", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        DeleteFileA((bridge.Dir() + "VantrelBridge.ini").c_str());
        if (c.ini)
            bridge.WriteFile("VantrelBridge.ini", std::string("[Settings]\n") + c.ini);
        Handheld handheld;
        ASSERT_FALSE(handheld.Address().empty()) << "the emulated handheld did not start";
        StartAndWait(IDR_STATE_WAITING, handheld.Address());
        for (int visit = 0; visit < 2; ++visit) {
            SCOPED_TRACE("visit " + std::to_string(visit + 1));
            TestViewer viewer;
            ASSERT_TRUE(viewer.Connect());
            ASSERT_TRUE(bridge.WaitTrayState(IDR_STATE_CONNECTED, 30000)) << bridge.TrayState();
            // The balloon is told after the bar, in the same showing of the state.
            ASSERT_TRUE(WaitFor([&] { return Vtctl("balloon").find("is controlling") != std::string::npos; },
                                10000));
            if (c.bar)
                EXPECT_NE(WaitVisitBar(10000), nullptr) << "no bar during the visit";
            else
                EXPECT_EQ(VisitBar(), nullptr) << "a bar although ShowIndicator=0";
            viewer.Close();
            ASSERT_TRUE(bridge.WaitTrayState(IDR_STATE_WAITING, 30000)) << bridge.TrayState();
            EXPECT_TRUE(WaitFor([&] { return VisitBar() == nullptr; }, 5000)) << "the bar outlived the visit";
        }
        ASSERT_TRUE(bridge.Close());
    }
}

// A caller that the list of allowed viewers refuses is turned away at the door: nobody
// is asked about it, and no balloon names it.
TEST_F(PersonTest, AStrangerRefusedByTheListIsNeverAskedAbout)
{
    bridge.WriteFile("VantrelBridge.ini", "[Settings]\nAskBeforeConnect=1\nAllowedViewers=10.0.0.0/8\n");
    Handheld handheld;
    ASSERT_FALSE(handheld.Address().empty()) << "the emulated handheld did not start";
    StartAndWait(IDR_STATE_WAITING, handheld.Address());
    TestViewer stranger;
    ASSERT_TRUE(stranger.Connect());
    ASSERT_TRUE(WaitLogLine("CM::StartSocketNThreads:Refused viewer 127.0.0.1 (not in AllowedViewers)"))
        << bridge.Log();
    EXPECT_TRUE(stranger.WaitClosedByBridge(10000));
    EXPECT_FALSE(QuestionShows());
    EXPECT_EQ(bridge.Log().find("Asking the person"), std::string::npos) << bridge.Log();
    EXPECT_EQ(Vtctl("balloon"), "\n");
    EXPECT_EQ(bridge.TrayState(), IDR_STATE_WAITING);
}

}  // namespace
}  // namespace vtshell
