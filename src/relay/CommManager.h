// The relay engine's owner object: the listener and the viewer's two connections, the
// two device streams, the three relay threads, the buffer of handheld UI replies, and
// the flags that tell the threads whether to go on. Driven by the main window's thread
// (Start, Stop); the relay threads report the end of a connection through EndConnection.
#pragma once

// Sockets before windows.h, which the headers below may pull in.
#include <winsock2.h>

#include "device/ActiveSyncStream.h"
#include "device/ConnectionProfile.h"
#include "net/SocketComm.h"
#include "net/WinCritSection.h"
#include "net/ViewerAccess.h"
#include "net/WinEvent.h"
#include "relay/MsgBuffer.h"
#include "relay/Protocol.h"
#include "relay/RefusalLimit.h"
#include "relay/ScrTCPThread.h"
#include "relay/UIASyncThread.h"
#include "relay/UITCPThread.h"

#include <atomic>

// How a connection set-up ended.
enum SetupResult {
    SETUP_FAILED = 0,   // the half-made connection is taken down by a restart
    SETUP_DONE = 1,     // the viewer is served
    SETUP_REFUSED = 2,  // the caller was turned away, or had gone already; the listener
                        // stays open
};

// How a Start went.
enum StartResult {
    START_LISTENING = 0,  // the listener is up and the UI TCP thread waits on it
    START_RETRYING = 1,   // nothing listens yet (the address is not there, the port is
                          // taken, a thread of the last run still runs): Start again later
    START_REFUSED = 2,    // the settings keep the relay from listening until corrected
};

class CCommManager {
public:
    CCommManager();
    virtual ~CCommManager();
    CCommManager(const CCommManager&) = delete;
    CCommManager& operator=(const CCommManager&) = delete;

    // Reads who may connect and where to listen ("AllowedViewers", "ListenAddress" in
    // the settings file), makes the listener and starts the UI TCP thread on it. Cheap
    // enough to be called on a timer while it answers START_RETRYING: only the first
    // failure of a series is logged, and the recovery.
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
    // How soon the main window should call Start (or FinishStop) again after
    // START_RETRYING, or after a Stop that left a thread behind.
    DWORD RetryDelay() const
    {
        return m_LeftBehind ? VT_LEFT_BEHIND_POLL_MS : VT_LISTEN_RETRY_MS;
    }
    // The connection set-up, run by the UI TCP thread on a connection request.
    SetupResult StartSocketNThreads();
    // Records the end of a connection and asks the main window for a restart. message
    // (may be null) is logged as it is.
    void EndConnection(const char* message, bool force);
    bool IsStopping() const { return !m_Running; }

    // The relay threads' way to the tray icon: nothing once Stop has left their run
    // behind, so that a thread that comes back late never paints over a later state.
    void TrayAnimateNegotiating();
    void TrayShowConnected();
    void TrayShowSuspended();
    // Writes a refused caller's line (format takes the address, then extra) unless the
    // rate limit holds it back.
    void LogRefusal(unsigned long caller, const char* format, const char* extra = "");

    CSocketComm m_TCPListenSocket;
    CSocketComm m_TCPScrSocket;
    CSocketComm m_TCPUISocket;
    CActiveSyncStream m_ActiveSyncUI;
    CActiveSyncStream m_ActiveSyncScr;
    CConnectionProfile m_Profile;
    CWinCritSection m_UIBufferLock;
    CMsgBuffer m_UIMsgBuffer;
    std::atomic<bool> m_Running;
    CScrTCPThread m_ScrTCPThread;
    CUIASyncThread m_UIASyncThread;
    CUITCPThread m_UITCPThread;
    // Cleared with an exchange, so that of several threads noticing one end at the same
    // moment exactly one asks for the restart.
    std::atomic<bool> m_Connected;

    // Read by Start on the main thread before the UI TCP thread runs; used by it.
    CViewerAccess m_Access;
    std::string m_AccessText;   // the list as written; empty: every address
    bool m_IniPresent = false;  // the settings file is there
    unsigned long m_ListenAddress = INADDR_ANY;  // host byte order
    // The settings kept the last Start from listening (START_REFUSED).
    volatile bool m_StartRefused = false;
    // Counts the runs that Start began. EndConnection posts it with its restart request
    // (as wParam), so that the main window can drop a request of a run it has already
    // stopped itself.
    std::atomic<unsigned> m_Run{0};

private:
    SetupResult FailSetup();
    bool ReadAccessSettings();
    // The always-written line that names the allow list in effect and its source.
    void LogAccessInEffect();

    // Accepts the Screen connection from the UI connection's address within the
    // set-up's time; callers from anywhere else are turned away meanwhile.
    int AcceptScreenConnection();
    // Whether the viewer is still on its UI connection while the set-up waits.
    enum ViewerState { VIEWER_WAITING, VIEWER_SENDING, VIEWER_GONE };
    ViewerState LookAtViewer(int* error);
    void EndVisit();
    // Closes both device channels at once, bounded in every state (see CloseTogether).
    void CloseChannels();

    // The viewer of this visit switched tracing on: its end switches it back to what
    // the settings say.
    std::atomic<bool> m_ViewerTrace{false};

    // One viewer's visit, from its accepted UI connection to the Stop after it: for the
    // lines that tell who came, when and for how long.
    std::atomic<bool> m_VisitOpen{false};
    std::atomic<bool> m_VisitEnded{false};
    DWORD m_VisitStart = 0;
    std::atomic<DWORD> m_VisitEnd{0};

    // Set (under m_TrayLock) when Stop leaves a thread behind, cleared by the next run.
    CWinCritSection m_TrayLock;
    bool m_TrayAbandoned = false;
    // Start has said that a thread of the last run still runs.
    bool m_LeftBehindSaid = false;
    // The last Stop left a thread behind that FinishStop has not yet seen end.
    bool m_LeftBehind = false;
    // The listener could not be made at the last Start; since when.
    bool m_ListenFailing = false;
    DWORD m_ListenFailStart = 0;
    CRefusalLimit m_Refusals;
};
