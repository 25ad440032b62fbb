// CTrayIcon against the real Shell_NotifyIcon of Wine's notification area. A test
// subclass watches the record at each shell call (and can make the shell refuse one),
// and watches the menu step; the frames, menus and timings are those of the real code.
#include "framework/Afx.h"
#include "res/resource.h"
#include "shell/TrayIcon.h"

#include "TestDesktop.h"

#include <gtest/gtest.h>

#include <stdio.h>

#include <algorithm>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace {

class CTestApp : public CWinApp {
protected:
    afx_msg void OnAppAbout() {}
    DECLARE_MESSAGE_MAP()
};
BEGIN_MESSAGE_MAP(CTestApp, CWinApp)
    ON_COMMAND(ID_APP_ABOUT, OnAppAbout)
END_MESSAGE_MAP()
CTestApp theApp;

DWORD Now()
{
    static LARGE_INTEGER freq, start;
    if (!freq.QuadPart) {
        QueryPerformanceFrequency(&freq);
        QueryPerformanceCounter(&start);
    }
    LARGE_INTEGER t;
    QueryPerformanceCounter(&t);
    return DWORD((t.QuadPart - start.QuadPart) * 1000 / freq.QuadPart);
}

// The state whose (shared) icon handle this is, 0 for another icon.
UINT StateOf(HICON hIcon)
{
    for (UINT id : {100u, 101u, 103u, 105u, 106u, 107u})
        if (hIcon == LoadImageA(GetModuleHandleA(nullptr), MAKEINTRESOURCEA(id), IMAGE_ICON, 16, 16,
                                LR_SHARED | LR_VGACOLOR))
            return id;
    return 0;
}

struct ShellCall {
    DWORD op;
    UINT state;
    UINT flags;
    std::string tip;
    DWORD cbSize;
    BOOL result;
    DWORD begin;  // when the shell call began
    DWORD at;     // when it returned
};

struct MenuCall {
    POINT at;
    DWORD when;
    std::map<UINT, UINT> itemStates;  // MF_ flags by command id, as the menu opened
    std::vector<std::string> texts;
    UINT defaultItem;
    HWND foreground;  // the foreground window as the menu opened
};

class CTestTray : public CTrayIcon {
public:
    static constexpr DWORD kNone = DWORD(-1);  // NIM_ADD is 0
    CTestTray() : CTrayIcon(IDR_TRAY) {}

    std::mutex m_mutex;
    std::vector<ShellCall> m_calls;
    std::vector<MenuCall> m_menus;
    DWORD m_refuse = kNone;    // make the shell refuse this operation once
    bool m_realMenu = false;   // open the real popup (dismissed by a helper thread)
    // Run once inside the next shell call made on m_insideThread, the record lock held, as
    // the main window handles a message sent to it while the shell has not answered yet.
    std::function<void()> m_inside;
    DWORD m_insideThread = 0;
    // Run once while the next menu is open, as its loop hands on what comes meanwhile.
    std::function<void()> m_duringMenu;
    RECT m_menuRect = {};

    std::vector<ShellCall> Calls()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_calls;
    }
    void Clear()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_calls.clear();
    }

protected:
    BOOL NotifyShell(DWORD op) override
    {
        if (m_inside && GetCurrentThreadId() == m_insideThread) {
            std::function<void()> inside;
            inside.swap(m_inside);
            inside();
        }
        const DWORD begin = Now();
        BOOL result;
        if (m_refuse == op) {
            m_refuse = kNone;
            result = FALSE;
        } else {
            result = CTrayIcon::NotifyShell(op);
        }
        std::lock_guard<std::mutex> lock(m_mutex);
        m_calls.push_back({op, StateOf(m_iconData.hIcon), m_iconData.uFlags, m_iconData.szTip,
                           m_iconData.cbSize, result, begin, Now()});
        return result;
    }

    BOOL TrackMenu(CMenu* pPopup, int x, int y) override
    {
        MenuCall call{{x, y}, Now(), {}, {}, pPopup->GetDefaultItem(0, TRUE), GetForegroundWindow()};
        BOOL ok = TRUE;
        if (m_duringMenu) {
            std::function<void()> during;
            during.swap(m_duringMenu);
            during();
        }
        if (m_realMenu) {
            HANDLE helper = CreateThread(nullptr, 0, &DismissMenu, &m_menuRect, 0, nullptr);
            ok = CTrayIcon::TrackMenu(pPopup, x, y);
            WaitForSingleObject(helper, 5000);
            CloseHandle(helper);
        }
        for (UINT i = 0; i < pPopup->GetMenuItemCount(); ++i) {
            const UINT id = pPopup->GetMenuItemID(int(i));
            call.texts.push_back(id ? pPopup->GetMenuString(i, MF_BYPOSITION) : "-");
            if (id)
                call.itemStates[id] = pPopup->GetMenuState(id, MF_BYCOMMAND);
        }
        m_menus.push_back(call);
        return ok;
    }

    // Waits for the open popup, notes where it is and closes it with Escape.
    static DWORD WINAPI DismissMenu(LPVOID p)
    {
        for (int i = 0; i < 200; ++i) {
            HWND menu = FindWindowA("#32768", nullptr);
            if (menu && IsWindowVisible(menu)) {
                GetWindowRect(menu, static_cast<RECT*>(p));
                PostMessageA(menu, WM_KEYDOWN, VK_ESCAPE, 0);
                return 0;
            }
            Sleep(20);
        }
        return 0;
    }
};

