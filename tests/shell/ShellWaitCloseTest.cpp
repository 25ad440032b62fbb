// What other programs send while the main thread waits for a slow shell, tried from
// outside against the real program: the notification area's process is held, so that
// every tray call of the main thread waits, and meanwhile the thread handles what is
// sent to its window. Whatever comes there, a close ends the program (exit code 0, soon
// after the shell is free), nothing crashes, and nothing starts after the last word.
#include "ProgramHarness.h"

#include "res/resource.h"
#include "shell/TrayIcon.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace vtshell {
namespace {

// A notification area of the test's own, found before the desktop's (the newest window
// of its class): it answers every tray call at once but the first of one kind, which it
// holds until released, as a busy shell holds it. The program's thread waits there, and
// handles meanwhile what is sent to its window.
class SlowShell {
public:
    explicit SlowShell(DWORD heldCall)
        : m_HeldCall(heldCall), m_Release(CreateEventA(nullptr, TRUE, FALSE, nullptr))
    {
        m_Thread = std::thread([this] { Run(); });
        WaitFor([this] { return m_Window.load() != nullptr; }, 10000);
    }
    ~SlowShell()
    {
        Release();
        if (HWND w = m_Window.load())
            PostMessageA(w, WM_QUIT, 0, 0);
        m_Thread.join();
        CloseHandle(m_Release);
    }
    bool Up() const { return m_Window.load() != nullptr && FindWindowA("Shell_TrayWnd", nullptr) == m_Window.load(); }
    // True once the program waits in the held call.
    bool Holding(DWORD timeoutMs) const { return WaitFor([this] { return m_Holding.load(); }, timeoutMs); }
    void Release() { SetEvent(m_Release); }

private:
    static LRESULT CALLBACK Proc(HWND w, UINT m, WPARAM wp, LPARAM lp)
    {
        auto* self = reinterpret_cast<SlowShell*>(GetWindowLongPtrA(w, GWLP_USERDATA));
        if (m == WM_COPYDATA && self) {
            const auto* data = reinterpret_cast<const COPYDATASTRUCT*>(lp);
            if (data->dwData == self->m_HeldCall && !self->m_Held.exchange(true)) {
                self->m_Holding = true;
                WaitForSingleObject(self->m_Release, 60000);
            }
            return TRUE;
        }
        return DefWindowProcA(w, m, wp, lp);
    }
    void Run()
    {
        WNDCLASSA wc = {};
        wc.lpfnWndProc = Proc;
        wc.hInstance = GetModuleHandleA(nullptr);
        wc.lpszClassName = "Shell_TrayWnd";
        RegisterClassA(&wc);
        HWND w = CreateWindowExA(0, "Shell_TrayWnd", "", WS_POPUP, 0, 0, 1, 1, nullptr, nullptr,
                                 wc.hInstance, nullptr);
        SetWindowLongPtrA(w, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
        m_Window = w;
        MSG msg;
        while (GetMessageA(&msg, nullptr, 0, 0) > 0)
            DispatchMessageA(&msg);
        DestroyWindow(w);
    }

    const DWORD m_HeldCall;
    const HANDLE m_Release;
    std::atomic<HWND> m_Window{nullptr};
    std::atomic<bool> m_Held{false};
    std::atomic<bool> m_Holding{false};
    std::thread m_Thread;
};

struct Message {
    const char* said;
    UINT message;
    WPARAM wParam;
    LPARAM lParam;
};
const Message CLOSE = {"WM_CLOSE", WM_CLOSE, 0, 0};
const Message SESSION_END = {"WM_ENDSESSION", WM_ENDSESSION, TRUE, LPARAM(ENDSESSION_LOGOFF)};
const Message EXIT = {"Exit", WM_COMMAND, ID_APP_EXIT, 0};
const Message SUSPEND = {"Suspend", WM_COMMAND, ID_BRIDGE_SUSPEND, 0};
const Message START = {"Start", WM_COMMAND, ID_BRIDGE_START, 0};
const Message TASKBAR = {"TaskbarCreated", 0, 0, 0};

UINT MessageId(const Message& m)
{
    return m.message ? m.message : RegisterWindowMessageA("TaskbarCreated");
}

// A message sent from a thread of its own, as another program sends it; done once the
// program has answered (or the time ran out). The constructor returns once the message is
// in the program's queue of sent messages: a thread that was only started may send later
// than one started after it, and the program would see the messages in another order
// than the table's. (SendMessageCallback queues and returns; the answer comes to this
// thread's loop.)
class Sender {
public:
    Sender(HWND window, const Message& m)
        : m_Thread([this, window, id = MessageId(m), m] {
              if (!SendMessageCallbackA(window, id, m.wParam, m.lParam, &Sender::Answered,
                                        reinterpret_cast<ULONG_PTR>(this))) {
                  m_Done = true;
                  m_Queued = true;
                  return;
              }
              m_Queued = true;
              const DWORD start = GetTickCount();
              while (!m_Done && GetTickCount() - start < 60000) {
                  MsgWaitForMultipleObjects(0, nullptr, FALSE, 100, QS_ALLINPUT);
                  MSG msg;
                  while (PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE))
                      DispatchMessageA(&msg);
              }
              m_Done = true;
          })
    {
        WaitFor([this] { return m_Queued.load(); }, 10000);
    }
    ~Sender() { m_Thread.join(); }
    bool Done() const { return m_Done; }

private:
    static void CALLBACK Answered(HWND, UINT, ULONG_PTR self, LRESULT)
    {
        auto* sender = reinterpret_cast<Sender*>(self);
        sender->m_Answered = true;
        sender->m_Done = true;
    }
    std::atomic<bool> m_Queued{false};
    std::atomic<bool> m_Done{false};
    std::atomic<bool> m_Answered{false};
    std::thread m_Thread;
};

// True once the program's thread has come to everything sent to it before: sent messages
// are handled in the order they came, inside whatever wait the thread is in.
bool ReachedMessagesSentBefore(HWND window)
{
    return WaitFor(
        [&] {
            DWORD_PTR ignored = 0;
            return SendMessageTimeoutA(window, WM_NULL, 0, 0, SMTO_NORMAL, 200, &ignored) != 0;
        },
        10000);
}

// Windows' heap checks for the program, as a developer turns them on for it (its image's
// GlobalFlag): a freed block is filled, so that what is used after its free shows at once.
void CheckProgramHeap(bool on)
{
    const char* path =
        "Software\\Microsoft\\Windows NT\\CurrentVersion\\Image File Execution Options\\VantrelBridge.exe";
    if (!on) {
        RegDeleteKeyA(HKEY_LOCAL_MACHINE, path);
        return;
    }
    HKEY key;
    ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, path, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    const DWORD flags = 0x10 | 0x20 | 0x40;  // tail check, free check, parameter check
    RegSetValueExA(key, "GlobalFlag", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&flags), sizeof flags);
    RegCloseKey(key);
}

