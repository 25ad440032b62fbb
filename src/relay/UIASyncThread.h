// Reads the handheld's UI stream byte by byte into the reply queue, from which the UI TCP
// thread sends the bytes to the viewer.
#pragma once

#include "relay/WorkerThread.h"

class CActiveSyncStream;
class CReplyQueue;
class IRelayRun;

class CUIASyncThread : public CWorkerThread {
public:
    CUIASyncThread(IRelayRun& run, CActiveSyncStream& activeSyncUI, CReplyQueue& replies);
    DWORD DoWork() override;

private:
    IRelayRun& m_Run;
    CActiveSyncStream& m_ActiveSyncUI;
    CReplyQueue& m_Replies;
};
