#include "shell/MainFrame.h"

#include "diag/EventLog.h"
#include "diag/Log.h"
#include "diag/Policy.h"
#include "diag/SettingOrder.h"
#include "diag/Settings.h"
#include "framework/WinApp.h"
#include "relay/BridgeWindow.h"
#include "res/resource.h"
#include "shell/ConfigureDlg.h"

#include <htmlhelp.h>

#include <string.h>

#include <vector>

IMPLEMENT_DYNAMIC(CMainFrame, CFrameWnd)

namespace {

constexpr size_t PATH_BUFFER = MAX_PATH;  // 260, as every path buffer of the program

const UINT TRAY_STATES[] = {IDR_STATE_CONNECTED,     IDR_STATE_WAITING,
                            IDR_STATE_SUSPENDED,     IDR_STATE_RETRYING,
                            IDR_STATE_STRANDED,      IDR_STATE_NEGOTIATING_1,
                            IDR_STATE_NEGOTIATING_2, IDR_STATE_NEGOTIATING_3};

// The timer that calls Start again while nothing can listen, and that gives back what a
// stopped run held once a thread it left behind has come out.
constexpr UINT_PTR LISTEN_RETRY_TIMER = 1;
// The look, once a second, at a thread left inside the device library (LookAtStuckThread).
constexpr UINT_PTR STUCK_TIMER = 2;
constexpr UINT STUCK_LOOK_MS = 1000;

// Writes into out (size bytes) the executable's directory followed by name, or the bare
// name when the executable's name cannot be read, holds no backslash, or the whole would
// not fit: then the file is used from the current directory rather than from a cut-off
// path.
void PathBesideExecutable(const char* name, char* out, size_t size)
{
    const size_t nameLength = strlen(name);
    if (nameLength + 1 > size)
        return;
    const std::string dir = GetProgramDirectory();
    const size_t dirLength = dir.size() + nameLength + 1 > size ? 0 : dir.size();
    memcpy(out, dir.data(), dirLength);
    memcpy(out + dirLength, name, nameLength + 1);
}

UINT TrayStateQueryMessage()
{
    static const UINT message = ::RegisterWindowMessageA(VT_TRAY_STATE_QUERY);
    return message;
}

UINT TrayTipQueryMessage()
{
    static const UINT message = ::RegisterWindowMessageA(VT_TRAY_TIP_QUERY);
    return message;
}

UINT BalloonQueryMessage()
{
    static const UINT message = ::RegisterWindowMessageA(VT_BALLOON_QUERY);
    return message;
}

// The relay's way to the main window: the frame that is the application's main window.
BridgeWindow MainFrameAccessor()
{
    CWnd* pMain = AfxGetMainWnd();
    if (!pMain || !pMain->IsKindOf(RUNTIME_CLASS(CMainFrame)))
        return BridgeWindow{};
    CMainFrame* pFrame = static_cast<CMainFrame*>(pMain);
    return BridgeWindow{pFrame->m_hWnd, &pFrame->m_TrayLook};
}

// HTML Help is loaded when first asked for, so that a system without it costs nothing
// and shows nothing. The library stays loaded: its viewer runs in our process.
using HtmlHelpFn = HWND(WINAPI*)(HWND, LPCSTR, UINT, DWORD_PTR);

HtmlHelpFn g_HtmlHelp = nullptr;
bool g_HtmlHelpTried = false;

HtmlHelpFn HtmlHelpEntry()
{
    if (g_HtmlHelpTried)
        return g_HtmlHelp;
    g_HtmlHelpTried = true;
    // From the system folder by its full path: a library of that name in the program's
    // folder or the current directory must never be run in its place.
    char path[PATH_BUFFER];
    const char name[] = "\\hhctrl.ocx";
    const UINT length = ::GetSystemDirectoryA(path, UINT(sizeof path));
    if (length == 0 || length + sizeof name > sizeof path)
        return nullptr;
    memcpy(path + length, name, sizeof name);
    if (HMODULE library = ::LoadLibraryA(path))
        g_HtmlHelp = reinterpret_cast<HtmlHelpFn>(
            reinterpret_cast<void*>(::GetProcAddress(library, "HtmlHelpA")));
    return g_HtmlHelp;
}

// The help viewer's windows belong to our process and must not outlive the program.
void CloseHelpViewers()
{
    if (g_HtmlHelp)
        g_HtmlHelp(nullptr, nullptr, HH_CLOSE_ALL, 0);
}

// A copy run as administrator would otherwise never hear the shell's broadcast (sent
// from a lower integrity level) and lose its icon for good when Explorer restarts. Looked
// up at run time: systems before Windows 7 lack the per-window filter, systems before
// Vista the filter itself (and need nothing).
void AllowThroughMessageFilter(HWND window, UINT message)
{
    if (!message)
        return;
    HMODULE user32 = ::GetModuleHandleA("user32.dll");
    if (!user32)
        return;
    using PerWindowFn = BOOL(WINAPI*)(HWND, UINT, DWORD, void*);
    using ProcessFn = BOOL(WINAPI*)(UINT, DWORD);
    constexpr DWORD ALLOW = 1;  // MSGFLT_ALLOW, and MSGFLT_ADD for the process-wide form
    if (auto perWindow = reinterpret_cast<PerWindowFn>(reinterpret_cast<void*>(
            ::GetProcAddress(user32, "ChangeWindowMessageFilterEx")))) {
        if (perWindow(window, message, ALLOW, nullptr))
            return;
    }
    if (auto process = reinterpret_cast<ProcessFn>(
            reinterpret_cast<void*>(::GetProcAddress(user32, "ChangeWindowMessageFilter"))))
        process(message, ALLOW);
}

// How long the main thread waits for a window that asked for a diagnostic answer: a
// hung asker must not hang the tray.
constexpr UINT DIAGNOSTIC_REPLY_MS = 2000;

// The dialogs of the calling thread that are owned by window.
struct DialogSearch {
    HWND owner;
    std::vector<HWND> found;
};

BOOL CALLBACK CollectDialog(HWND window, LPARAM param)
{
    auto* search = reinterpret_cast<DialogSearch*>(param);
    char cls[16] = "";
    ::GetClassNameA(window, cls, sizeof cls);
    if (strcmp(cls, "#32770") == 0 && ::GetWindow(window, GW_OWNER) == search->owner)
        search->found.push_back(window);
    return TRUE;
}

}  // namespace

