// The thread that listens for a viewer, runs the connection set-up and then serves the
// viewer's UI connection in both directions. Serves one viewer per run.
#pragma once

#include "relay/WorkerThread.h"

#include <atomic>

class CActiveSyncStream;
class CMsgBuffer;
class CReplyQueue;
class CSocketComm;
class CVisitLimits;
class IRelayRun;

// How a connection set-up ended.
enum SetupResult {
    SETUP_FAILED = 0,   // the half-made connection is taken down by a restart
    SETUP_DONE = 1,     // the viewer is served
    SETUP_REFUSED = 2,  // the caller was turned away, or had gone already; the listener
                        // stays open
};

// The connection set-up, run by the UI TCP thread on a connection request.
class IConnectionSetup {
public:
    virtual SetupResult StartSocketNThreads() = 0;

protected:
    ~IConnectionSetup() = default;
};

class CUITCPThread : public CWorkerThread {
public:
    CUITCPThread(IRelayRun& run, IConnectionSetup& setup, CSocketComm& tcpListenSocket,
                 CSocketComm& tcpUISocket, CActiveSyncStream& activeSyncUI,
                 CReplyQueue& replies, CVisitLimits& limits);
    DWORD DoWork() override;

    // True while the thread waits on the listener; any thread may ask.
    bool IsListening() const { return m_Listening; }

private:
    // What the thread does after acting on one result of the wait.
    enum Next {
        NEXT_CONTINUE,
        NEXT_LEAVE,
        NEXT_LISTEN_ON,  // a caller was turned away: back to the listener at once
    };
    // Waits on the listener while listening, else one slice on the viewer's UI
    // connection. False when the listener is gone (Stop or a failed set-up closed it).
    bool WaitForEvent(int* code, int* count);
    Next Dispatch(int code, int count, CMsgBuffer& readBuffer, bool* force);
    Next OnConnectionRequest(bool* force);
    Next RelayViewerBytes(CMsgBuffer& readBuffer, int count);
    // Sends the handheld's collected UI replies to the viewer; with onlyWhenFull, only
    // when they have reached their limit.
    void FlushDeviceBytes(bool onlyWhenFull = false);

    IRelayRun& m_Run;
    IConnectionSetup& m_Setup;
    CSocketComm& m_TCPListenSocket;
    CSocketComm& m_TCPUISocket;
    CActiveSyncStream& m_ActiveSyncUI;
    CReplyQueue& m_Replies;
    CVisitLimits& m_Limits;
    std::atomic<bool> m_Listening{false};
};
