// The framework under Wine: message maps and their chaining, command routing to the
// application, command-update handlers, reflection to a static, dialog data exchange,
// user-interface threads, and the resource handle.
#include "framework/Afx.h"
#include "res/resource.h"

#include "FrameworkTestIds.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <string>
#include <vector>

namespace {

// Cleared before each test, and again after a frame is created wherever creation's own entries
// would get in the way. It has no lock: the handlers that push to it run on the test's thread, and
// the second thread further down reports through variables of its own.
std::vector<std::string> g_calls;  // handlers that ran, in order

class CTestApp : public CWinApp {
public:
    CTestApp() : CWinApp("framework test") {}

protected:
    afx_msg void OnAppAbout() { g_calls.push_back("app:about"); }
    afx_msg void OnFrameCommand() { g_calls.push_back("app:start"); }
    DECLARE_MESSAGE_MAP()
};

BEGIN_MESSAGE_MAP(CTestApp, CWinApp)
    ON_COMMAND(ID_APP_ABOUT, OnAppAbout)
    ON_COMMAND(ID_BRIDGE_START, OnFrameCommand)  // hidden by the frame's own handler
END_MESSAGE_MAP()

CTestApp theApp;

// One message mapped only in the base frame, one only in the derived frame and one in both, so
// each outcome of the map search has its own id.
constexpr UINT WM_BASE_ONLY = WM_APP + 1;
constexpr UINT WM_DERIVED_ONLY = WM_APP + 2;
constexpr UINT WM_BOTH = WM_APP + 3;

class CBaseFrame : public CFrameWnd {
public:
    // Set directly by the menu test; the two update handlers read it in opposite senses, so
    // exactly one of Start and Suspend is enabled.
    BOOL m_bStarted = FALSE;

protected:
    afx_msg int OnCreate(LPCREATESTRUCTA lpcs)
    {
        // Notes whether m_hWnd was already set when WM_CREATE arrived, which is before the call
        // that creates the window has returned.
        g_calls.push_back(std::string("base:create ") + (m_hWnd ? "bound" : "unbound"));
        return CFrameWnd::OnCreate(lpcs);
    }
    // Returning w + 1 shows that the parameter went in and the result came out: 41 sent gives 42.
    afx_msg LRESULT OnBaseOnly(WPARAM w, LPARAM) { g_calls.push_back("base:only"); return LRESULT(w) + 1; }
    afx_msg LRESULT OnBothBase(WPARAM, LPARAM) { g_calls.push_back("base:both"); return 0; }
    afx_msg void OnStart() { g_calls.push_back("frame:start"); }
    afx_msg void OnUpdateStart(CCmdUI* pCmdUI) { pCmdUI->Enable(!m_bStarted); }
    afx_msg void OnUpdateSuspend(CCmdUI* pCmdUI) { pCmdUI->Enable(m_bStarted); }
    // Empty on purpose: the map entry alone makes the command count as handled, which keeps its
    // menu item from being greyed.
    afx_msg void OnExit() {}
    DECLARE_MESSAGE_MAP()
};

BEGIN_MESSAGE_MAP(CBaseFrame, CFrameWnd)
    ON_WM_CREATE()
    ON_MESSAGE(WM_BASE_ONLY, OnBaseOnly)
    ON_MESSAGE(WM_BOTH, OnBothBase)
    ON_COMMAND(ID_BRIDGE_START, OnStart)
    ON_UPDATE_COMMAND_UI(ID_BRIDGE_START, OnUpdateStart)
    ON_UPDATE_COMMAND_UI(ID_BRIDGE_SUSPEND, OnUpdateSuspend)
    ON_COMMAND(ID_APP_EXIT, OnExit)
END_MESSAGE_MAP()

// Registered messages: two of the frame's, and one whose registration "failed" (0).
const UINT g_RegisteredFirst = RegisterWindowMessageA("VT framework test: first");
const UINT g_RegisteredSecond = RegisterWindowMessageA("VT framework test: second");
const UINT g_RegisteredNone = 0;

class CDerivedFrame : public CBaseFrame {
public:
    // The log entry is how the closing test learns that the object itself was deleted, not just
    // its window.
    ~CDerivedFrame() override { g_calls.push_back("frame:deleted"); }

protected:
    afx_msg LRESULT OnDerivedOnly(WPARAM, LPARAM) { g_calls.push_back("derived:only"); return 7; }
    afx_msg LRESULT OnBothDerived(WPARAM, LPARAM) { g_calls.push_back("derived:both"); return 0; }
    // Uses only wParam (21 gives 42), while OnSecond returns only lParam (5 gives 5), so mixed-up
    // parameters or entries would show in the results.
    afx_msg LRESULT OnFirst(WPARAM w, LPARAM) { g_calls.push_back("registered:first"); return LRESULT(w) * 2; }
    afx_msg LRESULT OnSecond(WPARAM, LPARAM l) { g_calls.push_back("registered:second"); return l; }
    // Must not run. Its entry holds id 0, which is also the value of WM_NULL, so the test sends
    // WM_NULL and expects the default 0 instead of this 1.
    afx_msg LRESULT OnNone(WPARAM, LPARAM) { g_calls.push_back("registered:none"); return 1; }
    afx_msg void OnSettingChange(UINT, LPCSTR section)
    {
        // The section may be null in a settings-change message, and appending a null pointer to a
        // std::string is undefined.
        g_calls.push_back(std::string("setting:") + (section ? section : "(null)"));
    }
    DECLARE_MESSAGE_MAP()
};

BEGIN_MESSAGE_MAP(CDerivedFrame, CBaseFrame)
    ON_MESSAGE(WM_DERIVED_ONLY, OnDerivedOnly)
    ON_MESSAGE(WM_BOTH, OnBothDerived)
    ON_REGISTERED_MESSAGE(g_RegisteredNone, OnNone)
    ON_REGISTERED_MESSAGE(g_RegisteredFirst, OnFirst)
    ON_REGISTERED_MESSAGE(g_RegisteredSecond, OnSecond)
    ON_WM_SETTINGCHANGE()
END_MESSAGE_MAP()

void Pump()
{
    MSG msg;
    while (PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE)) {
        // A quit message left by one test is dropped here; left in the queue, it would end the
        // message loop of a later test's dialog.
        if (msg.message == WM_QUIT)
            continue;
        TranslateMessage(&msg);
        DispatchMessageA(&msg);
    }
}