BEGIN_MESSAGE_MAP(CMainFrame, CFrameWnd)
    ON_WM_CREATE()
    ON_COMMAND(ID_BRIDGE_START, OnStart)
    ON_COMMAND(ID_APP_EXIT, OnExit)
    ON_COMMAND(ID_BRIDGE_SUSPEND, OnSuspend)
    ON_UPDATE_COMMAND_UI(ID_BRIDGE_START, OnUpdateStart)
    ON_UPDATE_COMMAND_UI(ID_BRIDGE_SUSPEND, OnUpdateSuspend)
    ON_UPDATE_COMMAND_UI(ID_APP_EXIT, OnUpdateExit)
    ON_COMMAND(ID_BRIDGE_DISCONNECT, OnDisconnect)
    ON_UPDATE_COMMAND_UI(ID_BRIDGE_DISCONNECT, OnUpdateDisconnect)
    ON_COMMAND(ID_BRIDGE_CONFIGURE, OnConfigure)
    ON_MESSAGE(WM_TRAY_NOTIFY, OnTrayNotify)
    ON_WM_CLOSE()
    ON_COMMAND(ID_HELP, OnHelpContents)
    ON_MESSAGE(WM_BRIDGE_RESTART, OnBridgeRestart)
    ON_MESSAGE(WM_BRIDGE_STATE, OnBridgeState)
    ON_MESSAGE(WM_BRIDGE_ASK, OnBridgeAsk)
    ON_MESSAGE(WM_BRIDGE_ASK_OVER, OnBridgeAskOver)
    ON_MESSAGE(WM_QUERYENDSESSION, OnQueryEndSession)
    ON_MESSAGE(WM_ENDSESSION, OnEndSession)
    ON_WM_TIMER()
END_MESSAGE_MAP()

CMainFrame::CMainFrame() : m_TrayIcon(IDR_TRAY), m_bStarted(0)
{
    PathBesideExecutable("VTBridge.log", g_LogPath, sizeof g_LogPath);
    m_Policies = RefreshStartPolicies();
    SettleLogSwitch();
    m_nTaskbarCreatedMsg = 0;
    SetBridgeWindowAccessor(&MainFrameAccessor);
}

CMainFrame::~CMainFrame()
{
    // Normally OnClose has stopped the relay already and this is a no-op. A failed
    // start-up destroys the frame without WM_CLOSE, and the relay's threads must not
    // outlive the engine they work in. A thread that OnClose's Stop left behind means
    // that it is stopped already: a second Stop would only wait for that thread again.
    if (!m_CommManager.RelayThreadLeftBehind())
        m_CommManager.Stop();
    // A thread that even this Stop left behind still works in the engine's sockets,
    // channels and thread objects: they stay until the process ends, never freed under it.
    if (m_CommManager.RelayThreadLeftBehind()) {
        const char* call = m_CommManager.CallLeftBehind();
        // help: troubleshooting.htm
        LogAlways("MF::~CMainFrame:A thread is still inside %s: the relay's sockets, channels "
                  "and threads are left to the end of the process",
                  call ? call : "the device library");
        return;
    }
    delete &m_CommManager;
}

