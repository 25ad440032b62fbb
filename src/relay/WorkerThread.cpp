#include "relay/WorkerThread.h"

#include "net/WinEventList.h"

#include <process.h>

namespace {
// TerminateThread only starts the end of a thread; this long we wait for it to be over.
constexpr DWORD TERMINATE_WAIT_MS = 5000;
}  // namespace

CWorkerThread::CWorkerThread()
    : m_Thread(WE_NONE), m_StopEvent(WE_MANUAL_RESET), m_Started(false), m_ThreadId(0)
{
}

// The owner stops the thread first; here only the handles are closed (by the members).
CWorkerThread::~CWorkerThread() = default;

bool CWorkerThread::Start()
{
    // A held handle means a thread was started and not yet stopped, whether or not it
    // has reached its first instruction: starting again would run two.
    if (m_Started || m_Thread.GetHandle())
        return true;
    // A stop request of the previous run must not end the new one before it begins. The
    // thread does not exist yet, so nobody else touches the event now.
    m_StopEvent.Reset();
    // Through the runtime's thread start, so that its per-thread data are set up.
    unsigned id = 0;
    const uintptr_t thread = _beginthreadex(nullptr, 0, &CWorkerThread::ThreadProc, this, 0, &id);
    if (thread == 0)
        return false;
    m_ThreadId = id;
    HANDLE handle = reinterpret_cast<HANDLE>(thread);
    m_Thread.Attach(handle);
    return true;
}

bool CWorkerThread::Stop(DWORD timeoutMs)
{
    // Decided on the handle, not on m_Started alone: a thread that Start created but that
    // has not run yet must be stopped too, or it would run on unsupervised.
    if (!m_Thread.GetHandle() && !m_Started)
        return true;
    m_StopEvent.Set();
    if (m_Thread.GetHandle()) {
        CWinEventList list;
        list.Add(&m_Thread, nullptr);
        int index = -1;
        if (list.Wait(timeoutMs, &index) != WEL_SIGNALED || index != 0) {
            TerminateThread(m_Thread.GetHandle(), 0);
            WaitForSingleObject(m_Thread.GetHandle(), TERMINATE_WAIT_MS);
        }
        m_Thread.Close();
    }
    m_Started = false;
    return true;
}

void CWorkerThread::RequestStop()
{
    if (m_Thread.GetHandle() || m_Started)
        m_StopEvent.Set();
}

bool CWorkerThread::Join(DWORD timeoutMs)
{
    if (HANDLE thread = m_Thread.GetHandle()) {
        if (WaitForSingleObject(thread, timeoutMs) != WAIT_OBJECT_0)
            return false;
        m_Thread.Close();
    }
    m_Started = false;
    return true;
}

bool CWorkerThread::IsRunning() const
{
    HANDLE thread = m_Thread.GetHandle();
    return thread && WaitForSingleObject(thread, 0) != WAIT_OBJECT_0;
}

unsigned __stdcall CWorkerThread::ThreadProc(void* parameter)
{
    CWorkerThread* self = static_cast<CWorkerThread*>(parameter);
    self->m_Started = true;
    return self->DoWork();
}
