// The relay engine's owner object: the listener and the viewer's two connections, the
// two device streams, the three relay threads, the queue of handheld UI replies, and
// the flags that tell the threads whether to go on. Driven by the main window's thread
// (Start, Stop). Each relay thread is handed what it uses when it is made, and reports
// back through the run's interface (IRelayRun): the end of a connection, the state.
#pragma once

#include "device/ActiveSyncStream.h"
#include "device/ConnectionProfile.h"
#include "diag/Policy.h"
#include "net/SocketComm.h"
#include "net/WinCritSection.h"
#include "net/ViewerAccess.h"
#include "net/WinEvent.h"
#include "relay/Protocol.h"
#include "relay/RefusalLimit.h"
#include "relay/RelayRun.h"
#include "relay/ReplyQueue.h"
#include "relay/ScrTCPThread.h"
#include "relay/StateReports.h"
#include "relay/UIASyncThread.h"
#include "relay/UITCPThread.h"
#include "relay/VisitLimits.h"
#include "relay/ViewerQuestion.h"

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
    // library's own jobs (CRapiDll::CallLeftBehind). For the main window, which restarts
    // the program when it stays so (shell/SelfRestart.h).
    const char* CallLeftBehind();
    // A relay thread that the last Stop left behind still runs (and uses this object's
    // sockets, channels and flags): the object must not be destroyed meanwhile.
    bool RelayThreadLeftBehind();
    // How soon the main window should call Start (or FinishStop) again after
    // START_RETRYING, or after a Stop that left a thread behind.
    DWORD RetryDelay() const
    {
        return m_LeftBehind ? VT_LEFT_BEHIND_POLL_MS : VT_LISTEN_RETRY_MS;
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
    // How the last Start went.
    StartResult LastStartResult() const { return m_LastStart; }
    // Counts the runs that Start began. EndConnection posts it with its restart request
    // (as wParam), so that the main window can drop a request of a run it has already
    // stopped itself.
    unsigned RunNumber() const { return m_Run; }
    // The question to the person at the PC ("AskBeforeConnect"), from the main window's
    // thread: the answer to question number (false when it is over), and the number of
    // the question waiting for one (0: none).
    bool AnswerQuestion(unsigned number, bool allow) { return m_Question.Answer(number, allow); }
    unsigned OpenQuestion() const { return m_Question.Open(); }

    // A policy change announced while the relay runs, from the main window's thread: the
    // policy's AllowedViewers, ListenAddress and AskBeforeConnect as they lie now, weighed
    // against what the last Start took. With a viewer connected, the settings the next
    // Start would take are read (without a line) to see whether they still let it in;
    // one they exclude is said in the log and the Event Log, and the caller ends it.
    enum class PolicyEffect {
        UNCHANGED,     // nothing the relay takes has changed
        RESTART,       // changed, and no viewer is connected: Start again now
        VIEWER_STAYS,  // changed, but the connected viewer is still let in; the Start
                       // after its visit takes the new values
        END_VIEWER,    // changed, and the connected viewer is not let in any more
    };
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
    SetupResult StartSocketNThreads() override;
    // Writes a refused caller's line (format takes the address, then extra) and reports
    // the event (its strings: the address, then extra if it has one) unless the rate
    // limit holds them back.
    void LogRefusal(unsigned long caller, DWORD event, const char* format, const char* extra = "");

    SetupResult FailSetup();
    // The set-up's three steps: the UI connection taken from the listener and let in,
    // its settings byte, then the Screen connection and both device channels (with
    // StartSocketNThreads and the steps' helpers, CommManagerSetup.cpp).
    SetupResult AcceptUIConnection();
    SetupResult ReadUISettings();
    // A caller that left before its settings byte: closed, and written within the rate
    // limit of such callers; the listener goes on (SETUP_REFUSED).
    SetupResult TurnAwayEarlyLeaver();
    // A caller whose UI connection ended (error: its reset's, else 0) before its Screen
    // connection came: nothing of the handheld is open yet, so it is closed and written
    // within a rate limit of its own, and the listener goes on (SETUP_REFUSED).
    SetupResult TurnAwayScreenLeaver(int error);
    // The UI connection's "accepted" line, once per set-up: held until the caller shows
    // itself a viewer (its Screen connection) or something else about it is written.
    void SayUIAccepted();
    SetupResult OpenScreenAndChannels(unsigned char* settings);
    // The settings file's AllowedViewers and ListenAddress, read at every Start; false,
    // said in the log, when they keep the relay from listening (CommManagerSettings.cpp).
    bool ReadAccessSettings();
    // Where the list in effect came from, highest first.
    enum AccessFrom { ACCESS_FROM_POLICY, ACCESS_FROM_INI, ACCESS_FROM_MACHINE, ACCESS_FROM_DEFAULT };
    // What that reading finds. listRefusesAll: the list (or the file it lies in) is
    // unusable, so that no viewer is let in whatever the address.
    struct AccessSettings {
        CViewerAccess access;
        std::string text;  // the list as written; empty: every address
        AccessFrom from = ACCESS_FROM_DEFAULT;
        std::string where;  // the registry key of a list from the policy or the machine
        bool iniPresent = false;
        bool listRefusesAll = false;
        // The file could not be read because another program holds it open without
        // sharing it (a scanner, a backup, an editor): a later try may read it.
        bool iniBusy = false;
        unsigned long listenAddress = INADDR_ANY;  // host byte order
    };
    // The reading itself; say: log and report what is wrong (false: only look).
    bool ReadAccessSettings(AccessSettings* into, bool say);
    // With "AskBeforeConnect" on, asks the person at the PC whether the viewer of the
    // set-up may take control, and says how that went; true: allowed.
    bool AskThePerson();
    // The line and event of a listener that could not be made, by the step that failed.
    void LogListenFailure(CSocketComm::ListenStep step, int error);
    // The always-written line that names the allow list in effect and its source.
    void LogAccessInEffect();
    // Takes a list as the access check; on a bad item logs it (with say) with where (the
    // value's name and place) and refuses everyone.
    bool TakeViewerList(AccessSettings* into, bool say, const std::string& text, AccessFrom from,
                        const std::string& where, const std::string& source);

    // Accepts the Screen connection from the UI connection's address within the
    // set-up's time; callers from anywhere else are turned away meanwhile. SCR_CLOSED:
    // the viewer left first (*leftError: its reset's error, else 0), nothing said yet.
    int AcceptScreenConnection(int* leftError);
    // Whether the viewer is still on its UI connection while the set-up waits.
    enum ViewerState { VIEWER_WAITING, VIEWER_SENDING, VIEWER_GONE };
    ViewerState LookAtViewer(int* error);
    void EndVisit();
    // Closes both device channels at once, bounded in every state (see CloseTogether).
    void CloseChannels();

    // Declared before the threads, which are given them when they are made.
    CSocketComm m_TCPListenSocket;
    CSocketComm m_TCPScrSocket;
    CSocketComm m_TCPUISocket;
    CConnectionProfile m_Profile;
    CActiveSyncStream m_ActiveSyncUI;
    CActiveSyncStream m_ActiveSyncScr;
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

    // Read by Start on the main thread before the UI TCP thread runs; used by it.
    CViewerAccess m_Access;
    std::string m_AccessText;   // the list as written; empty: every address
    bool m_IniPresent = false;  // the settings file is there
    AccessFrom m_AccessFrom = ACCESS_FROM_DEFAULT;
    std::string m_AccessWhere;  // the registry key of a list from the policy or the machine
    unsigned long m_ListenAddress = INADDR_ANY;  // host byte order
    // The policy's values as the last reading of the settings found them.
    RelayPolicies m_TakenPolicies;
    // What the last Start answered (START_REFUSED: the settings kept it from listening).
    std::atomic<StartResult> m_LastStart{START_LISTENING};
    std::atomic<unsigned> m_Run{0};

    // One viewer's visit, from its accepted UI connection to the Stop after it: for the
    // lines that tell who came, when and for how long.
    std::atomic<bool> m_VisitOpen{false};
    std::atomic<bool> m_VisitEnded{false};
    // The handheld's streams were opened for the viewer and the relay began (event 1000
    // reported): only such a visit is reported again when it ends (1001).
    std::atomic<bool> m_VisitBegun{false};
    DWORD m_VisitStart = 0;
    std::atomic<DWORD> m_VisitEnd{0};

    // The UI TCP thread's reports, waiting for the main window. Closed when Stop leaves a
    // thread behind, opened again once every thread of the run has ended.
    CStateReports m_Reports;
    // Start has said that a thread of the last run still runs.
    bool m_LeftBehindSaid = false;
    // The last Start found the settings file held by another program (and said so once):
    // Start answers START_RETRYING, so that the main window tries again on its timer.
    bool m_IniBusy = false;
    // The last Stop left a thread behind that FinishStop has not yet seen end.
    bool m_LeftBehind = false;
    // The listener could not be made at the last Start; since when; the address, step
    // and error of the failure written last.
    bool m_ListenFailing = false;
    DWORD m_ListenFailStart = 0;
    unsigned long m_ListenFailAddress = INADDR_ANY;
    CSocketComm::ListenStep m_ListenFailStep = CSocketComm::LISTEN_MADE;
    int m_ListenFailError = 0;
    CRefusalLimit m_Refusals;
    // Callers that left before their settings byte, limited as the refusals are.
    CRefusalLimit m_EarlyLeavers;
    // Callers that sent their settings byte and left before their Screen connection.
    CRefusalLimit m_ScreenLeavers;
    bool m_UIAcceptedSaid = false;  // this set-up's "UI connection accepted" is written
    // Read by Start on the main thread before the UI TCP thread runs; used by it.
    bool m_AskFirst = false;
    CViewerQuestion m_Question;
};
