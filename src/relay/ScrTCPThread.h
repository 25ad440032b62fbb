// Reads one framed screen message at a time from the handheld's screen stream and
// writes it whole to the viewer's Screen connection.
#pragma once

#include "relay/WorkerThread.h"

class CActiveSyncStream;
class CMsgBuffer;
class CSocketComm;
class IRelayRun;

// The longest screen length L that is buffered. The field could announce up to 4 GiB,
// and a body must be held whole before it is forwarded; a handheld's whole screen is a
// small fraction of this. A longer L ends the connection as a body that cannot be
// buffered does, before anything is allocated or read for it.
constexpr unsigned long VT_SCR_MAX_LENGTH = 64ul * 1024 * 1024;

class CScrTCPThread : public CWorkerThread {
public:
    CScrTCPThread(IRelayRun& run, CActiveSyncStream& activeSyncScr, CSocketComm& tcpScrSocket);
    DWORD DoWork() override;

    // VT_SCR_MAX_LENGTH; tests set a small one before the thread starts.
    unsigned long m_MaxLength = VT_SCR_MAX_LENGTH;

private:
    // Reads one whole message into message (empty on entry). Null when it is there; else
    // the line that ends the connection. *nothing is set when the stream's time-out came
    // before a message began.
    const char* ReadMessage(CMsgBuffer& message, bool* nothing);

    IRelayRun& m_Run;
    CActiveSyncStream& m_ActiveSyncScr;
    CSocketComm& m_TCPScrSocket;
};
