// The main window's look, once a second, at a thread left inside the device library: a
// fresh copy of the program started in this one's place, or the bridge kept up Stranded
// when the hour's restarts are used up (CSelfRestart decides which).
#include "shell/MainFrame.h"

#include "diag/EventLog.h"
#include "diag/Log.h"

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
                          {call, FormatEventNumber(m_SelfRestart.StuckSeconds()),
                           FormatEventNumber(restarts)});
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
