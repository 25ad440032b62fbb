#include "shell/BridgeApp.h"

#include "diag/EventLog.h"
#include "diag/Library.h"
#include "diag/Log.h"
#include "diag/Settings.h"
#include "res/resource.h"
#include "shell/AboutDlg.h"
#include "shell/MainFrame.h"
#include "shell/RestartAfterUpdate.h"
#include "shell/SelfRestart.h"
#include "shell/SplashWnd.h"

#include <stdio.h>
#include <string.h>

namespace {

constexpr WORD LANGUAGE_US_ENGLISH = 1033;
// Per desktop session, as the window search is per desktop.
constexpr const char* ONE_COPY_MUTEX_NAME = "Local\\VTBRIDGE MUTEX:ONE COPY";

enum class OneCopy { TAKEN, ANOTHER_RUNS, HELD };

// Takes the session's single-copy mutex into *mutex (null on a system that cannot make
// it: the window search alone decides there). Held by somebody, it is asked for again
// for retryMs while no bridge window shows: ANOTHER_RUNS once one does, HELD after that.
OneCopy TakeOneCopy(HANDLE* mutex, DWORD retryMs)
{
    const DWORD begun = ::GetTickCount();
    for (;;) {
        *mutex = ::CreateMutexA(nullptr, FALSE, ONE_COPY_MUTEX_NAME);
        if (!*mutex || ::GetLastError() != ERROR_ALREADY_EXISTS)
            return OneCopy::TAKEN;
        ::CloseHandle(*mutex);
        *mutex = nullptr;
        if (::FindWindowA(nullptr, MAIN_WINDOW_NAME))
            return OneCopy::ANOTHER_RUNS;
        if (::GetTickCount() - begun >= retryMs)
            return OneCopy::HELD;
        ::Sleep(100);
    }
}

}  // namespace

BEGIN_MESSAGE_MAP(CBridgeApp, CWinApp)
    ON_COMMAND(ID_APP_ABOUT, OnAppAbout)
END_MESSAGE_MAP()

namespace {

// The bridge's windows take no typed text: no input method for any of them. Without this,
// the input method's own window per thread brings the COM libraries into the process (a
// megabyte of private memory under Wine, where they load away from their address). Looked
// up at run time: user32 has loaded imm32 already wherever it exists.
void NoInputMethod()
{
    typedef BOOL(WINAPI * DisableInputMethod)(DWORD thread);
    HMODULE imm = ::GetModuleHandleA("imm32.dll");
    if (!imm)
        return;
    if (auto disable = reinterpret_cast<DisableInputMethod>(::GetProcAddress(imm, "ImmDisableIME")))
        disable(static_cast<DWORD>(-1));  // every thread of the process
}

}  // namespace

