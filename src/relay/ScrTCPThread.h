// Reads one framed screen message at a time from the handheld's screen stream and
// writes it whole to the viewer's Screen connection.
#pragma once

#include "relay/WorkerThread.h"

class CScrTCPThread : public CWorkerThread {
public:
    DWORD DoWork() override;
};