class Framework : public ::testing::Test {
protected:
    void SetUp() override { g_calls.clear(); }
    void TearDown() override
    {
        // Goes by the saved handle, because the frame object is deleted together with its window
        // and m_pFrame may dangle by now. The window goes first, then the main-window pointer, and
        // the pump last clears whatever the destruction posted.
        if (m_pFrame && IsWindow(m_hFrame))
            DestroyWindow(m_hFrame);
        theApp.m_pMainWnd = nullptr;
        Pump();
    }

    CDerivedFrame* CreateFrame()
    {
        // Has no matching delete in the fixture: the object goes when its window is destroyed, so
        // a test must not delete it or use it after closing the window.
        m_pFrame = new CDerivedFrame;
        if (!m_pFrame->Create(nullptr, "framework test frame"))
            return nullptr;
        // Copied out so that the handle can still be tested with IsWindow once the object is gone.
        m_hFrame = m_pFrame->m_hWnd;
        return m_pFrame;
    }

    CDerivedFrame* m_pFrame = nullptr;
    HWND m_hFrame = nullptr;
};

TEST_F(Framework, MessageMapsChainToTheBaseClassAndDerivedEntriesWin)
{
    ASSERT_TRUE(CreateFrame());
    // WM_CREATE reached the object while the window was being created.
    ASSERT_FALSE(g_calls.empty());
    EXPECT_EQ("base:create bound", g_calls[0]);
    g_calls.clear();

    EXPECT_EQ(42, SendMessageA(m_hFrame, WM_BASE_ONLY, 41, 0));
    EXPECT_EQ(7, SendMessageA(m_hFrame, WM_DERIVED_ONLY, 0, 0));
    // Only "derived:both" may follow in the log: the search starts at the derived map and stops at
    // the first match, so the base handler is not called as well.
    SendMessageA(m_hFrame, WM_BOTH, 0, 0);
    EXPECT_EQ((std::vector<std::string>{"base:only", "derived:only", "derived:both"}), g_calls);

    // Unmapped messages get the window's default handling.
    SetWindowTextA(m_hFrame, "renamed");
    EXPECT_EQ("renamed", m_pFrame->GetWindowText());
    EXPECT_EQ(m_pFrame, CWnd::FromHandlePermanent(m_hFrame));
    // Neither test frame declares runtime class information of its own, so the nearest class that
    // does, CFrameWnd, is the one reported.
    EXPECT_STREQ("CFrameWnd", m_pFrame->GetRuntimeClass()->m_lpszClassName);
    EXPECT_TRUE(m_pFrame->IsKindOf(RUNTIME_CLASS(CWnd)));
}