class ShellWaitClose : public ProgramFixture {
protected:
    ShellWaitClose() { CheckProgramHeap(true); }
    ~ShellWaitClose() override { CheckProgramHeap(false); }
    void StartBridge(const std::string& handheld)
    {
        bridge.WriteFile("VTBridge.log", "");
        bridge.WriteFile("VantrelBridge.ini", "");
        // Wine's report of an unhandled exception goes where the bridge's output goes.
        bridge.CaptureWineDebug("fixme-all");
        ASSERT_TRUE(bridge.Start(handheld));
        ASSERT_NE(bridge.WaitWindow(), nullptr);
        bridge.DismissSplash();
        ASSERT_TRUE(WaitFor([] { return PortListens(VIEWER_PORT); }, 15000)) << bridge.Log();
        ASSERT_TRUE(bridge.WaitTrayState(IDR_STATE_WAITING, 15000)) << bridge.Log();
    }
    // The program has ended by itself, cleanly, and nothing of it crashed.
    void ExpectEndedCleanly(const std::string& what)
    {
        EXPECT_TRUE(bridge.WaitExit(10000)) << "still running 10 s after " << what
                                            << " with the shell free\n" << bridge.Log();
        EXPECT_EQ(bridge.ExitCode(), 0u) << what << "\n" << bridge.Log();
        const std::string output = bridge.WineDebug();
        // Wine's word for an exception in the program, whether it ended it or was swallowed
        // by a window procedure's caller, and for a lock that its holder no longer holds.
        for (const char* said : {"Unhandled", "err:seh", "is not acquired"})
            EXPECT_EQ(output.find(said), std::string::npos) << what << "\n" << output;
    }

    BridgeProgram bridge;
};