// The tray icon's owner, as the main frame is: callbacks and the menu's commands.
class CHostFrame : public CFrameWnd {
public:
    CTestTray* m_pTray = nullptr;
    BOOL m_bStarted = FALSE;
    std::vector<UINT> m_commands;

protected:
    afx_msg LRESULT OnTrayNotify(WPARAM w, LPARAM l) { return m_pTray->HandleNotify(w, l); }
    afx_msg void OnStart() { m_commands.push_back(ID_BRIDGE_START); }
    afx_msg void OnSuspend() { m_commands.push_back(ID_BRIDGE_SUSPEND); }
    afx_msg void OnOther() {}
    afx_msg void OnUpdateStart(CCmdUI* pCmdUI) { pCmdUI->Enable(!m_bStarted); }
    afx_msg void OnUpdateSuspend(CCmdUI* pCmdUI) { pCmdUI->Enable(m_bStarted); }
    DECLARE_MESSAGE_MAP()
};

BEGIN_MESSAGE_MAP(CHostFrame, CFrameWnd)
    ON_MESSAGE(WM_TRAY_NOTIFY, OnTrayNotify)
    ON_COMMAND(ID_BRIDGE_START, OnStart)
    ON_COMMAND(ID_BRIDGE_SUSPEND, OnSuspend)
    ON_COMMAND(ID_BRIDGE_CONFIGURE, OnOther)
    ON_COMMAND(ID_HELP, OnOther)
    ON_COMMAND(ID_APP_EXIT, OnOther)
    ON_UPDATE_COMMAND_UI(ID_BRIDGE_START, OnUpdateStart)
    ON_UPDATE_COMMAND_UI(ID_BRIDGE_SUSPEND, OnUpdateSuspend)
END_MESSAGE_MAP()

// Handles every message already queued.
void Pump()
{
    MSG msg;
    while (PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE)) {
        TranslateMessage(&msg);
        DispatchMessageA(&msg);
    }
}

// Handles what comes until done() holds; false when it did not within timeoutMs.
bool PumpUntil(const std::function<bool()>& done, DWORD timeoutMs)
{
    const DWORD start = GetTickCount();
    for (;;) {
        Pump();
        if (done())
            return true;
        if (GetTickCount() - start >= timeoutMs)
            return false;
        MsgWaitForMultipleObjects(0, nullptr, FALSE, 10, QS_ALLINPUT);
    }
}

// Wine starts its notification area with the process's first window, a moment later:
// wait until it takes a probe icon of our own, and take that away again.
bool WaitForNotificationArea(HWND hWnd)
{
    NOTIFYICONDATAA probe = {};
    probe.cbSize = NOTIFYICONDATAA_V1_SIZE;
    probe.hWnd = hWnd;
    probe.uID = 999;
    probe.uFlags = NIF_ICON;
    probe.hIcon = LoadIconA(nullptr, IDI_APPLICATION);
    for (int i = 0; i < 500; ++i) {
        if (Shell_NotifyIconA(NIM_ADD, &probe))
            return Shell_NotifyIconA(NIM_DELETE, &probe);
        Pump();
        Sleep(10);
    }
    return false;
}

class Tray : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(vttest::EnsureDesktop()) << "the desktop's notification area did not come up";
        m_pHost = new CHostFrame;
        ASSERT_TRUE(m_pHost->Create(nullptr, "tray test host"));
        m_hHost = m_pHost->m_hWnd;
        m_pHost->m_pTray = &m_tray;
        m_tray.SetOwnerWindow(m_pHost, WM_TRAY_NOTIFY);
        m_tray.m_bDefaultItem = FALSE;  // as the main frame sets it
        ASSERT_TRUE(WaitForNotificationArea(m_hHost));
    }
    void TearDown() override
    {
        if (IsWindow(m_hHost))
            DestroyWindow(m_hHost);
    }

    CTestTray m_tray;
    CHostFrame* m_pHost = nullptr;
    HWND m_hHost = nullptr;
};

const UINT kAllFlags = NIF_ICON | NIF_TIP | NIF_MESSAGE;

