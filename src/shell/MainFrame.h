// The program's main window. Never shown: it owns the relay engine and the tray icon,
// receives the tray icon's callbacks, the tray menu's commands and the relay's restart
// request, and keeps the user's choice of running or suspended across runs. One class in
// four files: the commands and the relay (MainFrame.cpp), the settings and a changed
// policy (MainFramePolicy.cpp), the program's ending (MainFrameEnding.cpp) and the fresh
// copy after a stuck device library (MainFrameSelfRestart.cpp).
#pragma once

#include "diag/BridgeNames.h"  // the main window's text and the questions it answers
#include "diag/Policy.h"
#include "diag/SettingOrder.h"
#include "framework/FrameWnd.h"
#include "relay/CommManager.h"
#include "shell/HelpViewer.h"
#include "shell/LineLimit.h"
#include "shell/QuestionPlumbing.h"
#include "shell/RelayCommands.h"
#include "shell/SelfRestart.h"
#include "shell/TrayIcon.h"
#include "shell/VisitBar.h"

class CMainFrame : public CFrameWnd {
    DECLARE_DYNAMIC(CMainFrame)
public:
    CMainFrame();
    ~CMainFrame() override;

    // On the heap, and left there when the frame goes while a relay thread that a Stop
    // left behind still runs: that thread uses its sockets, channels and thread objects
    // until it comes out, which may be never.
    CCommManager& m_CommManager = *new CCommManager;
    CTrayIcon m_TrayIcon;
    // The relay's states as the tray icon shows them; what the relay reports to.
    CTrayLook m_TrayLook{m_TrayIcon};
    // The bar at the top of the screen while a viewer is in control; the tray shows it.
    CVisitBar m_VisitBar{*this, [] { return ShowIndicator(); }};
    BOOL m_bStarted;
    UINT m_nTaskbarCreatedMsg;

    BOOL PreCreateWindow(CREATESTRUCTA& cs) override;
    LRESULT WindowProc(UINT message, WPARAM wParam, LPARAM lParam) override;
    virtual LRESULT OnTrayNotify(WPARAM wParam, LPARAM lParam);

protected:
    BOOL OnCommand(WPARAM wParam, LPARAM lParam) override;

    afx_msg int OnCreate(LPCREATESTRUCTA lpCreateStruct);
    afx_msg void OnStart();
    afx_msg void OnExit();
    afx_msg void OnSuspend();
    afx_msg void OnUpdateStart(CCmdUI* pCmdUI);
    afx_msg void OnUpdateSuspend(CCmdUI* pCmdUI);
    afx_msg void OnUpdateExit(CCmdUI* pCmdUI);
    // Windows announced a policy change: Log and Enabled are read again and take effect.
    void OnPolicyChange();
    // Whether the policy decides between listening and Suspended.
    bool EnabledForced() const;
    // Stores whether the relay runs, for the next start, unless the policy decides it.
    void RememberEnabled();
    afx_msg void OnDisconnect();
    afx_msg void OnUpdateDisconnect(CCmdUI* pCmdUI);
    afx_msg void OnConfigure();
    afx_msg void OnClose();
    afx_msg void OnHelpContents();
    afx_msg LRESULT OnBridgeRestart(WPARAM wParam, LPARAM lParam);
    afx_msg LRESULT OnBridgeState(WPARAM wParam, LPARAM lParam);
    afx_msg LRESULT OnBridgeAsk(WPARAM wParam, LPARAM lParam);
    afx_msg LRESULT OnBridgeAskOver(WPARAM wParam, LPARAM lParam);
    afx_msg LRESULT OnQueryEndSession(WPARAM wParam, LPARAM lParam);
    afx_msg LRESULT OnEndSession(WPARAM wParam, LPARAM lParam);
    afx_msg void OnTimer(UINT_PTR nIDEvent);
    afx_msg void OnSettingChange(UINT uFlags, LPCSTR lpszSection);
    afx_msg LRESULT OnTaskbarCreated(WPARAM wParam, LPARAM lParam);
    // The diagnostic queries (DiagnosticQueries.h).
    afx_msg LRESULT OnTrayStateQuery(WPARAM wParam, LPARAM lParam);
    afx_msg LRESULT OnTrayTipQuery(WPARAM wParam, LPARAM lParam);
    afx_msg LRESULT OnBalloonQuery(WPARAM wParam, LPARAM lParam);