BOOL CMainFrame::PreCreateWindow(CREATESTRUCTA& cs)
{
    cs.lpszName = MAIN_WINDOW_NAME;
    return CFrameWnd::PreCreateWindow(cs);
}

int CMainFrame::OnCreate(LPCREATESTRUCTA lpCreateStruct)
{
    if (CFrameWnd::OnCreate(lpCreateStruct) == -1)
        return -1;

    // A double click opens the menu, like a single one.
    m_TrayIcon.m_bDefaultItem = FALSE;
    m_TrayIcon.SetOwnerWindow(this, WM_TRAY_NOTIFY);
    m_bStarted = 0;
    m_TrayLook.SetNotify(GetNotify());
    m_TrayLook.SetVisitSign(&m_VisitBar);
    m_TrayLook.Show(RelayState::Suspended);
    m_nTaskbarCreatedMsg = ::RegisterWindowMessageA("TaskbarCreated");
    AllowThroughMessageFilter(m_hWnd, m_nTaskbarCreatedMsg);
    SetTimer(STUCK_TIMER, STUCK_LOOK_MS);

    if (SettleSetting(SETTING_ENABLED, m_Policies.enabled).value != 1)
        return 0;
    RelayCommand command(*this);
    m_TrayLook.Show(RelayState::Suspended);
    StartRelay();
    return 0;
}

bool CMainFrame::EnabledForced() const { return m_Policies.enabled.set; }

void CMainFrame::OnStart()
{
    // The menu greys it; a command from elsewhere (vtctl) is refused here.
    if (EnabledForced() && !m_Policies.enabled.on) {
        LogAlways("MF::OnStart:Start refused: the policy Enabled in %s keeps the bridge Suspended",
                  m_Policies.enabled.where.c_str());
        return;
    }
    m_TrayLook.Show(RelayState::Suspended);
    StartRelay();
}

void CMainFrame::StartRelay()
{
    // Closing (a close or the session's end came while a command waited on the shell):
    // nothing starts any more.
    if (m_bEnding)
        return;
    m_bStarted = 1;
    // A command came while this one waited on the shell: it runs first, and this Start,
    // decided before the wait, is decided again after it.
    if (m_Commands.HasKept()) {
        m_StartOwed = true;
        return;
    }
    m_StartOwed = false;
    RelayCommand command(*this);
    if (m_NotifyAfterVisit)
        m_TrayLook.SetNotify(GetNotify());
    m_NotifyAfterVisit = false;
    m_StartResult = m_CommManager.Start();
    // The relay counts as started in every case (Suspend, then Start, tries again), but
    // Waiting is shown only when something listens.
    RelayState state = RelayState::Waiting;
    if (m_StartResult == START_RETRYING)
        state = RelayState::Retrying;
    else if (m_StartResult == START_REFUSED)
        state = RelayState::Suspended;
    // An unattended PC has nobody to pick Start once the address or the port is there:
    // we ask again until it is.
    if (m_StartResult == START_RETRYING)
        SetTimer(LISTEN_RETRY_TIMER, m_CommManager.RetryDelay());
    else
        KillTimer(LISTEN_RETRY_TIMER);
    m_TrayLook.Show(state);
}

void CMainFrame::OnTimer(UINT_PTR nIDEvent)
{
    if (nIDEvent == STUCK_TIMER) {
        LookAtStuckThread();
        return;
    }
    if (nIDEvent != LISTEN_RETRY_TIMER)
        return;
    if (m_bStarted && m_StartResult == START_RETRYING) {
        if (m_Commands.Busy())
            return;  // the command under way decides; the timer comes again
        StartRelay();
        return;
    }
    // Suspended after a Stop that left a thread behind: what that run held goes back once
    // the thread has come out by itself.
    if (m_CommManager.FinishStop())
        KillTimer(LISTEN_RETRY_TIMER);
}

RelayState CMainFrame::ShownState()
{
    if (m_bStarted && m_StartResult == START_RETRYING)
        return RelayState::Retrying;
    if (m_bStarted && m_StartResult == START_LISTENING)
        return m_CommManager.IsListening() ? RelayState::Waiting : RelayState::Connected;
    return RelayState::Suspended;
}

