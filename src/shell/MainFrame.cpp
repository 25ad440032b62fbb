#include "shell/MainFrame.h"

#include "diag/EventLog.h"
#include "diag/Log.h"
#include "diag/Policy.h"
#include "diag/SettingOrder.h"
#include "diag/Settings.h"
#include "framework/WinApp.h"
#include "relay/BridgeWindow.h"
#include "res/resource.h"
#include "shell/DiagnosticQueries.h"
#include "shell/MessageFilter.h"

#include <string.h>

#include <vector>

IMPLEMENT_DYNAMIC(CMainFrame, CFrameWnd)

namespace {

constexpr size_t PATH_BUFFER = MAX_PATH;  // 260, as every path buffer of the program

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

// The relay's way to the main window: the frame that is the application's main window.
BridgeWindow MainFrameAccessor()
{
    CWnd* pMain = AfxGetMainWnd();
    if (!pMain || !pMain->IsKindOf(RUNTIME_CLASS(CMainFrame)))
        return BridgeWindow{};
    CMainFrame* pFrame = static_cast<CMainFrame*>(pMain);
    return BridgeWindow{pFrame->m_hWnd, &pFrame->m_TrayLook};
}

// Explorer says it when its notification area is new (it restarted) and empty.
const UINT g_TaskbarCreatedMsg = ::RegisterWindowMessageA("TaskbarCreated");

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
    ON_WM_SETTINGCHANGE()
    ON_REGISTERED_MESSAGE(g_TaskbarCreatedMsg, OnTaskbarCreated)
    ON_REGISTERED_MESSAGE(g_TrayStateQueryMsg, OnTrayStateQuery)
    ON_REGISTERED_MESSAGE(g_TrayTipQueryMsg, OnTrayTipQuery)
    ON_REGISTERED_MESSAGE(g_BalloonQueryMsg, OnBalloonQuery)
END_MESSAGE_MAP()

CMainFrame::CMainFrame() : m_TrayIcon(IDR_TRAY), m_bStarted(0)
{
    PathBesideExecutable("VTBridge.log", g_LogPath, sizeof g_LogPath);
    ReadStartPolicies();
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
    m_nTaskbarCreatedMsg = g_TaskbarCreatedMsg;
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

void CMainFrame::ReadStartPolicies()
{
    m_Policies = RefreshStartPolicies();
    SettleLogSwitch();
}

void CMainFrame::OnStart()
{
    // Started and listening (or serving a viewer): nothing to start, and nothing to show
    // again; the menu greys it, a command from elsewhere (vtctl) changes nothing, least of
    // all what the person at the PC sees of a visit.
    if (m_bStarted && m_StartResult == START_LISTENING)
        return;
    // An Enabled policy corrected without an announcement (reg add, an editor) counts at
    // the Start its Error event asks for.
    ReadStartPolicies();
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

void CMainFrame::StopRelay()
{
    RelayCommand command(*this);
    // A question that shows is over: the Stop below answers it for the set-up.
    m_Question.Over();
    KillTimer(LISTEN_RETRY_TIMER);
    m_StoppedRun = m_CommManager.RunNumber();
    if (!m_CommManager.Stop())
        SetTimer(LISTEN_RETRY_TIMER, m_CommManager.RetryDelay());
}

void CMainFrame::OnSuspend()
{
    // A policy written or removed without an announcement counts here, as at a Start.
    ReadStartPolicies();
    if (EnabledForced() && m_Policies.enabled.on) {
        LogAlways("MF::OnSuspend:Suspend refused: the policy Enabled in %s keeps the bridge listening",
                  m_Policies.enabled.where.c_str());
        return;
    }
    m_CommManager.ReportEndedAtPC(VT_REASON_BY_SUSPEND);
    SuspendRelay(SuspendFor::CHOICE);
}

void CMainFrame::SuspendRelay(SuspendFor why)
{
    // Stop blocks this thread; the animation runs on its own and shows that we work.
    if (why == SuspendFor::CHOICE)
        m_TrayLook.Show(RelayState::Negotiating);
    StopRelay();
    if (why == SuspendFor::CHOICE)
        m_bStarted = 0;
    m_TrayLook.StopAndShow(RelayState::Suspended);
}

void CMainFrame::OnUpdateStart(CCmdUI* pCmdUI)
{
    // A relay that could not listen may be started again without a Suspend first; a
    // policy that forces Suspended leaves nothing to start. Forced on, Start stays for a
    // relay that could not listen.
    const PolicySwitch enabled = EnabledAsTheMenuOpens();
    const bool forcedOff = enabled.set && !enabled.on;
    pCmdUI->Enable(!forcedOff && (m_bStarted == 0 || m_StartResult != START_LISTENING));
}

PolicySwitch CMainFrame::EnabledAsTheMenuOpens() const
{
    // Read as the menu opens, as Exit's is, so that the greying follows a policy written
    // or removed without an announcement; read without a word: the Start or Suspend that
    // the item runs reads it again and says what is wrong with it, where it takes effect.
    return ReadPolicySwitch(POLICY_ENABLED, false, nullptr);
}

void CMainFrame::OnUpdateSuspend(CCmdUI* pCmdUI)
{
    // Greyed only where a policy keeps the bridge listening: one that wants it Suspended
    // (written, not yet announced) is no reason to keep a listening bridge from it.
    const PolicySwitch enabled = EnabledAsTheMenuOpens();
    pCmdUI->Enable(m_bStarted != 0 && !(enabled.set && enabled.on));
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

void CMainFrame::OnDisconnect()
{
    // A viewer that waits for the person's answer is denied; the set-up then closes it
    // and the relay listens again.
    if (m_Question.DenyWaiting())
        return;
    // Also sent by scripts, whatever the menu shows: only a visit under way is ended.
    if (!m_bStarted || !m_CommManager.IsConnected())
        return;
    // help: troubleshooting.htm
    LogAlways("CMainFrame::OnDisconnect:The viewer was disconnected at this PC");
    m_CommManager.ReportEndedAtPC(VT_REASON_BY_DISCONNECT);
    RestartRelay();
}

void CMainFrame::OnUpdateDisconnect(CCmdUI* pCmdUI)
{
    pCmdUI->Enable(m_CommManager.OpenQuestion() != 0 ||
                   (m_bStarted != 0 && m_CommManager.IsConnected()));
}

LRESULT CMainFrame::OnBridgeAsk(WPARAM wParam, LPARAM lParam)
{
    m_Question.Ask(this, unsigned(wParam), static_cast<unsigned long>(lParam));
    return 0;
}

LRESULT CMainFrame::OnBridgeAskOver(WPARAM wParam, LPARAM)
{
    m_Question.Over(unsigned(wParam));
    return 0;
}

void CMainFrame::RestartRelay()
{
    RelayCommand command(*this);
    // Both wait on the shell: what comes meanwhile is kept, and StartRelay decides again.
    SuspendRelay(SuspendFor::RESTART);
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

LRESULT CMainFrame::OnBridgeState(WPARAM, LPARAM)
{
    // The relay threads' states are painted here, on our thread, so that none of them waits
    // on the tray while a Stop of ours waits for it. A Suspend that comes inside a shell
    // call here runs at once (its caller waits for it); a close waits for the painting.
    const bool wasPainting = m_bPainting;
    const unsigned commandsBefore = m_Commands.Entered();
    m_bPainting = true;
    m_CommManager.ShowReports();
    m_bPainting = wasPainting;
    // A command that ran inside the painting (a Suspend, say) showed its own state, and
    // the rest of the painting then showed the older report's over it: the command's
    // state is the last word. (A visit's state comes with its viewer in a report of its
    // own, never from here.)
    if (m_Commands.Entered() != commandsBefore && !m_Commands.Busy()) {
        const RelayState state = ShownState();
        if (state != RelayState::Connected)
            m_TrayLook.StopAndShow(state);
    }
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

void CMainFrame::OnHelpContents()
{
    char path[PATH_BUFFER];
    PathBesideExecutable("VTBridge.chm", path, sizeof path);
    // Without the help file or HTML Help nothing shows, and nothing needs to.
    m_Help.ShowContents(path);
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

LRESULT CMainFrame::OnTrayStateQuery(WPARAM, LPARAM) { return LRESULT(m_TrayIcon.ShownState()); }

// Diagnostic queries, like the one above: the tooltip as the tray record holds it, the
// last balloon shown.
LRESULT CMainFrame::OnTrayTipQuery(WPARAM wParam, LPARAM)
{
    return TellAsker(m_hWnd, g_TrayTipQueryMsg, wParam, m_TrayIcon.CurrentTip());
}

LRESULT CMainFrame::OnBalloonQuery(WPARAM wParam, LPARAM)
{
    return TellAsker(m_hWnd, g_BalloonQueryMsg, wParam, m_TrayIcon.LastBalloon());
}

// Windows announces a changed policy to every top-level window.
void CMainFrame::OnSettingChange(UINT, LPCSTR lpszSection)
{
    if (!lpszSection || lstrcmpiA(lpszSection, "Policy") != 0)
        return;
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

LRESULT CMainFrame::OnTaskbarCreated(WPARAM, LPARAM)
{
    // Explorer has restarted with an empty notification area: show ourselves again, in
    // the state shown last (an animation from its current frame).
    if (m_nTaskbarCreatedMsg != 0)
        m_TrayLook.ShowAgain();
    return 0;
}

// Every message of ours has its entry in the map.
LRESULT CMainFrame::WindowProc(UINT message, WPARAM wParam, LPARAM lParam)
{
    return CFrameWnd::WindowProc(message, wParam, lParam);
}
