// The relay engine's owner object: the listener and the viewer's two connections, the
// two device streams, the three relay threads, the queue of handheld UI replies, and
// the flags that tell the threads whether to go on. Driven by the main window's thread
// (Start, Stop). Each relay thread is handed what it uses when it is made, and reports
// back through the run's interface (IRelayRun): the end of a connection, the state.
#pragma once

#include "device/ActiveSyncStream.h"
#include "device/ConnectionProfile.h"
#include "device/DeviceLink.h"
#include "net/SocketComm.h"
#include "relay/LeftBehind.h"
#include "relay/ListenFailures.h"
#include "relay/Protocol.h"
#include "relay/RelayRun.h"
#include "relay/RelaySettings.h"
#include "relay/ReplyQueue.h"
#include "relay/ScrTCPThread.h"
#include "relay/StateReports.h"
#include "relay/UIASyncThread.h"
#include "relay/UITCPThread.h"
#include "relay/VisitLimits.h"
#include "relay/VisitRecord.h"
#include "relay/VisitSetup.h"

#include <atomic>

// How a Start went.
enum StartResult {
    START_LISTENING = 0,  // the listener is up and the UI TCP thread waits on it
    START_RETRYING = 1,   // nothing listens yet (the address is not there, the port is
                          // taken, a thread of the last run still runs): Start again later
    START_REFUSED = 2,    // the settings keep the relay from listening until corrected
};

class CCommManager : private IRelayRun, private IConnectionSetup {
public:
    CCommManager();
    virtual ~CCommManager();
    CCommManager(const CCommManager&) = delete;
    CCommManager& operator=(const CCommManager&) = delete;

    // Reads who may connect and where to listen ("AllowedViewers", "ListenAddress" by
    // policy, in the settings file, or the list as the machine's value), makes the listener and starts the UI TCP thread on it. Cheap
    // enough to be called on a timer while it answers START_RETRYING: only the first
    // failure of a series (one address, one cause) is logged, and the recovery.
    StartResult Start();
    // Ends the run at once, in every state: closes what a set-up in progress waits on,
    // the sockets and the streams, and gives the three threads VT_STOP_DEADLINE_MS in all
    // to end. A thread still running then is left behind with a line (never terminated);
    // what it may still use is cleared up once it has ended (FinishStop). False when a
    // thread was left behind.
    bool Stop();
    // The half of Stop that needs every thread of the run ended: what the run held (its
    // hold on RAPI.DLL among it) is given back. Called by Stop, by Start, and by the main
    // window on a timer after a Stop that left a thread behind. False while one still
    // runs; then nothing is touched.
    bool FinishStop();
    // The call into the device library that a thread of ours has been left inside and is
    // still inside, or null: a relay thread that the last Stop left behind (named by the
    // vendor's call under way, "IRAPIStream" for a stream's Read or Write), or one of the
    // library's own jobs (CDeviceLink::CallLeftBehind). For the main window, which restarts
    // the program when it stays so (shell/SelfRestart.h).
    const char* CallLeftBehind();
    // A relay thread that the last Stop left behind still runs (and uses this object's
    // sockets, channels and flags): the object must not be destroyed meanwhile.
    bool RelayThreadLeftBehind();
    // How soon the main window should call Start (or FinishStop) again after
    // START_RETRYING, or after a Stop that left a thread behind.
    DWORD RetryDelay() const
    {
        return m_LeftBehind.Marked() ? VT_LEFT_BEHIND_POLL_MS : VT_LISTEN_RETRY_MS;
    }
    // Records the end of a connection and asks the main window for a restart. message
    // (may be null) is logged as it is.
    void EndConnection(const char* message, bool force) override;
    bool IsStopping() const override { return !m_Running; }
    bool IsConnected() const override { return m_Connected; }
    // The UI TCP thread waits on the listener for a viewer.
    bool IsListening() const { return m_UITCPThread.IsListening(); }
    // The person at the PC ends the visit under way (how: VT_REASON_BY_DISCONNECT,
    // _SUSPEND or _EXIT): its event, before the Stop that follows. Nothing when no viewer
    // controls the handheld. Main thread.
    void ReportEndedAtPC(DWORD how);
    // The same for a visit that a policy's Enabled=0 ends (where: the policy's key).
    void ReportEndedByPolicy(const std::string& where);
    // Counts the runs that Start began. EndConnection posts it with its restart request
    // (as wParam), so that the main window can drop a request of a run it has already
    // stopped itself.
    unsigned RunNumber() const { return m_Run; }
    // The question to the person at the PC ("AskBeforeConnect"), from the main window's
    // thread: the answer to question number (false when it is over), the number of the
    // question waiting for one (0: none), and the time that question has left.
    bool AnswerQuestion(unsigned number, bool allow)
    {
        return m_Setup.Question().Answer(number, allow);
    }
    unsigned OpenQuestion() const { return m_Setup.Question().Open(); }
    DWORD QuestionMsLeft(unsigned number) const
    {
        return m_Setup.Question().MsLeft(number, GetTickCount());
    }

