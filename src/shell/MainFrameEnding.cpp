// How the program ends: Exit from the menu, a close from the system or an installer, and
// the end of the session. Each may come while a command's dialog or the tray's shell call
// runs below it on this thread's stack, or inside another ending: the window outlives
// what still has to return into it, and the relay is stopped once.
#include "shell/MainFrame.h"

#include "diag/EventLog.h"
#include "diag/Log.h"
#include "diag/Policy.h"
#include "shell/OwnedDialogs.h"

void CMainFrame::CloseIfIdle()
{
    if (m_bCloseWhenIdle && !InUse()) {
        m_bCloseWhenIdle = FALSE;
        PostMessage(WM_CLOSE);
    }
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
    m_CommManager.ReportEndedAtPC(VT_REASON_BY_EXIT);
    SendMessage(WM_CLOSE);
}

void CMainFrame::CloseAfterCommand()
{
    // A command's dialog is open below us on this thread's stack, and its handler still
    // has to return into this object. The dialogs are found as what they are, this
    // thread's dialogs that we own: the last active popup may as well be the splash
    // (another thread's window) or this window itself.
    for (HWND hDialog : DialogsOfThisThreadOwnedBy(m_hWnd))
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
    // The relay's stop and the icon's delete wait for the shell, and what is sent to the
    // window meanwhile is handled inside: a second close or the session's end then waits
    // for this one, which ends the program anyway.
    ++m_nTearingDown;
    StopRelay();
    m_TrayIcon.RemoveIcon();
    m_Help.CloseAll();
    --m_nTearingDown;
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
    // Inside a close (or another session's end) that waits for the shell: that one
    // stops the relay and ends the program; only the choice is this one's to keep.
    if (m_nTearingDown) {
        if (!(lParam & ENDSESSION_CLOSEAPP))
            RememberEnabled();
        return 0;
    }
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
    ++m_nTearingDown;
    StopRelay();
    m_TrayIcon.RemoveIcon();
    m_Help.CloseAll();
    --m_nTearingDown;
    // Then the ordinary close, so that an end that does not take the process with it
    // still leaves nothing running; during a command's dialog, after the dialog.
    if (InUse())
        CloseAfterCommand();
    else
        PostMessage(WM_CLOSE);
    return 0;
}
