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
#include "relay/ScrTCPThread.h"
#include "relay/UIASyncThread.h"
#include "relay/UITCPThread.h"

#include <atomic>

// How a connection set-up ended.
enum SetupResult {
    SETUP_FAILED = 0,   // the half-made connection is taken down by a restart
    SETUP_DONE = 1,     // the viewer is served
    SETUP_REFUSED = 2,  // the caller was turned away; the listener stays open
};

class CCommManager {
public:
    CCommManager();
    virtual ~CCommManager();
    CCommManager(const CCommManager&) = delete;
    CCommManager& operator=(const CCommManager&) = delete;

    // Reads who may connect and where to listen ("AllowedViewers", "ListenAddress" in
    // the settings file) and starts the UI TCP thread, which opens the listener. False
    // when the settings keep the relay from listening: a malformed entry, or an address
    // the listener cannot take; the relay then stays idle until the next Start.
    bool Start();
    // Closes sockets and streams, ends the three threads, empties the shared buffer.
    // Always true.
    // setupWaitMs bounds the wait for a set-up in progress to finish first.
    bool Stop(DWORD setupWaitMs = VT_HANDSHAKE_WAIT_MS);
    // The connection set-up, run by the UI TCP thread on a connection request.
    SetupResult StartSocketNThreads();
    // Records the end of a connection and asks the main window for a restart. message
    // (may be null) is logged as it is.
    void EndConnection(const char* message, bool force);
    bool IsStopping() const { return !m_Running; }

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
    CWinEvent m_HandshakeIdle;
    // Cleared with an exchange, so that of several threads noticing one end at the same
    // moment exactly one asks for the restart.
    std::atomic<bool> m_Connected;

    // Read by Start on the main thread before the UI TCP thread runs; used by it.
    CViewerAccess m_Access;
    unsigned long m_ListenAddress = INADDR_ANY;  // host byte order
    // The last Start refused to listen (see Start).
    volatile bool m_StartRefused = false;
    // Counts the runs that Start began. EndConnection posts it with its restart request
    // (as wParam), so that the main window can drop a request of a run it has already
    // stopped itself.
    std::atomic<unsigned> m_Run{0};

private:
    SetupResult FailSetup();
    bool ReadAccessSettings();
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
};