// A registered message's id is known only at run time: its entry finds it by the id its
// variable holds, an unregistered one (0) matches nothing, not even WM_NULL, and the
// settings-change handler runs with the section's name before the default handling.
TEST_F(Framework, RegisteredMessagesAndSettingChangesReachTheirHandlers)
{
    ASSERT_TRUE(CreateFrame());
    ASSERT_NE(0u, g_RegisteredFirst);
    ASSERT_NE(g_RegisteredFirst, g_RegisteredSecond);
    g_calls.clear();
    EXPECT_EQ(42, SendMessageA(m_hFrame, g_RegisteredFirst, 21, 0));
    EXPECT_EQ(5, SendMessageA(m_hFrame, g_RegisteredSecond, 0, 5));
    EXPECT_EQ(0, SendMessageA(m_hFrame, WM_NULL, 0, 0));
    // A valid registered id that no entry holds: it must fall through to the default handling and
    // return 0.
    EXPECT_EQ(0, SendMessageA(m_hFrame, RegisterWindowMessageA("VT framework test: nobody's"), 0, 0));
    SendMessageA(m_hFrame, WM_SETTINGCHANGE, 0, LPARAM("Policy"));
    EXPECT_EQ((std::vector<std::string>{"registered:first", "registered:second", "setting:Policy"}),
              g_calls);
}

TEST_F(Framework, CommandsTheFrameLacksGoOnToTheApplication)
{
    ASSERT_TRUE(CreateFrame());
    g_calls.clear();
    // A zero high word in wParam and a zero lParam make this look like a menu choice. The frame
    // has no entry for About, so the application gets it; Start is mapped in both, and the frame's
    // handler keeps it from the application.
    SendMessageA(m_hFrame, WM_COMMAND, ID_APP_ABOUT, 0);
    SendMessageA(m_hFrame, WM_COMMAND, ID_BRIDGE_START, 0);
    SendMessageA(m_hFrame, WM_COMMAND, ID_BRIDGE_CONFIGURE, 0);  // nobody's: ignored
    EXPECT_EQ((std::vector<std::string>{"app:about", "frame:start"}), g_calls);
}

TEST_F(Framework, PopupItemsFollowTheirUpdateHandlersWhenTheMenuOpens)
{
    ASSERT_TRUE(CreateFrame());
    CMenu menu;
    ASSERT_TRUE(menu.LoadMenu(IDR_TRAY));
    CMenu* popup = menu.GetSubMenu(0);
    ASSERT_NE(nullptr, popup);
    auto grey = [&](UINT id) { return (popup->GetMenuState(id, MF_BYCOMMAND) & MF_GRAYED) != 0; };

    struct Case {
        // The second round reverses the first, so the handlers must be seen to enable a greyed
        // item again, not merely to grey one.
        BOOL started;
        bool startGrey, suspendGrey;
    } cases[] = {{FALSE, false, true}, {TRUE, true, false}};
    for (const Case& c : cases) {
        m_pFrame->m_bStarted = c.started;
        // Sent by hand, so no menu has to open on the screen. The low word of lParam is the
        // popup's position, and FALSE in the high word says it is not the window menu.
        SendMessageA(m_hFrame, WM_INITMENUPOPUP, WPARAM(popup->m_hMenu), MAKELPARAM(0, FALSE));
        EXPECT_EQ(c.startGrey, grey(ID_BRIDGE_START)) << c.started;
        EXPECT_EQ(c.suspendGrey, grey(ID_BRIDGE_SUSPEND)) << c.started;
        EXPECT_FALSE(grey(ID_APP_ABOUT));        // handled by the application
        EXPECT_FALSE(grey(ID_APP_EXIT));         // handled by the frame
        EXPECT_TRUE(grey(ID_BRIDGE_CONFIGURE));  // no handler anywhere
        EXPECT_TRUE(grey(ID_HELP));
    }
}

