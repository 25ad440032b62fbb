// The relay threads of a run that Stop could not see end in its time. Each is named in
// the log and left to come back by itself (terminating it could leave the device
// library's locks held for good), and the next run waits, said once, until all have
// ended. The three threads are handed over when it is made, in the order Stop ends them.
#pragma once

#include <windows.h>

class CWorkerThread;

class CLeftBehind {
public:
    CLeftBehind(CWorkerThread& uiThread, CWorkerThread& uiReader, CWorkerThread& screenThread);

    // Stop: waits for each thread in turn until deadline ms after start; one still
    // running then is named in the log and left behind. True when every thread ended.
    bool Wait(DWORD start, DWORD deadline);
    // Every thread of the run has ended (asked without waiting): the last Stop's mark is
    // cleared. False while one still runs.
    bool AllEnded();
    // A thread that the last Stop left behind still runs.
    bool StillRunning();
    // The last Stop left a thread behind that AllEnded has not yet seen end.
    bool Marked() const { return m_LeftBehind; }
    // Start, which does not listen while one runs: said once for the whole wait, and
    // again once they have all ended.
    void SayStillRunning();
    void SayEnded();

private:
    CWorkerThread* const m_Threads[3];
    bool m_LeftBehind = false;
    bool m_LeftBehindSaid = false;  // Start has said that a thread still runs
};
