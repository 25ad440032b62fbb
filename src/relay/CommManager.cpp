#include "relay/CommManager.h"

#include "diag/EventLog.h"
#include "diag/Log.h"
#include "diag/Policy.h"
#include "diag/SettingOrder.h"
#include "relay/BridgeWindow.h"
#include "relay/CommManagerPeer.h"
#include "relay/Protocol.h"
#include "net/WinLock.h"

#include <stdio.h>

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
                    m_Limits)
{
    m_ActiveSyncUI.m_pProfile = &m_Profile;
    m_ActiveSyncScr.m_pProfile = &m_Profile;
}

CCommManager::~CCommManager()
{
    // What the rate limit still holds is told before the program ends.
    CRefusalLimit::LogSummary(m_Refusals.Flush(true));
    CRefusalLimit::LogSummary(m_EarlyLeavers.Flush(true), RefusalKind::LeftEarly);
    CRefusalLimit::LogSummary(m_ScreenLeavers.Flush(true), RefusalKind::LeftBeforeScreen);
}

namespace {

void BreakDeviceStreams() { CRapiDll::CeRapiUninit(); }

// The least Stop gives the threads after it has closed what they block on.
constexpr DWORD THREAD_LEAVE_MS = 50;

const char* const THREAD_NAMES[] = {"CUITCPThread", "CUIASyncThread", "CScrTCPThread"};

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
    if (m_VisitOpen) {
        status.viewer = m_TCPUISocket.GetPeerAddress();
        status.visitStart = m_VisitStart;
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

void CCommManager::LogRefusal(unsigned long caller, DWORD event, const char* format,
                              const char* extra)
{
    const RefusalVerdict verdict = m_Refusals.Refused(caller);
    CRefusalLimit::LogSummary(verdict);
    if (!verdict.writeLine)
        return;
    LogAlways(format, FormatIPv4(caller).c_str(), extra);
    if (extra[0])
        ReportBridgeEvent(event, {FormatIPv4(caller), extra});
    else
        ReportBridgeEvent(event, {FormatIPv4(caller)});
}

bool CCommManager::FinishStop()
{
    CWorkerThread* const threads[] = {&m_UITCPThread, &m_UIASyncThread, &m_ScrTCPThread};
    for (CWorkerThread* thread : threads)
        if (!thread->Join(0))
            return false;
    m_LeftBehind = false;
    // Every thread of the run has ended. A set-up ended under Stop may have accepted a
    // connection or opened a channel (or been ended in the middle of opening one) after
    // the closes there: close them again (a no-op when they stayed closed).
    m_TCPUISocket.Close();
    m_TCPListenSocket.Close();
    m_TCPScrSocket.Close();
    m_ActiveSyncUI.ReclaimAbandonedStart();
    m_ActiveSyncScr.ReclaimAbandonedStart();
    if (m_ActiveSyncUI.m_bActive || m_ActiveSyncScr.m_bActive)
        CloseChannels();
    // Every thread that called into RAPI.DLL has ended: now it may go.
    CRapiDll::ReleaseHoldFromLoad();
    // No relay thread is left to wake.
    m_UIReplies.Discard();
    m_Reports.Open();
    return true;
}

bool CCommManager::RelayThreadLeftBehind()
{
    if (!m_LeftBehind)
        return false;
    CWorkerThread* const threads[] = {&m_UITCPThread, &m_UIASyncThread, &m_ScrTCPThread};
    bool running = false;
    for (CWorkerThread* thread : threads)
        running = !thread->Join(0) || running;
    return running;
}

const char* CCommManager::CallLeftBehind()
{
    if (const char* job = CRapiDll::CallLeftBehind())
        return job;
    if (!RelayThreadLeftBehind())
        return nullptr;  // none, or out by itself: FinishStop gives back what it held
    const char* inside = CRapiDll::CallInProgress();
    return inside ? inside : "IRAPIStream";
}

StartResult CCommManager::Start()
{
    // Started already (a second Start without a Stop between): nothing to do.
    if (m_Running && m_UITCPThread.IsRunning())
        return m_LastStart = START_LISTENING;

    // A thread that the last Stop left behind still uses this object's sockets, streams
    // and flags: a new run would hand them to it. Until it has gone nothing listens, so
    // that the next viewer is refused rather than hung; the main window asks again.
    if (!FinishStop()) {
        if (!m_LeftBehindSaid)
            // help: troubleshooting.htm
            LogAlways("CM::Start:A thread of the last run is still running, not listening "
                      "until it has ended");
        m_LeftBehindSaid = true;
        return m_LastStart = START_RETRYING;
    }
    if (m_LeftBehindSaid)
        LogAlways("CM::Start:The last run's threads have ended");
    m_LeftBehindSaid = false;

    if (!ReadAccessSettings()) {
        m_ListenFailing = false;
        // A file held open by another program for a moment is read again at the next
        // try, refusing every viewer meanwhile; a fault of the text waits for its fix.
        return m_LastStart = m_IniBusy ? START_RETRYING : START_REFUSED;
    }
    // Made here, on the caller's thread: bind and listen answer at once, so the caller
    // knows now whether anything listens, and a listener that cannot be made yet is
    // simply tried again by the next Start.
    int error = 0;
    CSocketComm::ListenStep step = CSocketComm::LISTEN_MADE;
    // One failure of a series is written, with the socket layer's own lines: the first,
    // and again when the address (a ListenAddress changed meanwhile) or the cause changes.
    const bool sameSeries = m_ListenFailing && m_ListenFailAddress == m_ListenAddress;
    if (!m_TCPListenSocket.CreateListener(true, VT_LISTEN_BACKLOG, m_ListenAddress, sameSeries,
                                          &error, &step)) {
        if (!sameSeries || step != m_ListenFailStep || error != m_ListenFailError) {
            if (!m_ListenFailing)
                m_ListenFailStart = GetTickCount();
            m_ListenFailing = true;
            m_ListenFailAddress = m_ListenAddress;
            m_ListenFailStep = step;
            m_ListenFailError = error;
            LogListenFailure(step, error);
        }
        return m_LastStart = START_RETRYING;
    }
    if (m_ListenFailing) {
        m_ListenFailing = false;
        const DWORD spent = TickElapsed(m_ListenFailStart, GetTickCount());
        LogAlways("CM::Start:Listening on %s:%u after %lu s of trying",
                  FormatIPv4(m_ListenAddress).c_str(), static_cast<unsigned>(VIEWER_PORT),
                  static_cast<unsigned long>(spent / 1000));
        ReportBridgeEvent(VT_EVENT_LISTENING_AGAIN,
                          {FormatIPv4(m_ListenAddress), std::to_string(VIEWER_PORT),
                           FormatEventNumber(spent / 1000)});
    }
    LogAccessInEffect();
    // A window of such callers that is over is told here, when the relay starts again.
    CRefusalLimit::LogSummary(m_ScreenLeavers.Flush(), RefusalKind::LeftBeforeScreen);
    // Like the list, read anew at every Start.
    m_AskFirst = GetAskBeforeConnect();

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
        return m_LastStart = START_RETRYING;
    }
    LogIfEnabled("CM::Start:returning");
    return m_LastStart = START_LISTENING;
}

void CCommManager::LogListenFailure(CSocketComm::ListenStep step, int error)
{
    const unsigned long every = static_cast<unsigned long>(VT_LISTEN_RETRY_MS / 1000);
    if (step == CSocketComm::LISTEN_INSTALL)
        // help: troubleshooting.htm
        LogAlways("CM::Start:The listener is still in use by another thread, trying again every "
                  "%lu s",
                  every);
    else if (step == CSocketComm::LISTEN_SOCKET || step == CSocketComm::LISTEN_EVENT)
        // help: troubleshooting.htm
        LogAlways("CM::Start:Could not make a socket to listen with (error %d), trying again "
                  "every %lu s",
                  error, every);
    // With the settings' address the socket layer has said why; on every address the
    // likely cause is another program on our port (a copy in another desktop session).
    else if (m_ListenAddress == INADDR_ANY)
        // help: troubleshooting.htm
        LogAlways("CM::Start:Port %u could not be taken (another program may listen "
                  "on it), trying again every %lu s",
                  static_cast<unsigned>(VIEWER_PORT), every);
    else
        // help: troubleshooting.htm
        LogAlways("CM::Start:Could not listen on %s:%u (error %d), trying again every "
                  "%lu s",
                  FormatIPv4(m_ListenAddress).c_str(), static_cast<unsigned>(VIEWER_PORT), error,
                  every);
    ReportBridgeEvent(VT_EVENT_NOT_LISTENING,
                      {FormatIPv4(m_ListenAddress), std::to_string(VIEWER_PORT),
                       std::to_string(error), FormatEventNumber(every)});
}

void CCommManager::EndConnection(const char* message, bool force)
{
    if (message)
        LogAlways("%s", message);
    // The visit is over when its end is first noticed, not when Stop has cleared up.
    if (m_VisitOpen && !m_VisitEnded.exchange(true))
        m_VisitEnd = GetTickCount();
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
    CRapiDll::CancelLoad();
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
    CloseChannels();

    // One deadline for all three threads, counted from the start of Stop, but never
    // sooner than a moment after the closes above, which a thread they have just freed
    // needs to leave.
    const DWORD closed = TickElapsed(start, GetTickCount());
    const DWORD deadline = closed + THREAD_LEAVE_MS > VT_STOP_DEADLINE_MS
                               ? closed + THREAD_LEAVE_MS
                               : VT_STOP_DEADLINE_MS;
    CWorkerThread* const threads[] = {&m_UITCPThread, &m_UIASyncThread, &m_ScrTCPThread};
    bool allEnded = true;
    for (int i = 0; i < 3; ++i) {
        const DWORD spent = TickElapsed(start, GetTickCount());
        const DWORD left = spent < deadline ? deadline - spent : 0;
        if (threads[i]->Join(left))
            continue;
        allEnded = false;
        // Stuck where nothing of ours reaches it (inside the device library, say).
        // Terminating it could leave that library's locks held for good; it is left to
        // come back by itself, and the next run waits for it.
        // help: troubleshooting.htm
        LogAlways("CM::Stop:%s did not end within %lu ms, left behind", THREAD_NAMES[i],
                  static_cast<unsigned long>(deadline));
    }
    m_LeftBehind = !allEnded;
    // What the threads reported before they ended (or before now) is shown as it was
    // reported, before the caller shows the state it stops in.
    ShowReports();
    if (!allEnded) {
        // From now on it may not paint over what the main window shows.
        m_Reports.Close();
    } else {
        FinishStop();
    }
    CRefusalLimit::LogSummary(m_Refusals.Flush());
    CRefusalLimit::LogSummary(m_EarlyLeavers.Flush(), RefusalKind::LeftEarly);
    EndViewerTrace();
    EndVisit();
    return allEnded;
}

void CCommManager::CloseChannels()
{
    CActiveSyncStream* const channels[] = {&m_ActiveSyncUI, &m_ActiveSyncScr};
    CActiveSyncStream::CloseTogether(channels, 2, &BreakDeviceStreams);
}

void CCommManager::EndVisit()
{
    if (!m_VisitOpen)
        return;
    // A Suspend or Exit during the visit ends it here.
    if (!m_VisitEnded.exchange(true))
        m_VisitEnd = GetTickCount();
    m_VisitOpen = false;
    // Every byte of both connections, settings bytes included; the counts and the peer
    // outlive the sockets, which are closed by now.
    const DWORD length = TickElapsed(m_VisitStart, m_VisitEnd);
    const unsigned long long fromViewer =
        m_TCPUISocket.GetBytesRead() + m_TCPScrSocket.GetBytesRead();
    const unsigned long long toViewer =
        m_TCPUISocket.GetBytesWritten() + m_TCPScrSocket.GetBytesWritten();
    LogAlways("CM::Stop:Viewer %s left after %lu.%03lu s, %llu bytes from viewer, %llu bytes "
              "to viewer",
              Peer(m_TCPUISocket).c_str(), static_cast<unsigned long>(length / 1000),
              static_cast<unsigned long>(length % 1000), fromViewer, toViewer);
    // A set-up that ended before the relay began was no visit of the handheld (its
    // line above says how far it got): no end is reported for a start never reported.
    if (!m_VisitBegun.exchange(false))
        return;
    ReportBridgeEvent(VT_EVENT_VISIT_ENDED,
                      {FormatIPv4(m_TCPUISocket.GetPeerAddress()),
                       std::to_string(m_TCPUISocket.GetPeerPort()), FormatEventSeconds(length),
                       FormatEventNumber(fromViewer), FormatEventNumber(toViewer)});
}

void CCommManager::ReportEndedAtPC(DWORD how)
{
    if (!m_VisitBegun || m_VisitEnded || !m_Connected)
        return;
    ReportBridgeEvent(VT_EVENT_VISIT_ENDED_AT_PC,
                      {FormatIPv4(m_TCPUISocket.GetPeerAddress()),
                       std::to_string(m_TCPUISocket.GetPeerPort()), EventText(how)});
}
