// Reads the handheld's UI stream byte by byte into the comm manager's shared buffer,
// from which the UI TCP thread sends the bytes to the viewer.
#pragma once

#include "relay/WorkerThread.h"

class CUIASyncThread : public CWorkerThread {
public:
    DWORD DoWork() override;
};