// The Windows XP record: it carries the balloon and a tooltip of 128 characters, which
// puts the product's name in front of each state's text.
TEST_F(Tray, StatesAreAddedModifiedAndDeletedWithTheWindowsXPRecord)
{
    EXPECT_EQ(sizeof(void*) == 8 ? 104u : 88u, DWORD(NOTIFYICONDATAA_V1_SIZE));
    EXPECT_EQ(128u, sizeof m_tray.m_iconData.szTip);
    EXPECT_STREQ("", m_tray.m_iconData.szTip);  // there is no string 3

    EXPECT_TRUE(m_tray.ShowState(IDR_STATE_SUSPENDED));
    EXPECT_TRUE(m_tray.ShowState(IDR_STATE_WAITING));
    EXPECT_TRUE(m_tray.ShowState(IDR_STATE_CONNECTED));
    EXPECT_TRUE(m_tray.ShowState(0));
    EXPECT_TRUE(m_tray.ShowState(0));  // nothing shown: no call
    auto calls = m_tray.Calls();
    ASSERT_EQ(4u, calls.size());
    const struct {
        DWORD op;
        UINT state;
        const char* tip;
    } expected[] = {
        {NIM_ADD, 103, "Vantrel-Bridge\nStatus: Suspended\nRight/Left-click the icon to see the menu."},
        {NIM_MODIFY, 101, "Vantrel-Bridge\nStatus: Waiting\nRight/Left-click the icon to see the menu."},
        {NIM_MODIFY, 100, "Vantrel-Bridge\nStatus: Connected\nRight/Left-click the icon to see the menu."},
    };
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(expected[i].op, calls[i].op) << i;
        EXPECT_EQ(expected[i].state, calls[i].state) << i;
        EXPECT_EQ(expected[i].tip, calls[i].tip) << i;
        EXPECT_EQ(kAllFlags, calls[i].flags) << i;
        EXPECT_EQ(DWORD(NOTIFYICONDATAA_V2_SIZE), calls[i].cbSize) << i;
        EXPECT_TRUE(calls[i].result) << i << " (the real shell refused)";
    }
    EXPECT_EQ(DWORD(NIM_DELETE), calls[3].op);
    EXPECT_TRUE(calls[3].result);
    EXPECT_EQ(nullptr, m_tray.m_iconData.hIcon);

    // Negotiating frames share one text; a state without an icon takes the icon away.
    m_tray.Clear();
    m_tray.ShowState(IDR_STATE_NEGOTIATING_2);
    m_tray.ShowState(IDR_TRAY);  // neither icon nor string
    calls = m_tray.Calls();
    ASSERT_EQ(2u, calls.size());
    EXPECT_EQ("Vantrel-Bridge\nStatus: Negotiating\nRight/Left-click the icon to see the menu.",
              calls[0].tip);
    EXPECT_EQ(106u, calls[0].state);
    EXPECT_EQ(DWORD(NIM_DELETE), calls[1].op);
    EXPECT_EQ(0u, calls[1].flags & NIF_TIP);  // the tooltip went empty with the missing string
}

TEST_F(Tray, AnIconWithoutTooltipOrOwnerLeavesThoseFlagsOut)
{
    CTestTray bare;  // no owner window, no tooltip string
    EXPECT_TRUE(bare.UpdateIcon(LoadIconA(nullptr, IDI_APPLICATION)));
    auto calls = bare.Calls();
    ASSERT_EQ(1u, calls.size());
    EXPECT_EQ(DWORD(NIM_ADD), calls[0].op);
    EXPECT_EQ(UINT(NIF_ICON), calls[0].flags);
}

TEST_F(Tray, ARefusedCallForgetsTheHandleSoTheNextStateIsAddedAgain)
{
    // Refused by the real shell: the icon vanished behind our back (as when Explorer
    // restarts), so modifying it fails.
    ASSERT_TRUE(m_tray.ShowState(IDR_STATE_WAITING));
    NOTIFYICONDATAA gone = m_tray.m_iconData;
    ASSERT_TRUE(Shell_NotifyIconA(NIM_DELETE, &gone));
    m_tray.Clear();
    EXPECT_FALSE(m_tray.ShowState(IDR_STATE_CONNECTED));
    EXPECT_EQ(nullptr, m_tray.m_iconData.hIcon);
    EXPECT_TRUE(m_tray.ShowState(IDR_STATE_CONNECTED));
    auto calls = m_tray.Calls();
    ASSERT_EQ(2u, calls.size());
    EXPECT_EQ(DWORD(NIM_MODIFY), calls[0].op);
    EXPECT_EQ(DWORD(NIM_ADD), calls[1].op);

    // Refused add (no notification area yet): the next state tries to add again.
    m_tray.ShowState(0);
    m_tray.Clear();
    m_tray.m_refuse = NIM_ADD;
    EXPECT_FALSE(m_tray.ShowState(IDR_STATE_SUSPENDED));
    EXPECT_TRUE(m_tray.ShowState(IDR_STATE_SUSPENDED));
    calls = m_tray.Calls();
    ASSERT_EQ(2u, calls.size());
    EXPECT_EQ(DWORD(NIM_ADD), calls[1].op);

    // RemoveIcon: a successful delete keeps the handle, a refused one forgets it.
    m_tray.RemoveIcon();
    EXPECT_NE(nullptr, m_tray.m_iconData.hIcon);
    m_tray.RemoveIcon();  // the real shell no longer has it
    EXPECT_EQ(nullptr, m_tray.m_iconData.hIcon);
}

// Frames of the animation since `from` (by state).
std::vector<ShellCall> FramesSince(CTestTray& tray, size_t from)
{
    auto calls = tray.Calls();
    return std::vector<ShellCall>(calls.begin() + long(from), calls.end());
}