// A close (or the session's end, or Exit) is itself a tray call (the icon's delete) that
// waits for the shell; a second one sent meanwhile is handled inside that wait, where the
// first still has its handler to finish in the window's object.
TEST_F(ShellWaitClose, ACloseSentWhileACloseWaitsForTheShellEndsTheProgramCleanly)
{
    struct Case {
        Message first, second;
    };
    const Case cases[] = {
        {CLOSE, CLOSE},
        {CLOSE, EXIT},
        {EXIT, CLOSE},
        {SESSION_END, CLOSE},
        {CLOSE, SESSION_END},
    };
    for (const Case& c : cases) {
        const std::string what = std::string(c.second.said) + " sent while " + c.first.said +
                                 " waited for the shell";
        SCOPED_TRACE(what);
        StartBridge("127.0.0.1:1");
        if (HasFatalFailure())
            return;
        const HWND window = bridge.Window();
        {
            // The icon's delete is the last tray call of every close.
            SlowShell shell(NIM_DELETE);
            ASSERT_TRUE(shell.Up()) << "the test's notification area is not the one found";
            if (c.first.message == WM_ENDSESSION) {
                DWORD_PTR ignored = 0;
                SendMessageTimeoutA(window, WM_QUERYENDSESSION, 0, ENDSESSION_LOGOFF,
                                    SMTO_NORMAL, 10000, &ignored);
            }
            Sender first(window, c.first);
            ASSERT_TRUE(shell.Holding(15000)) << c.first.said << " deleted no icon\n" << bridge.Log();
            Sender second(window, c.second);
            // The second has been come to, inside the first's wait.
            ASSERT_TRUE(ReachedMessagesSentBefore(window));
            shell.Release();
        }
        ExpectEndedCleanly(what);
        if (bridge.Running()) {
            TerminateProcess(OpenProcess(PROCESS_TERMINATE, FALSE, bridge.ProcessId()), 1);
            bridge.WaitExit(5000);
        }
    }
}

const Message DISCONNECT = {"Disconnect", WM_COMMAND, ID_BRIDGE_DISCONNECT, 0};

