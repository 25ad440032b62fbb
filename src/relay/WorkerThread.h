// Base of the relay's three threads: owns the thread and its stop event. What the work
// routine uses, each thread is given when it is made.
#pragma once

#include "net/WinEvent.h"

class CWorkerThread {
public:
    CWorkerThread();
    virtual ~CWorkerThread();
    CWorkerThread(const CWorkerThread&) = delete;
    CWorkerThread& operator=(const CWorkerThread&) = delete;

    // Runs on the thread; its result is the thread's exit code.
    virtual DWORD DoWork() = 0;

    // Starts the thread unless one is already started.
    bool Start();
    // Asks the thread to end, waits at most timeoutMs, then terminates it. Always true.
    bool Stop(DWORD timeoutMs);
    // The two halves of a stop that never terminates: ask, then wait at most timeoutMs.
    // Join is true once no thread is left (its handle is then closed); false while it
    // still runs, and the handle stays, so that a later Join or IsRunning can tell when
    // it has gone.
    void RequestStop();
    bool Join(DWORD timeoutMs);
    // A thread was started and has not ended yet.
    bool IsRunning() const;

    static unsigned __stdcall ThreadProc(void* parameter);

    CWinEvent m_Thread;
    CWinEvent m_StopEvent;
    volatile bool m_Started;
    unsigned m_ThreadId;
};