// Waits until the tray has made `count` shell calls in all; false after the limit.
bool WaitCalls(CTestTray& tray, size_t count, DWORD timeoutMs = 10000)
{
    const DWORD start = Now();
    while (tray.Calls().size() < count) {
        if (Now() - start >= timeoutMs)
            return false;
        Sleep(10);
    }
    return true;
}

constexpr DWORD kPeriod = CTrayIcon::kAnimationPeriodMs;
// A wait's time-out may end a tick before its time as the counters here see it.
constexpr DWORD kTimerSlack = 20;

// The wait between one frame and the next: from the end of one shell call to the start of
// the next, so that the shell's own time, which a loaded machine stretches, is left out.
DWORD WaitBetween(const ShellCall& earlier, const ShellCall& later) { return later.begin - earlier.at; }

// A handle of our own on the animation thread, to see it end after the tray closed its own.
HANDLE AnimationThread(CTestTray& tray)
{
    HANDLE copy = nullptr;
    DuplicateHandle(GetCurrentProcess(), tray.m_hAnimThread, GetCurrentProcess(), &copy, SYNCHRONIZE,
                    FALSE, 0);
    return copy;
}

bool Ended(HANDLE thread) { return thread && WaitForSingleObject(thread, 0) == WAIT_OBJECT_0; }

TEST_F(Tray, NegotiatingStepsEveryThreeHundredMillisecondsUntilStopped)
{
    m_tray.ShowState(IDR_STATE_WAITING);
    const size_t before = m_tray.Calls().size();
    EXPECT_TRUE(m_tray.Animate(105, 107));
    EXPECT_EQ(before + 1, m_tray.Calls().size()) << "the first frame is shown at once, in the call";
    EXPECT_TRUE(m_tray.m_bAnimating);
    HANDLE thread = AnimationThread(m_tray);
    ASSERT_NE(nullptr, thread);
    ASSERT_TRUE(WaitCalls(m_tray, before + 5)) << "fewer than five frames";
    auto frames = FramesSince(m_tray, before);
    const UINT order[] = {105, 107, 106, 105, 107};
    DWORD shortest = DWORD(-1);
    for (size_t i = 0; i < 5; ++i) {
        EXPECT_EQ(order[i], frames[i].state) << i;
        EXPECT_EQ(DWORD(NIM_MODIFY), frames[i].op) << i;
        EXPECT_TRUE(frames[i].result) << i;
        if (i == 0)
            continue;
        const DWORD wait = WaitBetween(frames[i - 1], frames[i]);
        EXPECT_GE(wait + kTimerSlack, kPeriod) << "frame " << i << " came early";
        shortest = std::min(shortest, wait);
    }
    // Load makes some waits longer, never all four by a whole period: a longer period or
    // a lost step shows here.
    EXPECT_LT(shortest, 2 * kPeriod) << "no wait between frames was near the period";

    const DWORD stopAt = Now();
    EXPECT_TRUE(m_tray.StopAndShowState(IDR_STATE_CONNECTED));
    // The thread is told to end, rather than being waited for until it is given up.
    EXPECT_LT(Now() - stopAt, CTrayIcon::kAnimationStopWaitMs / 2);
    EXPECT_FALSE(m_tray.m_bAnimating);
    EXPECT_EQ(nullptr, m_tray.m_hAnimThread);
    // The thread has ended before the stop returned, so no frame can follow the state.
    EXPECT_TRUE(Ended(thread)) << "the animation thread outlived the stop";
    CloseHandle(thread);
    EXPECT_EQ(100u, m_tray.Calls().back().state);
}

TEST_F(Tray, AStateShownDuringTheAnimationLastsOneFrameAtMost)
{
    m_tray.Animate(105, 107);
    m_tray.ShowState(IDR_STATE_SUSPENDED);
    const size_t shown = m_tray.Calls().size();
    ASSERT_TRUE(WaitCalls(m_tray, shown + 1)) << "the animation did not go on";
    auto after = FramesSince(m_tray, shown);
    EXPECT_EQ(107u, after[0].state);  // the cycle went on where it was
    m_tray.StopAndShowState(IDR_STATE_SUSPENDED);
}