TEST_F(Framework, ClosingTheMainFrameDestroysItDeletesTheObjectAndEndsTheLoop)
{
    ASSERT_TRUE(CreateFrame());
    // Makes this frame the main window, which is what ties its destruction to the end of the
    // message loop checked below.
    theApp.m_pMainWnd = m_pFrame;
    EXPECT_EQ(m_pFrame, AfxGetMainWnd());
    g_calls.clear();
    SendMessageA(m_hFrame, WM_CLOSE, 0, 0);
    EXPECT_FALSE(IsWindow(m_hFrame));
    EXPECT_EQ(std::vector<std::string>{"frame:deleted"}, g_calls);
    EXPECT_EQ(nullptr, theApp.m_pMainWnd);
    MSG msg;
    // Looks for WM_QUIT alone and removes it, so the check also leaves none behind for the next
    // test.
    EXPECT_TRUE(PeekMessageA(&msg, nullptr, WM_QUIT, WM_QUIT, PM_REMOVE));
    // The object was deleted during WM_CLOSE, so the fixture must not keep the pointer.
    m_pFrame = nullptr;
}

// A link-like static: colours itself when its parent is asked, and hears its clicks.
class CReflectStatic : public CStatic {
public:
    int m_nClicks = 0;
    // Starts at a value that is no CTLCOLOR_ code, so CTLCOLOR_STATIC can only be found here if
    // the handler ran.
    UINT m_nCtlColor = 99;
    // A stock brush needs no deleting, and it is easy to tell from the brush that default handling
    // returns.
    HBRUSH m_hBrush = static_cast<HBRUSH>(GetStockObject(NULL_BRUSH));

protected:
    // Both effects reach whoever asked the parent: the text colour is set on the caller's own
    // device context, and the brush becomes the result of the parent's WM_CTLCOLORSTATIC.
    afx_msg HBRUSH CtlColor(CDC* pDC, UINT nCtlColor)
    {
        m_nCtlColor = nCtlColor;
        pDC->SetTextColor(RGB(0, 0, 255));
        return m_hBrush;
    }
    afx_msg void OnClicked() { ++m_nClicks; }
    DECLARE_MESSAGE_MAP()
};

BEGIN_MESSAGE_MAP(CReflectStatic, CStatic)
    ON_WM_CTLCOLOR_REFLECT()
    ON_CONTROL_REFLECT(STN_CLICKED, OnClicked)
END_MESSAGE_MAP()

class CTestDlg : public CDialog {
public:
    CTestDlg() : CDialog(IDD_FW_TEST) {}

    int m_bCheck = 0;
    std::string m_strText;
    CStatic m_Plain;
    CReflectStatic m_Link;
    int m_nParentLinkCommands = 0;
    // Runs inside DoModal, which does not return until the dialog ends. It is therefore the tests'
    // way to act on the live controls, and it has to arrange for the dialog to close.
    std::function<void(CTestDlg&)> m_onInit;

    void DoDataExchange(CDataExchange* pDX) override
    {
        // The same function serves both directions: members to controls when the dialog opens,
        // controls to members on OK.
        DDX_Control(pDX, IDC_FW_PLAIN, m_Plain);
        DDX_Check(pDX, IDC_FW_CHECK, m_bCheck);
        DDX_Text(pDX, IDC_FW_TEXT, m_strText);
    }
    BOOL OnInitDialog() override
    {
        // Has to come before the hook, since it fills the controls from the members and the hook
        // checks and then changes them.
        CDialog::OnInitDialog();
        m_Link.SubclassDlgItem(IDC_FW_LINK, this);
        if (m_onInit)
            m_onInit(*this);
        return TRUE;
    }

protected:
    // STN_CLICKED is 0, the same notification code as a menu command, so an unreflected click
    // would match this entry. The count staying 0 shows that the control took the click itself.
    afx_msg void OnLinkCommand() { ++m_nParentLinkCommands; }
    DECLARE_MESSAGE_MAP()
};

BEGIN_MESSAGE_MAP(CTestDlg, CDialog)
    ON_COMMAND(IDC_FW_LINK, OnLinkCommand)
END_MESSAGE_MAP()

std::string ItemText(HWND hDlg, int id)
{
    char text[256] = "";
    GetDlgItemTextA(hDlg, id, text, sizeof text);
    return text;
}