void CMainFrame::LookAtStuckThread()
{
    if (m_bEnding)
        return;
    switch (m_SessionEnd.Look(::GetTickCount())) {
    case CSessionEndWait::HOLD_WAITING:
        return;
    case CSessionEndWait::HOLD_LAPSED:
        // help: troubleshooting.htm
        LogAlways("MF::OnTimer:No WM_ENDSESSION came within %lu s of WM_QUERYENDSESSION: the "
                  "session goes on, and the bridge may restart itself again",
                  static_cast<unsigned long>(m_SessionEnd.LimitSeconds()));
        break;
    case CSessionEndWait::HOLD_NONE:
        break;
    }
    const char* call = m_CommManager.CallLeftBehind();
    const bool served = m_CommManager.IsConnected() || m_CommManager.OpenQuestion() != 0;
    const bool gaveUp = m_SelfRestart.GaveUp();
    switch (m_SelfRestart.Look(call, served)) {
    case CSelfRestart::SELF_RESTART:
        RestartFresh();
        return;
    case CSelfRestart::SELF_GIVE_UP: {
        const unsigned restarts = m_SelfRestart.Number();
        // help: troubleshooting.htm
        LogAlways("MF::OnTimer:A thread has been inside %s for %lu s, but the bridge has "
                  "restarted itself %u times in the last hour: staying up and refusing viewers "
                  "until the call returns; restart the device-sync software",
                  call, static_cast<unsigned long>(m_SelfRestart.StuckSeconds()), restarts);
        ReportBridgeEvent(VT_EVENT_RESTARTS_EXHAUSTED,
                          {call, std::to_string(m_SelfRestart.StuckSeconds()),
                           std::to_string(restarts)});
        m_TrayLook.SetStranded(true);
        return;
    }
    case CSelfRestart::SELF_WAIT:
        break;
    }
    if (gaveUp && !m_SelfRestart.GaveUp()) {
        // help: troubleshooting.htm
        LogAlways("MF::OnTimer:The thread inside %s has come out", m_SelfRestart.Call().c_str());
        m_TrayLook.SetStranded(false);
        const RelayState state = ShownState();
        if (state != RelayState::Connected)
            m_TrayLook.Show(state);
    }
}

void CMainFrame::RestartFresh()
{
    const std::string call = m_SelfRestart.Call();
    // help: troubleshooting.htm
    LogAlways("MF::OnTimer:A thread has been inside %s for %lu s and no viewer is served: "
              "starting a fresh copy of the bridge and ending (restart %u of at most %u in an "
              "hour)",
              call.c_str(), static_cast<unsigned long>(m_SelfRestart.StuckSeconds()),
              m_SelfRestart.Number(), VT_STUCK_RESTARTS_PER_HOUR);
    // The copy starts the relay by itself exactly when this one runs it now.
    RememberEnabled();
    DWORD error = 0;
    if (!StartFreshCopy(call.c_str(), &error)) {
        // help: troubleshooting.htm
        LogAlways("MF::OnTimer:Could not start a fresh copy of the bridge (error %lu), staying up",
                  static_cast<unsigned long>(error));
        return;
    }
    // Only a copy that started counts against the hour's restarts; it reads the record
    // once this process is gone.
    m_SelfRestart.Started();
    // The copy waits for this process to be gone before it takes the single-copy mutex
    // and the port: the ordinary close, at once.
    m_bEnding = TRUE;
    KillTimer(STUCK_TIMER);
    PostMessage(WM_CLOSE);
}

void CMainFrame::StopRelay()
{
    RelayCommand command(*this);
    // A question that shows is over: the Stop below answers it for the set-up.
    m_Ask.Close();
    KillTimer(LISTEN_RETRY_TIMER);
    m_StoppedRun = m_CommManager.RunNumber();
    if (!m_CommManager.Stop())
        SetTimer(LISTEN_RETRY_TIMER, m_CommManager.RetryDelay());
}

void CMainFrame::OnSuspend()
{
    if (EnabledForced() && m_Policies.enabled.on) {
        LogAlways("MF::OnSuspend:Suspend refused: the policy Enabled in %s keeps the bridge listening",
                  m_Policies.enabled.where.c_str());
        return;
    }
    // Stop blocks this thread; the animation runs on its own and shows that we work.
    m_TrayLook.Show(RelayState::Negotiating);
    StopRelay();
    m_bStarted = 0;
    m_TrayIcon.StopAndShowState(TrayStateIcon(RelayState::Suspended));
}

