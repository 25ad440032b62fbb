#include "relay/LeftBehind.h"

#include "diag/Log.h"
#include "net/Ticks.h"
#include "relay/WorkerThread.h"

namespace {

const char* const THREAD_NAMES[] = {"CUITCPThread", "CUIASyncThread", "CScrTCPThread"};

}  // namespace

CLeftBehind::CLeftBehind(CWorkerThread& uiThread, CWorkerThread& uiReader,
                         CWorkerThread& screenThread)
    : m_Threads{&uiThread, &uiReader, &screenThread}
{
}

bool CLeftBehind::Wait(DWORD start, DWORD deadline)
{
    bool allEnded = true;
    for (int i = 0; i < 3; ++i) {
        const DWORD spent = TickElapsed(start, GetTickCount());
        const DWORD left = spent < deadline ? deadline - spent : 0;
        if (m_Threads[i]->Join(left))
            continue;
        allEnded = false;
        // Stuck where nothing of ours reaches it (inside the device library, say).
        // Terminating it could leave that library's locks held for good; it is left to
        // come back by itself, and the next run waits for it.
        // help: troubleshooting.htm
        LogAlways("CM::Stop:%s did not end within %lu ms, left behind", THREAD_NAMES[i],
                  static_cast<unsigned long>(deadline));
    }
    m_LeftBehind = !allEnded;
    return allEnded;
}

bool CLeftBehind::AllEnded()
{
    for (CWorkerThread* thread : m_Threads)
        if (!thread->Join(0))
            return false;
    m_LeftBehind = false;
    return true;
}

bool CLeftBehind::StillRunning()
{
    if (!m_LeftBehind)
        return false;
    bool running = false;
    for (CWorkerThread* thread : m_Threads)
        running = !thread->Join(0) || running;
    return running;
}

void CLeftBehind::SayStillRunning()
{
    if (!m_LeftBehindSaid)
        // help: troubleshooting.htm
        LogAlways("CM::Start:A thread of the last run is still running, not listening "
                  "until it has ended");
    m_LeftBehindSaid = true;
}

void CLeftBehind::SayEnded()
{
    if (m_LeftBehindSaid)
        LogAlways("CM::Start:The last run's threads have ended");
    m_LeftBehindSaid = false;
}