TEST_F(Framework, DataExchangeFillsTheControlsAndOkReadsThemBack)
{
    CTestDlg dlg;
    dlg.m_bCheck = 1;
    dlg.m_strText = "from the member";
    bool shown = false;
    dlg.m_onInit = [&](CTestDlg& d) {
        // Read before the controls are changed below; after DoModal there is nothing left to read.
        shown = IsDlgButtonChecked(d.m_hWnd, IDC_FW_CHECK) == BST_CHECKED &&
                ItemText(d.m_hWnd, IDC_FW_TEXT) == "from the member";
        CheckDlgButton(d.m_hWnd, IDC_FW_CHECK, BST_UNCHECKED);
        SetDlgItemTextA(d.m_hWnd, IDC_FW_TEXT, "from the control");
        // Posted, not sent, so that initialisation finishes first and OK is handled by the modal
        // loop.
        d.PostMessage(WM_COMMAND, IDOK, 0);
    };
    EXPECT_EQ(IDOK, dlg.DoModal());
    EXPECT_TRUE(shown);
    EXPECT_EQ(0, dlg.m_bCheck);
    EXPECT_EQ("from the control", dlg.m_strText);
    EXPECT_EQ(nullptr, dlg.m_hWnd);
    EXPECT_EQ(nullptr, dlg.m_Plain.m_hWnd);  // bound controls are let go with the dialog
}

TEST_F(Framework, CancelAndTheEscapeKeyLeaveTheMembersAlone)
{
    for (bool escape : {false, true}) {
        CTestDlg dlg;
        dlg.m_bCheck = 1;
        dlg.m_onInit = [&](CTestDlg& d) {
            // Makes control and member differ: had Cancel copied the controls back, m_bCheck would
            // be 0 instead of 1.
            CheckDlgButton(d.m_hWnd, IDC_FW_CHECK, BST_UNCHECKED);
            // The key goes to the check box, as it would with the focus there, so the dialog's key
            // handling has to turn it into Cancel.
            if (escape)
                PostMessageA(GetDlgItem(d.m_hWnd, IDC_FW_CHECK), WM_KEYDOWN, VK_ESCAPE, 0);
            else
                d.PostMessage(WM_COMMAND, IDCANCEL, 0);
        };
        EXPECT_EQ(IDCANCEL, dlg.DoModal()) << escape;
        EXPECT_EQ(1, dlg.m_bCheck) << escape;
    }
}

TEST_F(Framework, ColourRequestsAndClicksOfAStaticGoBackToItsOwnObject)
{
    CTestDlg dlg;
    LRESULT linkBrush = 0, plainBrush = 0;
    COLORREF linkColour = 0;
    dlg.m_onInit = [&](CTestDlg& d) {
        HDC hdc = GetDC(d.m_hWnd);
        // Starts from black, so the blue read back after the request can only have come from the
        // reflected handler.
        SetTextColor(hdc, RGB(0, 0, 0));
        linkBrush = d.SendMessage(WM_CTLCOLORSTATIC, WPARAM(hdc), LPARAM(d.m_Link.m_hWnd));
        // Must be read before the plain static is asked, because that request uses the same device
        // context and may set its colours.
        linkColour = GetTextColor(hdc);
        plainBrush = d.SendMessage(WM_CTLCOLORSTATIC, WPARAM(hdc), LPARAM(d.m_Plain.m_hWnd));
        ReleaseDC(d.m_hWnd, hdc);
        // A real click: the static (SS_NOTIFY) tells its parent, which reflects it.
        d.m_Link.SendMessage(WM_LBUTTONDOWN, MK_LBUTTON, MAKELPARAM(2, 2));
        // The button has to go down and up inside the control to make a click. Both messages are
        // sent, so the click is counted before the posted Cancel is handled.
        d.m_Link.SendMessage(WM_LBUTTONUP, 0, MAKELPARAM(2, 2));
        d.PostMessage(WM_COMMAND, IDCANCEL, 0);
    };
    dlg.DoModal();
    EXPECT_EQ(LRESULT(dlg.m_Link.m_hBrush), linkBrush);
    EXPECT_EQ(UINT(CTLCOLOR_STATIC), dlg.m_Link.m_nCtlColor);
    EXPECT_EQ(RGB(0, 0, 255), linkColour);
    EXPECT_NE(LRESULT(dlg.m_Link.m_hBrush), plainBrush);  // no handler: the default colours
    EXPECT_EQ(1, dlg.m_Link.m_nClicks);
    EXPECT_EQ(0, dlg.m_nParentLinkCommands);  // handled by the control, not the dialog
}