void CMainFrame::OnUpdateStart(CCmdUI* pCmdUI)
{
    // A relay that could not listen may be started again without a Suspend first; a
    // policy that forces Suspended leaves nothing to start. Forced on, Start stays for a
    // relay that could not listen.
    const bool forcedOff = EnabledForced() && !m_Policies.enabled.on;
    pCmdUI->Enable(!forcedOff && (m_bStarted == 0 || m_StartResult != START_LISTENING));
}

void CMainFrame::OnUpdateSuspend(CCmdUI* pCmdUI)
{
    pCmdUI->Enable(m_bStarted != 0 && !EnabledForced());
}

// Read each time the menu opens, so that a changed policy needs no announcement.
void CMainFrame::OnUpdateExit(CCmdUI* pCmdUI) { pCmdUI->Enable(ExitAllowed()); }

void CMainFrame::RememberEnabled()
{
    // A forced state is the administrator's, not the user's choice: the user's stays for
    // the day the policy goes.
    if (!EnabledForced())
        SetEnabled(m_bStarted != 0);
}

void CMainFrame::OnPolicyChange()
{
    m_Policies = RefreshStartPolicies();
    SettleLogSwitch();
    auto said = [](const PolicySwitch& s) { return !s.set ? "not set" : s.malformed ? "malformed" : s.on ? "1" : "0"; };
    // Any program may announce a policy change, as often as it likes: what changed is
    // always written, the same again only a few times a minute.
    const std::string now = std::string(said(m_Policies.log)) + "/" + said(m_Policies.enabled);
    if (now != m_PoliciesSaid || m_SamePoliciesLine.Allow())
        LogAlways("MF::OnPolicyChange:Policy read again: Log %s, Enabled %s", said(m_Policies.log),
                  said(m_Policies.enabled));
    m_PoliciesSaid = now;
    // Notify counts from the next visit: at once when none is under way, else read again
    // by the Start after it.
    if (m_bStarted && m_CommManager.IsConnected())
        m_NotifyAfterVisit = true;
    else
        m_TrayLook.SetNotify(GetNotify());
    if (EnabledForced()) {
        if (m_Policies.enabled.on && !m_bStarted) {
            // This Start reads every value of the relay anew.
            OnStart();
            return;
        }
        if (!m_Policies.enabled.on && m_bStarted) {
            m_TrayLook.Show(RelayState::Negotiating);
            StopRelay();
            m_bStarted = 0;
            m_TrayIcon.StopAndShowState(TrayStateIcon(RelayState::Suspended));
            return;
        }
    }
    if (m_bStarted)
        ApplyRelayPolicies();
}

void CMainFrame::ApplyRelayPolicies()
{
    switch (m_CommManager.WeighPolicyChange()) {
    case CCommManager::PolicyEffect::UNCHANGED:
        return;
    case CCommManager::PolicyEffect::VIEWER_STAYS:
        // help: troubleshooting.htm
        LogAlways("MF::OnPolicyChange:AllowedViewers, ListenAddress or AskBeforeConnect changed; "
                  "the connected viewer is still allowed and stays, the new values count from "
                  "the end of its visit");
        return;
    case CCommManager::PolicyEffect::END_VIEWER:
        // Said by the comm manager, with the viewer and why.
        RestartRelay();
        return;
    case CCommManager::PolicyEffect::RESTART:
        break;
    }
    // help: troubleshooting.htm
    LogAlways("MF::OnPolicyChange:AllowedViewers, ListenAddress or AskBeforeConnect changed, "
              "starting the listener again");
    // A relay that listens (or sets a visit up) is stopped first; one that retries or was
    // refused by its settings listens nowhere yet and simply starts again, now.
    if (m_StartResult == START_LISTENING)
        RestartRelay();
    else
        StartRelay();
}

void CMainFrame::OnDisconnect()
{
    // A viewer that waits for the person's answer is denied; the set-up then closes it
    // and the relay listens again.
    if (const unsigned question = m_CommManager.OpenQuestion()) {
        m_Ask.Close();
        m_CommManager.AnswerQuestion(question, false);
        return;
    }
    // Also sent by scripts, whatever the menu shows: only a visit under way is ended.
    if (!m_bStarted || !m_CommManager.IsConnected())
        return;
    // help: troubleshooting.htm
    LogAlways("CMainFrame::OnDisconnect:The viewer was disconnected at this PC");
    RestartRelay();
}

void CMainFrame::OnUpdateDisconnect(CCmdUI* pCmdUI)
{
    pCmdUI->Enable(m_CommManager.OpenQuestion() != 0 ||
                   (m_bStarted != 0 && m_CommManager.IsConnected()));
}