TEST_F(Tray, ASecondAnimateTakesOverTheRunningThread)
{
    m_tray.Animate(105, 107);
    HANDLE running = m_tray.m_hAnimThread;
    // The second Animate must come well inside a period of the running thread: a thread
    // that kept its old period would then step after less than a full one. A machine too
    // slow to place it there gets another try.
    std::vector<ShellCall> frames;
    bool placed = false;
    for (int attempt = 0; attempt < 10 && !placed; ++attempt) {
        const size_t seen = m_tray.Calls().size();
        ASSERT_TRUE(WaitCalls(m_tray, seen + 1)) << "the animation does not step";
        const DWORD stepAt = m_tray.Calls().back().at;
        Sleep(kPeriod / 2);  // not a wait for anything: it places the call mid-period
        const size_t before = m_tray.Calls().size();
        m_tray.Animate(105, 107);
        EXPECT_EQ(running, m_tray.m_hAnimThread);  // still the one thread
        ASSERT_TRUE(WaitCalls(m_tray, before + 3)) << "the new range does not step";
        frames = FramesSince(m_tray, before);
        placed = before == seen + 1 && frames[0].at - stepAt < kPeriod - 3 * kTimerSlack;
    }
    ASSERT_TRUE(placed) << "the second Animate never came inside a period";
    EXPECT_EQ(105u, frames[0].state);  // the first id at once, in the call
    EXPECT_EQ(107u, frames[1].state);
    EXPECT_GE(WaitBetween(frames[0], frames[1]) + kTimerSlack, kPeriod)
        << "the next frame came before a full period";
    EXPECT_EQ(106u, frames[2].state);
    m_tray.StopAndShowState(IDR_STATE_SUSPENDED);

    // After a stop a new animation gets a new thread.
    m_tray.Animate(105, 107);
    EXPECT_NE(nullptr, m_tray.m_hAnimThread);
    EXPECT_TRUE(m_tray.m_bAnimating);
}

// While the shell has not answered a call of the main thread, that thread handles what
// other programs send it: Explorer, restarted meanwhile, says TaskbarCreated, and the
// icon is shown again there. The outer call reached the old area before it went and is
// refused; its answer must not undo what the inner call did: the record keeps the icon
// that the shell shows (else no state shows until the next change, and the program says
// it shows none).
TEST_F(Tray, AnIconShownAgainInsideAShellCallStaysInTheRecord)
{
    ASSERT_TRUE(m_tray.ShowState(IDR_STATE_WAITING));
    m_tray.m_insideThread = GetCurrentThreadId();
    m_tray.m_inside = [&] {
        NOTIFYICONDATAA gone = m_tray.m_iconData;
        gone.uFlags = 0;
        EXPECT_TRUE(Shell_NotifyIconA(NIM_DELETE, &gone));  // the area is new and empty
        EXPECT_TRUE(m_tray.ShowAgain(IDR_STATE_SUSPENDED));
        m_tray.m_refuse = NIM_MODIFY;  // the outer call's answer
    };
    m_tray.ShowState(IDR_STATE_SUSPENDED);
    EXPECT_EQ(UINT(IDR_STATE_SUSPENDED), m_tray.ShownState()) << "the record forgot the icon";
    NOTIFYICONDATAA probe = m_tray.m_iconData;
    probe.uFlags = 0;
    EXPECT_TRUE(Shell_NotifyIconA(NIM_MODIFY, &probe)) << "the shell holds no icon";
}

// While the shell has not answered a call of the main thread, that thread handles what
// other programs send it: a Suspend there ends the animation inside the call, the record
// lock held. The animation thread, whose next frame comes to that lock meanwhile, must
// still end at once, and no frame may follow the state that the Suspend shows.
TEST_F(Tray, AnAnimationEndedInsideAShellCallEndsAtOnce)
{
    m_tray.Animate(105, 107);
    HANDLE thread = AnimationThread(m_tray);
    ASSERT_NE(nullptr, thread);
    DWORD took = 0;
    m_tray.m_insideThread = GetCurrentThreadId();
    m_tray.m_inside = [&] {
        // Not a wait for anything: the thread's next frame comes to the lock meanwhile.
        Sleep(2 * kPeriod);
        const DWORD start = Now();
        m_tray.StopAndShowState(IDR_STATE_SUSPENDED);
        took = Now() - start;
    };
    m_tray.ShowState(IDR_STATE_WAITING);
    EXPECT_LT(took, CTrayIcon::kAnimationStopWaitMs / 4) << "the animation's end waited for its thread";
    EXPECT_TRUE(Ended(thread)) << "the animation thread outlived the stop";
    CloseHandle(thread);
    EXPECT_FALSE(m_tray.m_bAnimating);
    // No frame of the animation after the Suspended state. (The outer call then passes the
    // record as the inner one left it.)
    const std::vector<ShellCall> calls = m_tray.Calls();
    auto suspended = std::find_if(calls.begin(), calls.end(),
                                  [](const ShellCall& c) { return c.state == 103u; });
    ASSERT_NE(suspended, calls.end());
    for (auto c = suspended; c != calls.end(); ++c)
        EXPECT_TRUE(c->state < 105u || c->state > 107u) << "frame " << c->state << " after the stop";
}

TEST_F(Tray, TheDestructorEndsTheAnimationAndRemovesTheIcon)
{
    NOTIFYICONDATAA record;
    HANDLE thread = nullptr;
    {
        CTestTray tray;
        tray.SetOwnerWindow(m_pHost, WM_TRAY_NOTIFY);
        tray.Animate(105, 107);
        thread = AnimationThread(tray);
        ASSERT_TRUE(WaitCalls(tray, 2)) << "the animation does not step";
        record = tray.m_iconData;
    }
    EXPECT_TRUE(Ended(thread)) << "the animation thread outlived its tray icon";
    CloseHandle(thread);
    // Gone from the shell: modifying it is refused.
    EXPECT_FALSE(Shell_NotifyIconA(NIM_MODIFY, &record));
}