BOOL CBridgeApp::InitInstance()
{
    NoInputMethod();
    // A fresh copy that an earlier one started because a thread of it was stuck in the
    // device library: that one is ending, and holds the single-copy mutex, its window and
    // the port until it has. Waited for with a bound; after it the checks below decide
    // (a copy that still has its window or the mutex keeps them, and we end).
    std::string stuckCall;
    DWORD earlierCopy = 0;
    const bool stuckRestart = StartedAgainWhenStuck(m_lpCmdLine, &stuckCall, &earlierCopy);
    const bool earlierEnded =
        !stuckRestart || WaitForEarlierCopy(earlierCopy, VT_STUCK_OLD_COPY_WAIT_MS);
    // One copy per desktop. The running copy is left alone: no activation, no message.
    if (::FindWindowA(nullptr, MAIN_WINDOW_NAME)) {
        ::PostQuitMessage(0);
        return FALSE;
    }
    // The window search alone lets two copies through that start at the same moment,
    // both looking before either has its window: the first to make the session's mutex
    // runs. A system that cannot make it (one without session namespaces) has the
    // search alone.
    // A fresh copy has ended its predecessor: a mutex held with no window to go with it
    // is nobody's bridge, and ending without a word would leave the PC without one
    // unnoticed. It asks again for a few seconds (the old copy's last moments), then says
    // so and ends.
    const OneCopy oneCopy = TakeOneCopy(&m_hOneCopy, stuckRestart ? VT_STUCK_MUTEX_RETRY_MS : 0);
    if (oneCopy != OneCopy::TAKEN) {
        if (stuckRestart && oneCopy == OneCopy::HELD) {
            // The log the frame would have written, beside the program.
            InitPaths();
            const std::string log = GetProgramDirectory() + "VTBridge.log";
            if (log.size() < sizeof g_LogPath)
                memcpy(g_LogPath, log.c_str(), log.size() + 1);
            const std::string seconds = std::to_string(VT_STUCK_MUTEX_RETRY_MS / 1000);
            // help: troubleshooting.htm
            LogAlways("App::InitInstance:Started again because a call into the device library "
                      "(%s) never returned, but another program holds the single-copy mutex "
                      "%s and no bridge runs (tried for %s s): the bridge is not running; end "
                      "that program, then start the bridge",
                      stuckCall.c_str(), ONE_COPY_MUTEX_NAME, seconds.c_str());
            ReportBridgeEvent(VT_EVENT_RESTART_MUTEX_HELD,
                              {stuckCall, ONE_COPY_MUTEX_NAME,
                               FormatEventNumber(VT_STUCK_MUTEX_RETRY_MS / 1000)});
        }
        ::PostQuitMessage(0);
        return FALSE;
    }

    // The frame's constructor points the log at its own file; the one-time path set-up
    // must come first or it would put the program directory in front a second time.
    InitPaths();

    // The main window before its window exists: relay threads started while it is
    // created already find it.
    CMainFrame* pFrame = new CMainFrame;
    m_pMainWnd = pFrame;
    if (!pFrame->Create(nullptr, "Diridire", WS_OVERLAPPEDWINDOW, CFrameWnd::rectDefault, nullptr,
                        nullptr, 0, nullptr)) {
        // A window that was destroyed on the way has deleted its frame and cleared
        // m_pMainWnd; a frame that never got a window is still ours.
        if (m_pMainWnd == pFrame && !pFrame->GetSafeHwnd()) {
            m_pMainWnd = nullptr;
            delete pFrame;
        }
        return FALSE;
    }
    pFrame->ShowWindow(SW_HIDE);
    pFrame->UpdateWindow();

    // This copy runs: an update that closes it brings it back.
    RegisterForRestartAfterUpdate();

    // Start-up goes on whether or not the splash thread starts. Started again by Windows
    // after an update, nobody is there to greet.
    if (stuckRestart) {
        if (!earlierEnded)
            // help: troubleshooting.htm
            LogAlways("App::InitInstance:The earlier copy (process %lu) had not ended after %lu s, "
                      "going on",
                      static_cast<unsigned long>(earlierCopy),
                      static_cast<unsigned long>(VT_STUCK_OLD_COPY_WAIT_MS / 1000));
        const unsigned number = CSelfRestart::ForThisProgram().RestartsInLastHour();
        // help: troubleshooting.htm
        LogAlways("App::InitInstance:Started again because a call into the device library (%s) "
                  "never returned, no splash (restart %u of at most %u in an hour)",
                  stuckCall.c_str(), number, VT_STUCK_RESTARTS_PER_HOUR);
        ReportBridgeEvent(VT_EVENT_RESTARTED_STUCK,
                          {stuckCall, FormatEventNumber(number),
                           FormatEventNumber(VT_STUCK_RESTARTS_PER_HOUR)});
    } else if (StartedAgainAfterUpdate(m_lpCmdLine)) {
        // help: troubleshooting.htm
        LogAlways("App::InitInstance:Started again by Windows after an update, no splash");
    } else {
        CSplashWnd::s_pOwnerFrame = pFrame;
        AfxBeginThread(RUNTIME_CLASS(CSplashWnd), THREAD_PRIORITY_NORMAL, 0, 0, nullptr);
    }

    // The language library last, after the frame: its first tray state comes from the
    // executable, and a missing library is said over a frame that runs, and goes with the
    // program once the box is closed. Nothing asks which module an icon came from: the
    // tray icon knows the state it shows by its id.
    if (g_UILanguage == LANGUAGE_US_ENGLISH)
        return TRUE;
    HINSTANCE library = LoadTrustedLibrary(g_LanguageLibraryName);
    if (!library) {
        char text[128];
        snprintf(text, sizeof text, "Cannot load %s resource library", g_LanguageLibraryName);
        AfxMessageBox(text);
        return FALSE;
    }
    g_hLanguageLibrary = library;
    AfxSetResourceHandle(library);
    return TRUE;
}

int CBridgeApp::ExitInstance()
{
    // The main window is gone and with it the relay: a new copy may start now, before
    // this process has quite ended.
    if (m_hOneCopy) {
        ::CloseHandle(m_hOneCopy);
        m_hOneCopy = nullptr;
    }
    return CWinApp::ExitInstance();
}

void CBridgeApp::OnAppAbout()
{
    CAboutDlg dlg;
    dlg.m_strEdition = "Bridge";
    dlg.DoModal();
}

// The one application object: constructed before the framework's WinMain runs.
CBridgeApp theApp;