LRESULT CMainFrame::OnBridgeAsk(WPARAM wParam, LPARAM lParam)
{
    // Over already (a Stop, or the time ran out before this thread got here): nothing to
    // show.
    const unsigned question = unsigned(wParam);
    if (question == 0 || m_CommManager.OpenQuestion() != question)
        return 0;
    // A question nobody can see is no consent: denied now rather than after the wait.
    if (!m_Ask.Open(m_hWnd, question, static_cast<unsigned long>(lParam)))
        m_CommManager.AnswerQuestion(question, false);
    return 0;
}

LRESULT CMainFrame::OnBridgeAskOver(WPARAM wParam, LPARAM)
{
    m_Ask.Close(unsigned(wParam));
    return 0;
}

void CMainFrame::RestartRelay()
{
    RelayCommand command(*this);
    StopRelay();
    // Both wait on the shell: what comes meanwhile is kept, and StartRelay decides again.
    m_TrayIcon.StopAndShowState(TrayStateIcon(RelayState::Suspended));
    m_TrayLook.Show(RelayState::Suspended);
    StartRelay();
}

bool CMainFrame::StartWanted() const
{
    return m_bStarted && !m_bEnding && !(EnabledForced() && !m_Policies.enabled.on);
}

bool CMainFrame::IsRelayCommand(UINT id)
{
    return id == ID_BRIDGE_START || id == ID_BRIDGE_SUSPEND || id == ID_BRIDGE_DISCONNECT;
}

void CMainFrame::EndRelayCommand()
{
    if (!m_Commands.Leave())
        return;
    m_Commands.RunKept();
    if (m_StartOwed) {
        m_StartOwed = false;
        if (StartWanted())
            StartRelay();
    }
    // A close that came while a command ran: now, the ordinary way, once nothing runs.
    CloseIfIdle();
}

void CMainFrame::CloseIfIdle()
{
    if (m_bCloseWhenIdle && !InUse()) {
        m_bCloseWhenIdle = FALSE;
        PostMessage(WM_CLOSE);
    }
}

void CMainFrame::OnConfigure()
{
    CConfigureDlg dlg;
    const Settled log = LogSetting();
    dlg.m_bEnableLogging = log.value == 1 ? 1 : 0;
    dlg.m_bLoggingByPolicy = log.Forced();
    const Settled notifyNow = SettleSetting(SETTING_NOTIFY), askNow = SettleSetting(SETTING_ASK_BEFORE_CONNECT);
    const bool notify = notifyNow.value == 1, askFirst = askNow.value == 1;
    dlg.m_bNotify = notify ? 1 : 0;
    dlg.m_bNotifyByPolicy = notifyNow.Forced();
    dlg.m_bAskBeforeConnect = askFirst ? 1 : 0;
    dlg.m_bAskByPolicy = askNow.Forced();
    if (dlg.DoModal() != IDOK)
        return;
    // A box the policy sets was greyed: the user's own value stays for the day it goes.
    // Logging follows the box at once, for every thread's next trace (a viewer's trace
    // request adds to it for the rest of its visit).
    if (!log.Forced())
        ChooseLog(dlg.m_bEnableLogging != 0);
    // Stored only when changed from what was shown: a value that the settings file gives
    // is shown, and the user's own value stays what it was unless the user changed the box.
    if ((dlg.m_bNotify != 0) != notify)
        SetNotify(dlg.m_bNotify != 0);
    if ((dlg.m_bAskBeforeConnect != 0) != askFirst)
        SetAskBeforeConnect(dlg.m_bAskBeforeConnect != 0);
    // The next visit's balloons follow at once; the question from the next Start on.
    m_TrayLook.SetNotify(GetNotify());
}

LRESULT CMainFrame::OnBridgeState(WPARAM, LPARAM)
{
    // The relay threads' states are painted here, on our thread, so that none of them waits
    // on the tray while a Stop of ours waits for it. A Suspend that comes inside a shell
    // call here runs at once (its caller waits for it); a close waits for the painting.
    const bool wasPainting = m_bPainting;
    m_bPainting = true;
    m_CommManager.ShowReports();
    m_bPainting = wasPainting;
    CloseIfIdle();
    return 0;
}

LRESULT CMainFrame::OnBridgeRestart(WPARAM wParam, LPARAM)
{
    // A request of a run that we stopped ourselves (a Suspend that closed a set-up under
    // it, say) or of a run long gone comes too late: the user's choice stands.
    const unsigned run = unsigned(wParam);
    if (m_Commands.Busy()) {
        m_Commands.Defer("restart " + std::to_string(run), [this, run] { OnBridgeRestart(run, 0); });
        return 0;
    }
    if (run == m_StoppedRun || run != m_CommManager.RunNumber())
        return 0;
    RestartRelay();
    return 0;
}