TEST_F(Tray, ClicksOtherThanTheMenuButtonsAreIgnored)
{
    const struct {
        WPARAM w;
        LPARAM l;
    } ignored[] = {{IDR_TRAY, WM_MOUSEMOVE}, {IDR_TRAY, WM_LBUTTONDOWN}, {IDR_TRAY, WM_RBUTTONDOWN},
                   {IDR_TRAY, WM_RBUTTONDBLCLK}, {99, WM_RBUTTONUP}, {99, WM_LBUTTONUP}};
    for (const auto& c : ignored)
        EXPECT_EQ(0, m_tray.HandleNotify(c.w, c.l)) << c.w << " " << c.l;
    EXPECT_TRUE(m_tray.m_menus.empty());
}

TEST_F(Tray, WhileTheOwnerIsBusyAClickOnlyBringsItForward)
{
    CFrameWnd* pOther = new CFrameWnd;
    ASSERT_TRUE(pOther->Create(nullptr, "dialog stand-in", WS_OVERLAPPEDWINDOW | WS_VISIBLE));
    HWND hOther = pOther->m_hWnd;
    m_tray.m_hWndForeground = hOther;
    m_tray.m_bBusy = TRUE;
    SetForegroundWindow(m_hHost);
    EXPECT_EQ(0, m_tray.HandleNotify(IDR_TRAY, WM_RBUTTONUP));
    EXPECT_EQ(0, m_tray.HandleNotify(IDR_TRAY, WM_LBUTTONUP));
    EXPECT_TRUE(m_tray.m_menus.empty());
    EXPECT_EQ(hOther, GetForegroundWindow());
    DestroyWindow(hOther);
}

TEST_F(Tray, ARightClickOpensTheMenuAtOnceAtTheCursor)
{
    SetCursorPos(123, 234);
    EXPECT_EQ(1, m_tray.HandleNotify(IDR_TRAY, WM_RBUTTONUP));
    // At once: the menu opened inside the call, with no delayed click to wait for.
    ASSERT_EQ(1u, m_tray.m_menus.size());
    MSG delayed;
    EXPECT_FALSE(PeekMessageA(&delayed, m_hHost, WM_TRAY_NOTIFY, WM_TRAY_NOTIFY, PM_NOREMOVE));
    EXPECT_EQ(123, m_tray.m_menus[0].at.x);
    EXPECT_EQ(234, m_tray.m_menus[0].at.y);
    EXPECT_EQ(UINT(-1), m_tray.m_menus[0].defaultItem);  // m_bDefaultItem is off

    m_tray.m_bDefaultItem = TRUE;
    m_tray.HandleNotify(IDR_TRAY, WM_RBUTTONUP);
    ASSERT_EQ(2u, m_tray.m_menus.size());
    EXPECT_EQ(0u, m_tray.m_menus[1].defaultItem);
}

// A popup menu closes on a click elsewhere only while its owner is the foreground window;
// the message posted to the owner after it lets the foreground change at once. For every
// click that opens the menu.
TEST_F(Tray, TheOwnerIsInFrontWhileTheMenuIsOpenAndIsPostedToAfterIt)
{
    CFrameWnd* pOther = new CFrameWnd;
    ASSERT_TRUE(pOther->Create(nullptr, "another program", WS_OVERLAPPEDWINDOW | WS_VISIBLE));
    HWND hOther = pOther->m_hWnd;
    for (LPARAM click : {LPARAM(WM_RBUTTONUP), LPARAM(WM_LBUTTONDBLCLK)}) {
        SCOPED_TRACE(click);
        m_tray.m_menus.clear();
        m_tray.m_bDblClkSeen = FALSE;
        Pump();
        SetForegroundWindow(hOther);
        ASSERT_EQ(hOther, GetForegroundWindow());
        EXPECT_EQ(1, m_tray.HandleNotify(IDR_TRAY, click));
        ASSERT_EQ(1u, m_tray.m_menus.size());
        EXPECT_EQ(m_hHost, m_tray.m_menus[0].foreground);
        MSG after;
        EXPECT_TRUE(PeekMessageA(&after, m_hHost, WM_NULL, WM_NULL, PM_REMOVE))
            << "nothing was posted to the owner after the menu";
    }
    DestroyWindow(hOther);
}

// The wait for a double click holds nothing: the call returns at once, and the menu
// opens from a timer once the double-click time has passed.
TEST_F(Tray, ASingleLeftClickOpensTheMenuAfterTheDoubleClickTimeWhereItHappened)
{
    SetCursorPos(200, 150);
    const DWORD t0 = Now();
    EXPECT_EQ(1, m_tray.HandleNotify(IDR_TRAY, WM_LBUTTONUP));
    EXPECT_LT(Now() - t0, GetDoubleClickTime() / 2) << "the click held the thread";
    EXPECT_TRUE(m_tray.m_menus.empty());  // not yet: the delayed click brings it
    SetCursorPos(400, 300);               // the mouse moves on meanwhile
    ASSERT_TRUE(PumpUntil([&] { return !m_tray.m_menus.empty(); }, 10000)) << "no menu";
    ASSERT_EQ(1u, m_tray.m_menus.size());
    EXPECT_GE(m_tray.m_menus[0].when - t0 + 20, GetDoubleClickTime()) << "the menu came early";
    EXPECT_EQ(200, m_tray.m_menus[0].at.x);
    EXPECT_EQ(150, m_tray.m_menus[0].at.y);
}