TEST_F(Framework, AMissingDialogTemplateFailsWithMinusOne)
{
    // Relies on no dialog template having the id 4242; the modeless test below does too.
    CDialog dlg(4242u);
    EXPECT_EQ(-1, dlg.DoModal());
}

// A modeless dialog that notes how it was answered and goes.
class CModelessDlg : public CDialog {
public:
    CModelessDlg() : CDialog(IDD_FW_TEST) {}
    int m_nAnswer = 0;
    bool m_bInitialised = false;

protected:
    BOOL OnInitDialog() override
    {
        m_bInitialised = true;
        return FALSE;
    }
    void OnOK() override { Answer(IDOK); }
    void OnCancel() override { Answer(IDCANCEL); }
    // A modeless dialog ends by destroying its window, not through EndDialog. That clears m_hWnd,
    // which is the condition the test's loop waits on. The answer is stored first and outlives the
    // window because the object is on the test's stack.
    void Answer(int answer)
    {
        m_nAnswer = answer;
        DestroyWindow();
    }
};

// A modeless dialog made by Create gets its keys from the thread's own loop, through its
// PreTranslateMessage: Escape is Cancel, Enter its default button. A missing template
// makes none.
TEST_F(Framework, AModelessDialogGetsItsKeysFromTheThreadsLoop)
{
    for (const WORD key : {WORD(VK_ESCAPE), WORD(VK_RETURN)}) {
        SCOPED_TRACE(key);
        CModelessDlg dlg;
        ASSERT_TRUE(dlg.Create());
        EXPECT_TRUE(dlg.m_bInitialised);
        PostMessageA(dlg.GetDlgItem(IDC_FW_CHECK), WM_KEYDOWN, key, 0);
        const DWORD start = GetTickCount();
        MSG msg;
        // The unsigned subtraction stays right when the tick count wraps: from 0xFFFFFF00 to 0x100
        // gives 0x200, or 512 ms. Peeking with a short sleep keeps the five-second limit working,
        // where GetMessage would block on an empty queue.
        while (dlg.m_hWnd && GetTickCount() - start < 5000) {
            if (!PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE)) {
                Sleep(5);
                continue;
            }
            // TRUE means the message has been used up as a dialog key; dispatching it as well
            // would handle it twice.
            if (!AfxGetApp()->PreTranslateMessage(&msg)) {
                TranslateMessage(&msg);
                DispatchMessageA(&msg);
            }
        }
        EXPECT_EQ(dlg.m_nAnswer, key == VK_ESCAPE ? IDCANCEL : IDOK);
        EXPECT_EQ(dlg.m_hWnd, nullptr);
    }
    CDialog missing(4242u);
    EXPECT_FALSE(missing.Create());
}

// A user-interface thread that owns a window and records what passes its loop.
std::atomic<int> g_threadDeleted{0};
// Atomic, like the deletion count, because the new thread writes it and the test thread reads it.
std::atomic<int> g_preTranslated{0};
HANDLE g_threadReady = nullptr;
// This and g_threadSawItself are plain variables: the thread writes them before it sets
// g_threadReady, and the test reads them only after waiting for that event.
HWND g_threadWindow = nullptr;
bool g_threadSawItself = false;
constexpr UINT WM_THREAD_PING = WM_APP + 20;

class CTestThread : public CWinThread {
    // AfxBeginThread is given only the runtime class and makes the object from it, so the class
    // must be creatable dynamically.
    DECLARE_DYNCREATE(CTestThread)
public:
    ~CTestThread() override { ++g_threadDeleted; }
    BOOL InitInstance() override
    {
        CFrameWnd* pFrame = new CFrameWnd;
        // On this path g_threadReady is never set, and the test fails when its five-second wait
        // runs out.
        if (!pFrame->Create(nullptr, "ui thread window"))
            return FALSE;
        m_pMainWnd = pFrame;
        g_threadWindow = pFrame->m_hWnd;
        // Both lookups depend on the calling thread, so they are made here, on the new thread, and
        // only the result is passed on.
        g_threadSawItself = AfxGetThread() == this && AfxGetMainWnd() == pFrame;
        SetEvent(g_threadReady);
        return TRUE;
    }
    BOOL PreTranslateMessage(MSG* pMsg) override
    {
        // Counts the ping and returns TRUE, which keeps it from being dispatched to the window.
        if (pMsg->message == WM_THREAD_PING) {
            ++g_preTranslated;
            return TRUE;
        }
        return CWinThread::PreTranslateMessage(pMsg);
    }
};

