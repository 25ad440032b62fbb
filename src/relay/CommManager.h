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
#include "net/WinEvent.h"
#include "relay/MsgBuffer.h"
#include "relay/ScrTCPThread.h"
#include "relay/UIASyncThread.h"
#include "relay/UITCPThread.h"

#include <atomic>

class CCommManager {
public:
    CCommManager();
    virtual ~CCommManager();
    CCommManager(const CCommManager&) = delete;
    CCommManager& operator=(const CCommManager&) = delete;

    // Starts the UI TCP thread, which opens the listener.
    bool Start();
    // Closes sockets and streams, ends the three threads, empties the shared buffer.
    // Always true.
    bool Stop();
    // The connection set-up, run by the UI TCP thread on a connection request.
    bool StartSocketNThreads();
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

private:
    bool FailSetup();
};