// What comes in a row while the main thread paints a visit's end (and the next viewer's
// start) and the shell holds its first call there. The last word decides: a close or the
// session's end ends the program and nothing starts after it; a Suspend leaves it
// Suspended, answered soon after the shell is free.
TEST_F(ShellWaitClose, WhatIsSentWhileAVisitsEndIsPaintedEndsOrSuspendsAsTheLastWordSays)
{
    enum Last { ENDS, SUSPENDED, ANY };
    struct Case {
        std::vector<Message> sent;
        Last last;
    };
    const Case cases[] = {
        {{CLOSE}, ENDS},
        {{SESSION_END}, ENDS},
        {{EXIT}, ENDS},
        {{CLOSE, CLOSE}, ENDS},
        {{SUSPEND, CLOSE}, ENDS},
        {{CLOSE, SUSPEND}, ENDS},
        {{CLOSE, START}, ENDS},
        {{SESSION_END, START}, ENDS},
        {{SESSION_END, CLOSE}, ENDS},
        {{CLOSE, SESSION_END}, ENDS},
        {{TASKBAR, CLOSE}, ENDS},
        {{CLOSE, TASKBAR}, ENDS},
        {{DISCONNECT, CLOSE}, ENDS},
        {{CLOSE, DISCONNECT}, ENDS},
        {{START, SUSPEND}, SUSPENDED},
        {{SUSPEND}, SUSPENDED},
        {{DISCONNECT, SUSPEND}, SUSPENDED},
        {{TASKBAR, SUSPEND}, SUSPENDED},
        {{SUSPEND, START, SUSPEND}, SUSPENDED},
        {{SUSPEND, TASKBAR}, SUSPENDED},
    };
    // For hunting races by hand: VT_SHELLWAIT_TRIES=30 goes through the table that often,
    // VT_SHELLWAIT_ONLY="Suspend as" only through the cases so named.
    const char* triesSet = getenv("VT_SHELLWAIT_TRIES");
    const int tries = triesSet ? atoi(triesSet) : 1;
    const std::string started = "CM::Start:Viewers allowed: ";
    for (int attempt = 0; attempt < tries; ++attempt)
    for (const Case& c : cases) {
        std::string what;
        for (const Message& m : c.sent)
            what += std::string(what.empty() ? "" : ", ") + m.said;
        what += " as a visit ends";
        const char* only = getenv("VT_SHELLWAIT_ONLY");
        if (only && what.find(only) == std::string::npos)
            continue;
        SCOPED_TRACE(what);
        Handheld handheld;
        ASSERT_FALSE(handheld.Address().empty());
        StartBridge(handheld.Address());
        if (HasFatalFailure())
            return;
        const HWND window = bridge.Window();
        TestViewer viewer, next;
        ASSERT_TRUE(viewer.Connect());
        ASSERT_TRUE(bridge.WaitTrayState(IDR_STATE_CONNECTED, 30000)) << bridge.Log();
        // The connected balloon is the main thread's last tray call for the visit's start.
        ASSERT_TRUE(WaitFor([] { DWORD code = 0; const std::string b = RunVtctl("balloon", &code, 10000);
                                 return !b.empty() && b != "\n"; }, 15000));
        size_t startsAtRelease = 0;
        DWORD releasedAt = 0;
        std::vector<std::unique_ptr<Sender>> senders;
        {
            SlowShell shell(NIM_MODIFY);
            ASSERT_TRUE(shell.Up()) << "the test's notification area is not the one found";
            viewer.Close();
            ASSERT_TRUE(shell.Holding(15000)) << "the visit's end was not painted\n" << bridge.Log();
            // More states come meanwhile: the listener again, the next viewer.
            std::thread connect([&] { next.Connect(); });
            for (const Message& m : c.sent) {
                if (m.message == WM_ENDSESSION) {
                    Sender asked(window, {"WM_QUERYENDSESSION", WM_QUERYENDSESSION, 0, LPARAM(ENDSESSION_LOGOFF)});
                    ASSERT_TRUE(ReachedMessagesSentBefore(window));
                }
                senders.push_back(std::make_unique<Sender>(window, m));
                ASSERT_TRUE(ReachedMessagesSentBefore(window));
            }
            startsAtRelease = bridge.LogCount(started);
            releasedAt = GetTickCount();
            shell.Release();
            connect.join();
            if (c.last == SUSPENDED) {
                ASSERT_TRUE(WaitFor([&] { return senders.back()->Done(); }, 10000));
                EXPECT_LE(GetTickCount() - releasedAt, 1000u) << "the Suspend was answered late\n" << bridge.Log();
            }
            if (c.last == ENDS)
                ExpectEndedCleanly(what);
            else if (c.last == SUSPENDED) {
                EXPECT_TRUE(bridge.WaitTrayState(IDR_STATE_SUSPENDED, 15000)) << bridge.Log();
                EXPECT_FALSE(WaitFor([] { return PortListens(VIEWER_PORT); }, 3000))
                    << "listening after a Suspend\n" << bridge.Log();
                EXPECT_EQ(bridge.TrayState(), IDR_STATE_SUSPENDED) << bridge.Log();
                EXPECT_FALSE(bridge.WaitExit(0)) << bridge.Log();
            }
            EXPECT_EQ(bridge.LogCount(started), startsAtRelease)
                << "started after " << what << "\n" << bridge.Log();
        }
        senders.clear();
        if (bridge.Running())
            ASSERT_TRUE(bridge.Close()) << bridge.Log();
    }
}

// A dialog of the program's own (class #32770) that shows, or null.
HWND ProgramDialog(DWORD processId)
{
    for (HWND w : WindowsOf(processId, true)) {
        char cls[16] = "";
        GetClassNameA(w, cls, sizeof cls);
        if (strcmp(cls, "#32770") == 0)
            return w;
    }
    return nullptr;
}