TEST_F(Tray, ADoubleClickOpensOneMenuAtTheFirstClick)
{
    SetCursorPos(210, 160);
    // As the shell reports a double click: up, double click, up.
    m_tray.HandleNotify(IDR_TRAY, WM_LBUTTONUP);
    SetCursorPos(300, 300);
    EXPECT_EQ(1, m_tray.HandleNotify(IDR_TRAY, WM_LBUTTONDBLCLK));
    EXPECT_EQ(1, m_tray.HandleNotify(IDR_TRAY, WM_LBUTTONUP));
    // The delayed click of the first button-up comes back and is swallowed.
    EXPECT_TRUE(PumpUntil([&] { return !m_tray.m_bDblClkSeen; }, 10000));
    ASSERT_EQ(1u, m_tray.m_menus.size());
    EXPECT_EQ(210, m_tray.m_menus[0].at.x);
    EXPECT_EQ(160, m_tray.m_menus[0].at.y);
    EXPECT_FALSE(m_tray.m_bDblClkSeen);

    // With the default item on, a double click runs the first item instead.
    m_tray.m_bDefaultItem = TRUE;
    m_tray.m_menus.clear();
    m_tray.HandleNotify(IDR_TRAY, WM_LBUTTONDBLCLK);
    EXPECT_TRUE(m_tray.m_menus.empty());
    EXPECT_EQ(std::vector<UINT>{ID_BRIDGE_START}, m_pHost->m_commands);
}

// The delayed click of a double click comes back while the double click's menu is still
// open (the menu's loop hands it on). It is swallowed there all the same: a single click
// after the menu opens the menu again.
TEST_F(Tray, ASingleClickAfterADoubleClickWhoseMenuStayedOpenOpensTheMenu)
{
    m_tray.m_nClickWaitMs = 50;  // the delayed click comes while the menu is open
    m_tray.HandleNotify(IDR_TRAY, WM_LBUTTONUP);
    m_tray.m_duringMenu = [&] {
        m_tray.HandleNotify(IDR_TRAY, WM_LBUTTONUP);  // the double click's own button-up
        PumpUntil([&] { return !m_tray.m_bDblClkSeen; }, 2000);
    };
    EXPECT_EQ(1, m_tray.HandleNotify(IDR_TRAY, WM_LBUTTONDBLCLK));
    ASSERT_EQ(1u, m_tray.m_menus.size());
    EXPECT_FALSE(m_tray.m_bDblClkSeen) << "the delayed click was not swallowed during the menu";

    EXPECT_EQ(1, m_tray.HandleNotify(IDR_TRAY, WM_LBUTTONUP));
    EXPECT_TRUE(PumpUntil([&] { return m_tray.m_menus.size() == 2; }, 10000))
        << "a single click after the double click opened no menu";
}

TEST_F(Tray, TheRealMenuOpensAtTheClickWithStartOrSuspendGreyed)
{
    m_tray.m_realMenu = true;
    const std::vector<std::string> texts = {"&Start", "S&uspend", "&Disconnect viewer",
                                            "&Configure ...", "-", "&Help", "&About ...", "-",
                                            "&Exit"};
    for (BOOL started : {FALSE, TRUE}) {
        m_pHost->m_bStarted = started;
        m_tray.m_menus.clear();
        SetCursorPos(300, 200);
        EXPECT_EQ(1, m_tray.HandleNotify(IDR_TRAY, WM_RBUTTONUP));
        ASSERT_EQ(1u, m_tray.m_menus.size());
        const MenuCall& menu = m_tray.m_menus[0];
        EXPECT_EQ(texts, menu.texts);
        auto grey = [&](UINT id) { return (menu.itemStates.at(id) & MF_GRAYED) != 0; };
        EXPECT_EQ(bool(started), grey(ID_BRIDGE_START)) << started;
        EXPECT_EQ(!started, grey(ID_BRIDGE_SUSPEND)) << started;
        for (UINT id : {ID_BRIDGE_CONFIGURE, ID_HELP, ID_APP_ABOUT, ID_APP_EXIT})
            EXPECT_FALSE(grey(id)) << id;
        // Nobody is connected to this host.
        EXPECT_TRUE(grey(ID_BRIDGE_DISCONNECT));
        EXPECT_EQ(300, m_tray.m_menuRect.left);
        EXPECT_EQ(200, m_tray.m_menuRect.top);
    }
    Pump();
    EXPECT_TRUE(m_pHost->m_commands.empty());  // dismissed with Escape: no command
}

}  // namespace

