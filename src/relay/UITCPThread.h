// The thread that listens for a viewer, runs the connection set-up and then serves the
// viewer's UI connection in both directions. Serves one viewer per run.
#pragma once

#include "relay/WorkerThread.h"

class CUITCPThread : public CWorkerThread {
public:
    DWORD DoWork() override;

    // True while the thread waits on the listener. Read by the main frame without a lock.
    volatile bool m_Listening = false;

private:
    // What the thread does after acting on one result of the wait.
    enum Next { NEXT_CONTINUE, NEXT_LEAVE };
    Next RelayViewerBytes(class CMsgBuffer& readBuffer, int count);
    // Sends the handheld's collected UI replies to the viewer; with onlyWhenFull, only
    // when they have reached their limit.
    void FlushDeviceBytes(bool onlyWhenFull = false);
};
