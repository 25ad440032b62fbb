#include "relay/CommManager.h"

#include "diag/EventLog.h"
#include "diag/Log.h"
#include "diag/Policy.h"
#include "diag/SettingOrder.h"
#include "net/Ticks.h"
#include "relay/BridgeWindow.h"
#include "relay/Protocol.h"

CCommManager::CCommManager()
    : m_Running(false), m_Connected(false),
      m_Limits(
          [this] {
              return m_TCPUISocket.GetBytesRead() + m_TCPUISocket.GetBytesWritten() +
                     m_TCPScrSocket.GetBytesRead() + m_TCPScrSocket.GetBytesWritten();
          },
          VisitMinuteMs()),
      m_ScrTCPThread(*this, m_ActiveSyncScr, m_TCPScrSocket),
      m_UIASyncThread(*this, m_ActiveSyncUI, m_UIReplies),
      m_UITCPThread(*this, *this, m_TCPListenSocket, m_TCPUISocket, m_ActiveSyncUI, m_UIReplies,
                    m_Limits),
      m_Setup(CVisitSetup::Parts{*this, m_Connected, m_TCPListenSocket, m_TCPUISocket,
                                 m_TCPScrSocket, m_Device, m_UITCPThread,
                                 m_UIASyncThread, m_ScrTCPThread, m_Settings.Access(), m_Visit,
                                 m_Limits}),
      m_LeftBehind(m_UITCPThread, m_UIASyncThread, m_ScrTCPThread)
{
    m_ActiveSyncUI.m_pProfile = &m_Profile;
    m_ActiveSyncScr.m_pProfile = &m_Profile;
}

// What the set-up's rate limits still hold is told as the set-up goes (~CVisitSetup).
CCommManager::~CCommManager() = default;

namespace {

// The least Stop gives the threads after it has closed what they block on.
constexpr DWORD THREAD_LEAVE_MS = 50;

}  // namespace

CCommManager::TestParts CCommManager::PartsForTest()
{
    return TestParts{m_TCPListenSocket, m_TCPUISocket,  m_TCPScrSocket,
                     m_ActiveSyncUI,    m_ActiveSyncScr, m_UIReplies,
                     m_UITCPThread,     m_UIASyncThread, m_ScrTCPThread};
}

void CCommManager::SetFlagsForTest(bool running, bool connected)
{
    m_Running = running;
    m_Connected = connected;
}

void CCommManager::ReportState(RelayState state)
{
    // Only the UI TCP thread reports, and it owns the UI connection: the viewer's address
    // is read without a lock.
    RelayStatus status;
    status.state = state;
    if (m_Visit.IsOpen()) {
        status.viewer = m_TCPUISocket.GetPeerAddress();
        status.visitStart = m_Visit.StartTick();
    }
    // Shown by the main window's thread, never from here: the tray's calls hold its lock
    // while the shell answers, and meanwhile the main window handles what is sent to it
    // (a Suspend, the end of the session), whose Stop waits for this thread.
    if (!m_Reports.Put(status))
        return;  // a run left behind: the main window shows its own state now
    const BridgeWindow window = GetBridgeWindow();
    if (window.hwnd)
        PostMessageA(window.hwnd, WM_BRIDGE_STATE, 0, 0);
}

void CCommManager::ShowReports()
{
    IRelayStatus* const shown = GetBridgeWindow().status;
    RelayStatus status;
    while (m_Reports.Take(&status))
        if (shown)
            shown->ShowRelayState(status);
}

SetupResult CCommManager::StartSocketNThreads()
{
    if (!m_UITCPThread.IsListening())
        return SETUP_FAILED;
    return m_Setup.Run();
}

CCommManager::PolicyEffect CCommManager::WeighPolicyChange()
{
    return m_Settings.WeighPolicyChange(m_Connected, m_TCPUISocket);
}

bool CCommManager::FinishStop()
{
    if (!m_LeftBehind.AllEnded())
        return false;
    // Every thread of the run has ended. A set-up ended under Stop may have accepted a
    // connection or opened a channel (or been ended in the middle of opening one) after
    // the closes there: close them again (a no-op when they stayed closed).
    m_TCPUISocket.Close();
    m_TCPListenSocket.Close();
    m_TCPScrSocket.Close();
    m_Device.FinishAfterThreads();
    // No relay thread is left to wake.
    m_UIReplies.Discard();
    m_Reports.Open();
    return true;
}

bool CCommManager::RelayThreadLeftBehind()
{
    return m_LeftBehind.StillRunning();
}

const char* CCommManager::CallLeftBehind()
{
    if (const char* job = m_Device.CallLeftBehind())
        return job;
    if (!RelayThreadLeftBehind())
        return nullptr;  // none, or out by itself: FinishStop gives back what it held
    const char* inside = m_Device.CallInProgress();
    return inside ? inside : "IRAPIStream";
}