    // The timer that calls Start again while nothing can listen, and that gives back what
    // a stopped run held once a thread it left behind has come out.
    static constexpr UINT_PTR LISTEN_RETRY_TIMER = 1;
    // The look, once a second, at a thread left inside the device library.
    static constexpr UINT_PTR STUCK_TIMER = 2;
    static constexpr UINT STUCK_LOOK_MS = 1000;
    // Starts the relay and shows how that went: Waiting; Retrying, with the retry timer
    // running, while nothing can listen yet; Suspended when the settings forbid it.
    void StartRelay();
    // Every Stop of the frame goes through here: it notes the run it ends, whose restart
    // requests are then dropped, and ends the retries.
    void StopRelay();
    // Stop, then Start at once: the visit or set-up under way ends, the choice to run
    // stays.
    void RestartRelay();
    // The one way the relay is suspended: Stop, then Suspended shown. For the choice to
    // suspend (the user's, or a policy's) the icon animates while Stop blocks this thread,
    // and the relay counts as suspended from then on; for a restart it stays started.
    enum class SuspendFor { CHOICE, RESTART };
    void SuspendRelay(SuspendFor why);

    // The relay's commands (Start, Suspend, Disconnect, a restart, a policy change) run
    // one at a time: one that comes while another waits on the shell is kept and run
    // after it (m_Commands). A command runs inside one of these.
    struct RelayCommand {
        explicit RelayCommand(CMainFrame& frame) : m_Frame(frame) { m_Frame.m_Commands.Enter(); }
        ~RelayCommand() { m_Frame.EndRelayCommand(); }
        RelayCommand(const RelayCommand&) = delete;
        RelayCommand& operator=(const RelayCommand&) = delete;
        CMainFrame& m_Frame;
    };
    CRelayCommands m_Commands;
    // A Start put off because a command came while another waited: decided again once the
    // kept commands have run.
    bool m_StartOwed = false;
    // The end of a command: the kept ones run, then the Start put off (when the relay is
    // still wanted), then a close that came meanwhile.
    void EndRelayCommand();
    // Whether the relay should run now: started, not closing, not forced Suspended.
    bool StartWanted() const;
    // Whether the command id is one of the relay's (run one at a time).
    static bool IsRelayCommand(UINT id);
    // Ends this thread's open dialogs as Cancel would; the close follows once the command
    // that opened them has returned.
    void CloseAfterCommand();

    // Once a second: whether a thread has been left inside the device library long
    // enough, with no viewer served, to start a fresh copy of the program and end
    // (m_SelfRestart decides), or to stay up Stranded when the restarts are used up.
    void LookAtStuckThread();
    // Starts the fresh copy and closes this one; stays up (with a line) when it cannot.
    void RestartFresh();
    // The state the relay is in, as the tray shows it when nothing animates.
    RelayState ShownState();
    CSelfRestart m_SelfRestart = CSelfRestart::ForThisProgram();
    // Closing (for a fresh copy, at Exit, at the end of the session): no fresh copy is
    // started any more. Between WM_QUERYENDSESSION and WM_ENDSESSION none either, for at
    // most VT_SESSION_END_WAIT_S.
    BOOL m_bEnding = FALSE;
    CSessionEndWait m_SessionEnd{SessionEndWaitSeconds() * 1000};

    // The run of the comm manager that the frame stopped last.
    unsigned m_StoppedRun = 0;
    // Log and Enabled as the policy last said them (at start-up, at each announced change,
    // at a Start and a Suspend), and the trace log settled on them.
    StartPolicies m_Policies;
    void ReadStartPolicies();
    PolicySwitch EnabledAsTheMenuOpens() const;
    // Log and Enabled as the last "Policy read again" line said them (empty before the
    // first), and how often the same may be said again.
    std::string m_PoliciesSaid;
    static constexpr unsigned SAME_POLICY_LINES = 5;       // a few, for whoever checks by hand
    static constexpr DWORD SAME_POLICY_LINES_MS = 60000;  // in each minute
    CLineLimit m_SamePoliciesLine{SAME_POLICY_LINES, SAME_POLICY_LINES_MS};
    // How the last Start went.
    StartResult m_StartResult = START_LISTENING;
    // A policy change was announced during a visit: Notify counts from the next one, and
    // the next Start reads it again.
    bool m_NotifyAfterVisit = false;
    // The relay's side of a policy change: what it takes at Start weighed against the new
    // policy, with the listener started again or the excluded viewer ended.
    void ApplyRelayPolicies();
    // A close came while a command's dialog was open.
    BOOL m_bCloseWhenIdle = FALSE;
    // The relay's states are being painted (OnBridgeState): the painting goes on in the
    // comm manager after the shell call that may bring a close, so the close waits for it.
    bool m_bPainting = false;
    // A close or the session's end is stopping the relay and taking the icon away (both
    // wait for the shell).
    int m_nTearingDown = 0;
    // Whether something on this thread's stack still needs the window and its comm manager.
    bool InUse() const
    {
        return m_TrayIcon.m_bBusy || m_Commands.Busy() || m_bPainting || m_nTearingDown != 0;
    }
    // Posts the close that came meanwhile, once nothing needs the window any more.
    void CloseIfIdle();
    // The question before a viewer takes control, while one shows.
    CQuestionPlumbing m_Question{m_CommManager};
    CHelpViewer m_Help;

    DECLARE_MESSAGE_MAP()
};