// A close that comes while a dialog is open (the Configure dialog, the question before a
// viewer takes control) or the tray menu and the main thread paints a visit's end inside the dialog's loop:
// the dialog goes, then the program, which starts nothing after the close.
TEST_F(ShellWaitClose, ACloseWhileADialogOrTheMenuShowsAndAVisitEndsIsPaintedEndsTheProgram)
{
    enum Dialog { CONFIGURE, QUESTION, MENU };
    struct Case {
        Dialog dialog;
        std::vector<Message> sent;
    };
    const Case cases[] = {
        {CONFIGURE, {CLOSE}},
        {CONFIGURE, {SESSION_END}},
        {CONFIGURE, {SUSPEND, CLOSE}},
        {CONFIGURE, {CLOSE, START}},
        {CONFIGURE, {EXIT}},
        {QUESTION, {CLOSE}},
        {QUESTION, {SESSION_END}},
        {QUESTION, {SUSPEND, CLOSE}},
        {QUESTION, {CLOSE, START}},
        // The tray menu's loop is no command: a close there is deferred only by the
        // painting, and run inside the menu's loop once that is over.
        {MENU, {CLOSE}},
        {MENU, {SESSION_END}},
        {MENU, {SUSPEND, CLOSE}},
    };
    const char* triesSet = getenv("VT_SHELLWAIT_TRIES");
    const int tries = triesSet ? atoi(triesSet) : 1;
    const std::string started = "CM::Start:Viewers allowed: ";
    for (int attempt = 0; attempt < tries; ++attempt)
    for (const Case& c : cases) {
        std::string what;
        for (const Message& m : c.sent)
            what += std::string(what.empty() ? "" : ", ") + m.said;
        what += c.dialog == CONFIGURE ? " with Configure open as a visit ends"
                : c.dialog == MENU    ? " with the tray menu open as a visit ends"
                                      : " with the question open as its viewer leaves";
        SCOPED_TRACE(what);
        Handheld handheld;
        ASSERT_FALSE(handheld.Address().empty());
        bridge.WriteFile("VTBridge.log", "");
        bridge.WriteFile("VantrelBridge.ini", c.dialog == QUESTION ? "[Settings]\nAskBeforeConnect=1\n" : "");
        bridge.CaptureWineDebug("fixme-all");
        ASSERT_TRUE(bridge.Start(handheld.Address()));
        ASSERT_NE(bridge.WaitWindow(), nullptr);
        bridge.DismissSplash();
        ASSERT_TRUE(bridge.WaitTrayState(IDR_STATE_WAITING, 15000)) << bridge.Log();
        const HWND window = bridge.Window();
        TestViewer viewer;
        ASSERT_TRUE(viewer.Connect());
        if (c.dialog != QUESTION) {
            ASSERT_TRUE(bridge.WaitTrayState(IDR_STATE_CONNECTED, 30000)) << bridge.Log();
            ASSERT_TRUE(WaitFor([] { DWORD code = 0; const std::string b = RunVtctl("balloon", &code, 10000);
                                     return !b.empty() && b != "\n"; }, 15000));
        }
        if (c.dialog == CONFIGURE) {
            bridge.Command(ID_BRIDGE_CONFIGURE);
            ASSERT_NE(bridge.WaitDialog("Configure"), nullptr) << bridge.Log();
        } else if (c.dialog == MENU) {
            bridge.Post(WM_TRAY_NOTIFY, IDR_TRAY, WM_RBUTTONUP);
            ASSERT_TRUE(WaitFor([&] { return bridge.PopupMenu() != nullptr; }, 10000)) << "no menu";
        } else {
            ASSERT_TRUE(WaitFor([&] { return ProgramDialog(bridge.ProcessId()) != nullptr; }, 15000))
                << "no question\n" << bridge.Log();
        }
        size_t startsAtRelease = 0;
        std::vector<std::unique_ptr<Sender>> senders;
        {
            SlowShell shell(NIM_MODIFY);
            ASSERT_TRUE(shell.Up()) << "the test's notification area is not the one found";
            viewer.Close();
            ASSERT_TRUE(shell.Holding(15000)) << "nothing was painted\n" << bridge.Log();
            for (const Message& m : c.sent) {
                if (m.message == WM_ENDSESSION)
                    Sender asked(window, {"WM_QUERYENDSESSION", WM_QUERYENDSESSION, 0, LPARAM(ENDSESSION_LOGOFF)});
                senders.push_back(std::make_unique<Sender>(window, m));
            }
            // What was sent is answered, or waits for the shell: either way it has been
            // come to once a message sent after it is.
            ReachedMessagesSentBefore(window);
            startsAtRelease = bridge.LogCount(started);
            shell.Release();
            ExpectEndedCleanly(what);
            EXPECT_EQ(bridge.LogCount(started), startsAtRelease)
                << "started after " << what << "\n" << bridge.Log();
        }
        senders.clear();
        if (bridge.Running()) {
            TerminateProcess(OpenProcess(PROCESS_TERMINATE, FALSE, bridge.ProcessId()), 1);
            bridge.WaitExit(5000);
        }
    }
}

}  // namespace
}  // namespace vtshell