void CMainFrame::OnExit()
{
    // Greyed in the menu; vtctl's exit comes here all the same. A close from the system
    // or an installer (WM_CLOSE, the end of the session) is not Exit and ends us.
    if (!ExitAllowed()) {
        LogAlways("MF::OnExit:Exit refused: the policy AllowExit does not allow it");
        return;
    }
    // The next run starts the relay by itself exactly when it runs now.
    RememberEnabled();
    SendMessage(WM_CLOSE);
}

void CMainFrame::CloseAfterCommand()
{
    // A command's dialog is open below us on this thread's stack, and its handler still
    // has to return into this object. The dialogs are found as what they are, this
    // thread's dialogs that we own: the last active popup may as well be the splash
    // (another thread's window) or this window itself.
    DialogSearch search{m_hWnd, {}};
    ::EnumThreadWindows(::GetCurrentThreadId(), CollectDialog, reinterpret_cast<LPARAM>(&search));
    for (HWND hDialog : search.found)
        ::PostMessageA(hDialog, WM_COMMAND, IDCANCEL, 0);
    // OnCommand closes once the outermost command has returned.
    m_bCloseWhenIdle = TRUE;
}

void CMainFrame::OnClose()
{
    // Closing: no fresh copy is started from here on.
    m_bEnding = TRUE;
    KillTimer(STUCK_TIMER);
    // During a command (its dialog, or a relay command waiting on the shell) the window
    // must outlive it: closed once it has returned.
    if (InUse()) {
        CloseAfterCommand();
        return;
    }
    StopRelay();
    m_TrayIcon.RemoveIcon();
    CloseHelpViewers();
    CFrameWnd::OnClose();
}

LRESULT CMainFrame::OnQueryEndSession(WPARAM, LPARAM)
{
    // Nothing to save that needs the user: the session may end. Until Windows says
    // whether it does, no fresh copy is started into a session that is ending; for a
    // bounded time, as anybody may ask this.
    m_SessionEnd.Asked(::GetTickCount());
    return TRUE;
}

LRESULT CMainFrame::OnEndSession(WPARAM wParam, LPARAM lParam)
{
    m_SessionEnd.Answered();
    if (!wParam)
        return 0;  // the end was called off: go on as before
    m_bEnding = TRUE;
    KillTimer(STUCK_TIMER);
    // Windows ends the process soon after this returns, so all of it happens now: the
    // handheld gets its close bytes, the next log-on starts the relay exactly when it
    // runs now, and the icon goes. An update that closes us (the Restart Manager) is no
    // choice of the user's: the stored one stands, and Windows starts us again after it.
    if (lParam & ENDSESSION_CLOSEAPP)
        // help: troubleshooting.htm
        LogAlways("CMainFrame::OnEndSession:Closed by Windows for an update, \"Enabled\" left "
                  "as it was");
    else
        RememberEnabled();
    StopRelay();
    m_TrayIcon.RemoveIcon();
    CloseHelpViewers();
    // Then the ordinary close, so that an end that does not take the process with it
    // still leaves nothing running; during a command's dialog, after the dialog.
    if (InUse())
        CloseAfterCommand();
    else
        PostMessage(WM_CLOSE);
    return 0;
}

void CMainFrame::OnHelpContents()
{
    char path[PATH_BUFFER];
    PathBesideExecutable("VTBridge.chm", path, sizeof path);
    // Without the help file or HTML Help nothing shows, and nothing needs to.
    if (HtmlHelpFn htmlHelp = HtmlHelpEntry())
        htmlHelp(nullptr, path, HH_DISPLAY_TOC, 0);
}

LRESULT CMainFrame::OnTrayNotify(WPARAM wParam, LPARAM lParam)
{
    return m_TrayIcon.HandleNotify(wParam, lParam);
}