    // A policy change announced while the relay runs, from the main window's thread: how
    // it weighs against what the last Start took (CRelaySettings::WeighPolicyChange).
    using PolicyEffect = CRelaySettings::PolicyEffect;
    PolicyEffect WeighPolicyChange();

    // The main window's thread, on WM_BRIDGE_STATE: shows the states the relay threads
    // have reported since, in order, through the window's IRelayStatus. Stop shows them too.
    void ShowReports();

    // For the relay's tests only: the parts of the engine they look at or stand in for,
    // and the run's flags set as a viewer's connection would set them.
    struct TestParts {
        CSocketComm& listener;
        CSocketComm& uiSocket;
        CSocketComm& screenSocket;
        CActiveSyncStream& uiChannel;
        CActiveSyncStream& screenChannel;
        CReplyQueue& replies;
        CUITCPThread& uiThread;
        CUIASyncThread& uiReader;
        CScrTCPThread& screenThread;
    };
    TestParts PartsForTest();
    void SetFlagsForTest(bool running, bool connected);

private:
    // The run's side of the threads' interfaces.
    void ReportState(RelayState state) override;
    // The set-up of a viewer's visit (CVisitSetup), when the UI TCP thread listens.
    SetupResult StartSocketNThreads() override;

    // Declared before the threads, which are given them when they are made.
    CSocketComm m_TCPListenSocket;
    CSocketComm m_TCPScrSocket;
    CSocketComm m_TCPUISocket;
    CConnectionProfile m_Profile;
    CActiveSyncStream m_ActiveSyncUI;
    CActiveSyncStream m_ActiveSyncScr;
    // The channels' opening and closing, and the device library's life behind them.
    CDeviceLink m_Device{m_ActiveSyncUI, m_ActiveSyncScr};
    CReplyQueue m_UIReplies;
    std::atomic<bool> m_Running;
    // Cleared with an exchange, so that of several threads noticing one end at the same
    // moment exactly one asks for the restart.
    std::atomic<bool> m_Connected;
    // IdleMinutes and MaxVisitMinutes of the visit being served.
    CVisitLimits m_Limits;
    CScrTCPThread m_ScrTCPThread;
    CUIASyncThread m_UIASyncThread;
    CUITCPThread m_UITCPThread;

    std::atomic<unsigned> m_Run{0};

    // The owners of what the relay has learnt to do since: read by Start on the main
    // thread before the UI TCP thread runs (the settings), the record of the viewer's
    // visit, the set-up that the UI TCP thread runs, its reports to the main window, the
    // listener's failures and the threads a Stop left behind.
    CRelaySettings m_Settings;
    CVisitRecord m_Visit;
    CVisitSetup m_Setup;
    // The UI TCP thread's reports, waiting for the main window. Closed when Stop leaves a
    // thread behind, opened again once every thread of the run has ended.
    CStateReports m_Reports;
    CListenFailures m_ListenFailures;
    CLeftBehind m_LeftBehind;
};