StartResult CCommManager::Start()
{
    // Started already (a second Start without a Stop between): nothing to do.
    if (m_Running && m_UITCPThread.IsRunning())
        return START_LISTENING;

    // A thread that the last Stop left behind still uses this object's sockets, streams
    // and flags: a new run would hand them to it. Until it has gone nothing listens, so
    // that the next viewer is refused rather than hung; the main window asks again.
    if (!FinishStop()) {
        m_LeftBehind.SayStillRunning();
        return START_RETRYING;
    }
    m_LeftBehind.SayEnded();

    if (!m_Settings.Read()) {
        m_ListenFailures.Forget();
        // A file held open by another program for a moment is read again at the next
        // try, refusing every viewer meanwhile; a fault of the text waits for its fix.
        return m_Settings.IniBusy() ? START_RETRYING : START_REFUSED;
    }
    // Made here, on the caller's thread: bind and listen answer at once, so the caller
    // knows now whether anything listens, and a listener that cannot be made yet is
    // simply tried again by the next Start.
    int error = 0;
    CSocketComm::ListenStep step = CSocketComm::LISTEN_MADE;
    const unsigned long address = m_Settings.ListenAddress();
    if (!m_TCPListenSocket.CreateListener(true, VT_LISTEN_BACKLOG, address,
                                          m_ListenFailures.SameSeries(address), &error, &step)) {
        m_ListenFailures.Failed(address, step, error);
        return START_RETRYING;
    }
    m_ListenFailures.Listening(address);
    m_Settings.LogAccessInEffect();
    m_Setup.BeforeRun();

    // Set here, before the thread exists, rather than by the thread when it begins: a
    // Stop that comes right after Start must find the relay running so that its clearing
    // of the flag is the last word. (The worker's Start clears a stop request left over
    // from the last run, and its Stop stops a thread that has not begun to run yet.)
    m_Running = true;
    ++m_Run;
    if (!m_UITCPThread.Start()) {
        LogAlways("CM::Start:The UI TCP thread could not be started");
        m_Running = false;
        m_TCPListenSocket.Close();
        return START_RETRYING;
    }
    LogIfEnabled("CM::Start:returning");
    return START_LISTENING;
}

void CCommManager::EndConnection(const char* message, bool force)
{
    if (message)
        LogAlways("%s", message);
    m_Visit.NoteEnd();
    // Several threads notice one end at once (the viewer leaves, both streams fail):
    // only the one that finds the viewer still connected asks for the restart.
    const bool wasConnected = m_Connected.exchange(false);
    if (!force && !wasConnected)
        return;
    m_Running = false;
    // The request names its run: a Suspend that has stopped this run by the time the
    // main window reads the request must not see it undone.
    const BridgeWindow window = GetBridgeWindow();
    if (window.hwnd)
        PostMessageA(window.hwnd, WM_BRIDGE_RESTART, WPARAM(m_Run.load()), 0);
}

bool CCommManager::Stop()
{
    const DWORD start = GetTickCount();
    // A set-up in progress is ended rather than waited for: everything it waits on is
    // closed or signalled below, and it fails (and asks for a restart that the main
    // window drops, this run being stopped). A set-up waiting for the handheld is told
    // first, by us and not by the device library, which need not wake it; so is one
    // about to load, until this run's hold on the library is given back.
    m_Device.CancelOpen();
    m_Running = false;
    m_Connected = false;
    m_UITCPThread.RequestStop();
    m_UIASyncThread.RequestStop();
    m_ScrTCPThread.RequestStop();
    // No connection is accepted while we stop: a caller is refused, not queued and reset.
    m_TCPListenSocket.Close();
    m_TCPUISocket.Close();
    m_TCPScrSocket.Close();

    // Take away what the threads block on in the device streams. Both channels' close
    // bytes go out together and share one pause; then RAPI is ended, which breaks every
    // stream: the readers blocked in them, and a writer stuck in a stream the handheld
    // no longer reads, come free at once.
    m_Device.CloseChannels();

    // One deadline for all three threads, counted from the start of Stop, but never
    // sooner than a moment after the closes above, which a thread they have just freed
    // needs to leave.
    const DWORD closed = TickElapsed(start, GetTickCount());
    const DWORD deadline = closed + THREAD_LEAVE_MS > VT_STOP_DEADLINE_MS
                               ? closed + THREAD_LEAVE_MS
                               : VT_STOP_DEADLINE_MS;
    // A thread still running then is left behind (CLeftBehind), never terminated.
    const bool allEnded = m_LeftBehind.Wait(start, deadline);
    // What the threads reported before they ended (or before now) is shown as it was
    // reported, before the caller shows the state it stops in.
    ShowReports();
    if (!allEnded) {
        // From now on it may not paint over what the main window shows.
        m_Reports.Close();
    } else {
        FinishStop();
    }
    m_Setup.AfterStop();
    m_Visit.Close(m_TCPUISocket, m_TCPScrSocket);
    return allEnded;
}

void CCommManager::ReportEndedAtPC(DWORD how)
{
    if (!m_Connected)
        return;
    m_Visit.ReportEnded(VT_EVENT_VISIT_ENDED_AT_PC, m_TCPUISocket, EventText(how));
}

void CCommManager::ReportEndedByPolicy(const std::string& where)
{
    if (!m_Connected)
        return;
    m_Visit.ReportEnded(VT_EVENT_VISIT_ENDED_BY_POLICY, m_TCPUISocket, where);
}