namespace {

// The tooltip that names the viewer stays with the Connected state (an Explorer restart
// shows it again) and goes with the next state; a balloon goes out once, in the Windows XP
// record, and is remembered for the diagnostic question, and only over a shown icon.
TEST_F(Tray, TheViewersTooltipAndBalloonUseTheLargerRecord)
{
    const unsigned long viewer = (10ul << 24) | (20ul << 16) | (1ul << 8) | 5ul;
    ASSERT_FALSE(m_tray.TellViewer(IDS_BALLOON_CONNECTED, viewer)) << "no icon to show it over";
    EXPECT_EQ("", m_tray.LastBalloon());

    ASSERT_TRUE(m_tray.StopAndShowViewer(IDR_STATE_CONNECTED, viewer, GetTickCount()));
    const std::string tip = m_tray.CurrentTip();
    EXPECT_EQ(0u, tip.find("Vantrel-Bridge: connected to 10.20.1.5 since ")) << tip;
    EXPECT_LE(tip.size(), 127u);
    SYSTEMTIME now;
    GetLocalTime(&now);
    char hhmm[8];
    snprintf(hhmm, sizeof hhmm, "%02u:%02u", unsigned(now.wHour), unsigned(now.wMinute));
    EXPECT_NE(std::string::npos, tip.find(hhmm)) << tip;  // a visit begun just now

    m_tray.Clear();
    EXPECT_TRUE(m_tray.TellViewer(IDS_BALLOON_CONNECTED, viewer));
    auto calls = m_tray.Calls();
    ASSERT_EQ(1u, calls.size());
    EXPECT_EQ(DWORD(NIM_MODIFY), calls[0].op);
    EXPECT_EQ(UINT(NIF_INFO), calls[0].flags);
    EXPECT_EQ(DWORD(NOTIFYICONDATAA_V2_SIZE), calls[0].cbSize);
    EXPECT_TRUE(calls[0].result) << "the real shell refused the balloon";
    EXPECT_EQ("Vantrel-Bridge\t10.20.1.5 is controlling the handheld", m_tray.LastBalloon());

    // A later change of the icon carries no balloon again, and keeps the viewer's tip.
    m_tray.Clear();
    EXPECT_TRUE(m_tray.ShowState(IDR_STATE_CONNECTED));
    calls = m_tray.Calls();
    ASSERT_EQ(1u, calls.size());
    EXPECT_EQ(0u, calls[0].flags & NIF_INFO);
    EXPECT_EQ(tip, calls[0].tip);
    EXPECT_TRUE(m_tray.ShowState(IDR_STATE_WAITING));
    EXPECT_TRUE(m_tray.ShowState(IDR_STATE_CONNECTED));
    EXPECT_EQ("Vantrel-Bridge\nStatus: Connected\nRight/Left-click the icon to see the menu.",
              m_tray.CurrentTip());
}

// The keyboard's selection of the icon opens the menu at the icon wherever the pointer
// is; the shell's WM_CONTEXTMENU after a right click is that click, not a second menu;
// and a request that comes while the menu is open opens none.
TEST_F(Tray, TheKeyboardOpensTheMenuAtTheIconAndNeverASecondOne)
{
    ASSERT_TRUE(m_tray.ShowState(IDR_STATE_WAITING));
    ASSERT_TRUE(m_tray.m_bVersionSet) << "the shell did not take the callback version";
    HWND taskbar = FindWindowA("Shell_TrayWnd", nullptr);
    ASSERT_NE(nullptr, taskbar) << "no taskbar on the test desktop";
    RECT bar;
    ASSERT_TRUE(GetWindowRect(taskbar, &bar));
    auto onTheTaskbar = [&](POINT p) {
        return p.x >= bar.left && p.x <= bar.right && p.y >= bar.top && p.y <= bar.bottom;
    };
    struct Case {
        const char* name;
        std::vector<LPARAM> messages;  // as the shell sends them
        bool atTheIcon;
    };
    const Case cases[] = {
        {"Enter or Space on the icon", {LPARAM(NIN_KEYSELECT)}, true},
        {"Shift+F10 or the menu key", {LPARAM(WM_CONTEXTMENU)}, true},
        {"a right click", {LPARAM(WM_RBUTTONUP), LPARAM(WM_CONTEXTMENU)}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        m_tray.m_menus.clear();
        SetCursorPos(5, 5);  // far from the notification area
        for (LPARAM message : c.messages)
            m_tray.HandleNotify(IDR_TRAY, message);
        ASSERT_EQ(1u, m_tray.m_menus.size());
        const POINT at = m_tray.m_menus[0].at;
        EXPECT_EQ(c.atTheIcon, onTheTaskbar(at)) << at.x << "," << at.y;
        if (!c.atTheIcon) {
            EXPECT_EQ(5, at.x);
            EXPECT_EQ(5, at.y);
        }
    }

    // The real menu, with a second request queued: its loop hands that request over while
    // the menu is open.
    m_tray.m_menus.clear();
    m_tray.m_realMenu = true;
    PostMessageA(m_hHost, WM_TRAY_NOTIFY, IDR_TRAY, NIN_KEYSELECT);
    EXPECT_EQ(1, m_tray.HandleNotify(IDR_TRAY, NIN_KEYSELECT));
    Pump();
    EXPECT_EQ(1u, m_tray.m_menus.size());
}

}  // namespace
