/*
 * Runs a message loop on its own thread and ties that thread to its object through a thread-local
 * pointer. AfxBeginThread makes the object from its class record, and ThreadEntry then calls
 * InitInstance, Run or ExitInstance, and finally Delete.
 */
#include "framework/WinThread.h"

#include "framework/WinApp.h"
#include "framework/Wnd.h"

#include <process.h>

IMPLEMENT_DYNAMIC(CWinThread, CCmdTarget)

namespace {
thread_local CWinThread* t_pCurrentThread = nullptr;
}

namespace vtfw {
void SetCurrentThread(CWinThread* pThread) { t_pCurrentThread = pThread; }
}  // namespace vtfw

CWinThread* AfxGetThread() { return t_pCurrentThread; }

CWinThread::CWinThread() = default;

CWinThread::~CWinThread()
{
    if (m_hThread)
        ::CloseHandle(m_hThread);
}

BOOL CWinThread::CreateThread(DWORD dwCreateFlags, UINT nStackSize,
                              LPSECURITY_ATTRIBUTES lpSecurityAttrs)
{
    unsigned id = 0;
    // Created suspended whatever the caller asked, so that the handle and id are stored before the
    // thread can run and delete the object.
    HANDLE hThread = reinterpret_cast<HANDLE>(
        _beginthreadex(lpSecurityAttrs, nStackSize, &ThreadEntry, this, CREATE_SUSPENDED, &id));
    if (!hThread)
        return FALSE;
    m_hThread = hThread;
    m_nThreadID = id;
    // From here on the thread may end and delete this object at any time.
    if (!(dwCreateFlags & CREATE_SUSPENDED))
        ::ResumeThread(hThread);
    return TRUE;
}

unsigned __stdcall CWinThread::ThreadEntry(void* pParam)
{
    CWinThread* pThread = static_cast<CWinThread*>(pParam);
    t_pCurrentThread = pThread;
    const int code = pThread->InitInstance() ? pThread->Run() : pThread->ExitInstance();
    // Cleared before Delete, so AfxGetThread no longer returns an object that is going away.
    t_pCurrentThread = nullptr;
    pThread->Delete();
    return unsigned(code);
}

BOOL CWinThread::InitInstance() { return FALSE; }

int CWinThread::Run() { return RunMessageLoop(); }

int CWinThread::RunMessageLoop()
{
    for (;;) {
        const BOOL got = ::GetMessageA(&m_msgCur, nullptr, 0, 0);
        // GetMessageA returns 0 for WM_QUIT and -1 on error; both end the loop.
        if (got == 0 || got == -1)
            break;
        if (!PreTranslateMessage(&m_msgCur)) {
            ::TranslateMessage(&m_msgCur);
            ::DispatchMessageA(&m_msgCur);
        }
    }
    return ExitInstance();
}

BOOL CWinThread::PreTranslateMessage(MSG* pMsg)
{
    // A message posted to the thread has no window, so this walk is skipped and the message is
    // dispatched as usual.
    for (HWND hWnd = pMsg->hwnd; hWnd; hWnd = ::GetParent(hWnd)) {
        CWnd* pWnd = CWnd::FromHandlePermanent(hWnd);
        if (pWnd && pWnd->PreTranslateMessage(pMsg))
            return TRUE;
    }
    return FALSE;
}

int CWinThread::ExitInstance()
{
    // After PostQuitMessage(3) the result is 3; with m_msgCur still zeroed it is 0.
    return m_msgCur.message == WM_QUIT ? int(m_msgCur.wParam) : 0;
}

void CWinThread::Delete()
{
    if (m_bAutoDelete)
        delete this;
}

CWinThread* AfxBeginThread(const CRuntimeClass* pThreadClass, int nPriority, UINT nStackSize,
                           DWORD dwCreateFlags, LPSECURITY_ATTRIBUTES lpSecurityAttrs)
{
    // This check is what makes the static_cast below valid.
    if (!pThreadClass || !pThreadClass->IsDerivedFrom(RUNTIME_CLASS(CWinThread)))
        return nullptr;
    CObject* pObject = pThreadClass->CreateObject();
    if (!pObject)
        return nullptr;
    CWinThread* pThread = static_cast<CWinThread*>(pObject);
    // Kept suspended so that the priority is set before the thread's first instruction.
    if (!pThread->CreateThread(dwCreateFlags | CREATE_SUSPENDED, nStackSize, lpSecurityAttrs)) {
        delete pThread;
        return nullptr;
    }
    HANDLE hThread = pThread->m_hThread;
    ::SetThreadPriority(hThread, nPriority);
    if (!(dwCreateFlags & CREATE_SUSPENDED))
        ::ResumeThread(hThread);
    return pThread;
}