IMPLEMENT_DYNCREATE(CTestThread, CWinThread)

TEST_F(Framework, AUserInterfaceThreadEndsWithItsWindowAndDeletesItself)
{
    // Created before the thread starts, because InitInstance sets it.
    g_threadReady = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    CWinThread* pThread = AfxBeginThread(RUNTIME_CLASS(CTestThread), THREAD_PRIORITY_NORMAL, 0, 0);
    ASSERT_NE(nullptr, pThread);
    EXPECT_STREQ("CTestThread", pThread->GetRuntimeClass()->m_lpszClassName);
    HANDLE hThread = nullptr;
    // The thread object deletes itself when the thread ends, so the test waits on a handle of its
    // own, and pThread must not be used once the window has been told to close. SYNCHRONIZE is all
    // that waiting needs.
    DuplicateHandle(GetCurrentProcess(), pThread->m_hThread, GetCurrentProcess(), &hThread, SYNCHRONIZE,
                    FALSE, 0);
    ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(g_threadReady, 5000));
    EXPECT_TRUE(g_threadSawItself);
    EXPECT_EQ(&theApp.m_pMainWnd, &AfxGetApp()->m_pMainWnd);
    // Asked from the test's thread about a window made by the other one, so the lookup has to work
    // across threads.
    EXPECT_NE(static_cast<CWnd*>(nullptr), CWnd::FromHandlePermanent(g_threadWindow));

    PostMessageA(g_threadWindow, WM_THREAD_PING, 0, 0);
    // Messages posted by one thread to another's window keep their order, so the ping passes the
    // loop before the close ends it.
    PostMessageA(g_threadWindow, WM_CLOSE, 0, 0);
    ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(hThread, 5000));
    CloseHandle(hThread);
    EXPECT_EQ(1, g_preTranslated.load());
    EXPECT_EQ(1, g_threadDeleted.load());
    EXPECT_FALSE(IsWindow(g_threadWindow));
    EXPECT_EQ(nullptr, AfxBeginThread(RUNTIME_CLASS(CFrameWnd)));  // not a thread class
}

TEST_F(Framework, ResourcesComeFromTheCurrentResourceHandle)
{
    EXPECT_EQ("Vantrel-Bridge", AfxLoadString(AFX_IDS_APP_TITLE));
    HINSTANCE saved = AfxGetResourceHandle();
    // A module without these resources: the string then loads as empty and the menu not at all,
    // which shows that both go through the current handle.
    AfxSetResourceHandle(GetModuleHandleA("kernel32.dll"));
    EXPECT_EQ("", AfxLoadString(AFX_IDS_APP_TITLE));
    CMenu menu;
    EXPECT_FALSE(menu.LoadMenu(IDR_TRAY));
    // The handle is shared state that later tests load from. The checks before this line are
    // EXPECTs, which do not leave the function on failure, so it is put back either way.
    AfxSetResourceHandle(saved);
    EXPECT_TRUE(menu.LoadMenu(IDR_TRAY));
}

DWORD WINAPI AnswerMessageBox(LPVOID p)
{
    // Up to 100 tries 50 ms apart, about five seconds, which fits within the six seconds the test
    // waits for this thread.
    for (int i = 0; i < 100; ++i) {
        // #32770 is the window class Windows gives dialogs and message boxes, so only such a
        // window with exactly this caption matches.
        HWND box = FindWindowA("#32770", "Vantrel-Bridge");
        if (box) {
            *static_cast<std::atomic<bool>*>(p) = true;
            PostMessageA(box, WM_COMMAND, IDOK, 0);
            return 0;
        }
        Sleep(50);
    }
    return 0;
}

TEST_F(Framework, MessageBoxesAreCaptionedWithTheApplicationTitle)
{
    // Someone to answer the box: find it by its caption and press OK.
    std::atomic<bool> found{false};
    // Must be running before the box opens, because AfxMessageBox blocks the test's thread until
    // someone answers. The helper writes to a variable on this stack, hence the wait for it before
    // the test returns.
    HANDLE helper = CreateThread(nullptr, 0, &AnswerMessageBox, &found, 0, nullptr);
    EXPECT_EQ(IDOK, AfxMessageBox("Cannot load FrenchCanada.dll resource library"));
    WaitForSingleObject(helper, 6000);
    CloseHandle(helper);
    EXPECT_TRUE(found.load());
}

}  // namespace