BOOL CMainFrame::OnCommand(WPARAM wParam, LPARAM lParam)
{
    // Exit destroys the frame and its tray icon before it returns: nothing to reset.
    if (wParam == ID_APP_EXIT)
        return CFrameWnd::OnCommand(wParam, lParam);
    // A relay command sent while another waits on the shell runs after it.
    const bool relayCommand = HIWORD(wParam) == 0 && IsRelayCommand(LOWORD(wParam));
    if (relayCommand && m_Commands.Busy()) {
        // Start and Suspend are one kind: the later decides.
        const std::string kind = LOWORD(wParam) == ID_BRIDGE_DISCONNECT ? "disconnect" : "run";
        m_Commands.Defer(kind, [this, wParam, lParam] { OnCommand(wParam, lParam); });
        return TRUE;
    }

    // While a command runs (a dialog's modal loop, the blocking Stop of Suspend) a click
    // on the icon only brings us forward. A command run inside another's dialog leaves
    // the flag as that one needs it.
    const BOOL bWasBusy = m_TrayIcon.m_bBusy;
    m_TrayIcon.m_bBusy = TRUE;
    BOOL bHandled;
    if (relayCommand) {
        RelayCommand command(*this);
        bHandled = CFrameWnd::OnCommand(wParam, lParam);
    } else {
        bHandled = CFrameWnd::OnCommand(wParam, lParam);
    }
    m_TrayIcon.m_bBusy = bWasBusy;
    // A close that came during the command's dialog, now that nothing is left open.
    CloseIfIdle();
    return bHandled;
}

UINT CMainFrame::CurrentTrayState()
{
    const HICON hShown = m_TrayIcon.m_iconData.hIcon;
    if (!hShown)
        return 0;
    // State icons are shared: loading one again gives the handle the tray icon holds. In a
    // build for another language the icon shown from start-up came from the executable,
    // the later ones from the language library: look in both.
    const HINSTANCE modules[] = {AfxGetResourceHandle(), AfxGetInstanceHandle()};
    for (HINSTANCE module : modules) {
        for (UINT id : TRAY_STATES) {
            if (::LoadImageA(module, MAKEINTRESOURCEA(id), IMAGE_ICON, 16, 16,
                             LR_SHARED | LR_VGACOLOR) == hShown)
                return id;
        }
    }
    return 0;
}

LRESULT CMainFrame::TellAsker(UINT message, WPARAM asker, const std::string& text)
{
    HWND hAsker = reinterpret_cast<HWND>(asker);
    if (!::IsWindow(hAsker))
        return 0;
    COPYDATASTRUCT data = {message, DWORD(text.size() + 1), const_cast<char*>(text.c_str())};
    // Bounded: an asker that hangs gets no answer, and the tray goes on.
    DWORD_PTR ignored = 0;
    return ::SendMessageTimeoutA(hAsker, WM_COPYDATA, WPARAM(m_hWnd), LPARAM(&data),
                                 SMTO_ABORTIFHUNG | SMTO_BLOCK, DIAGNOSTIC_REPLY_MS,
                                 &ignored) != 0
               ? 1
               : 0;
}

LRESULT CMainFrame::WindowProc(UINT message, WPARAM wParam, LPARAM lParam)
{
    if (message != 0 && message == TrayStateQueryMessage())
        return LRESULT(CurrentTrayState());
    // Diagnostic queries, like the one above: the tooltip as the tray record holds it,
    // the last balloon shown.
    if (message != 0 && message == TrayTipQueryMessage())
        return TellAsker(message, wParam, m_TrayIcon.CurrentTip());
    if (message != 0 && message == BalloonQueryMessage())
        return TellAsker(message, wParam, m_TrayIcon.LastBalloon());

    // Windows announces a changed policy to every top-level window.
    if (message == WM_SETTINGCHANGE && lParam &&
        lstrcmpiA(reinterpret_cast<const char*>(lParam), "Policy") == 0) {
        // While a relay command waits on the shell, after it (announcements collapse).
        auto change = [this] {
            RelayCommand command(*this);
            OnPolicyChange();
        };
        if (m_Commands.Busy())
            m_Commands.Defer("policy", change);
        else
            change();
    }

    if (m_nTaskbarCreatedMsg != 0 && message == m_nTaskbarCreatedMsg) {
        // Explorer has restarted with an empty notification area: show ourselves again.
        const RelayState state = ShownState();
        UINT id = TrayStateIcon(state);
        if (m_TrayLook.Stranded() && (state == RelayState::Waiting || state == RelayState::Retrying))
            id = IDR_STATE_STRANDED;
        // The new area refuses the delete, and the tray icon then adds the icon anew.
        m_TrayIcon.RemoveIcon();
        if (m_TrayIcon.m_bAnimating)
            id = m_TrayIcon.m_nAnimCurrent;
        // The broadcast also comes when the area kept our icon (the delete above then
        // worked and the modify fails): the failure forgets the handle, so a second
        // attempt adds the icon.
        if (!m_TrayIcon.ShowState(id))
            m_TrayIcon.ShowState(id);
    }
    return CFrameWnd::WindowProc(message, wParam, lParam);
}
