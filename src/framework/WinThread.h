// A user-interface thread: its own message loop, PreTranslateMessage, and an object that
// deletes itself when the thread ends (m_bAutoDelete).
#pragma once

#include "framework/CmdTarget.h"

#include <windows.h>

class CWnd;

class CWinThread : public CCmdTarget {
    DECLARE_DYNAMIC(CWinThread)
public:
    CWinThread();
    ~CWinThread() override;

    CWnd* m_pMainWnd = nullptr;  // destroying this window ends the thread's loop
    BOOL m_bAutoDelete = TRUE;
    HANDLE m_hThread = nullptr;
    DWORD m_nThreadID = 0;

    // Starts the thread that runs InitInstance and then Run (or ExitInstance alone when
    // InitInstance fails). CREATE_SUSPENDED leaves it waiting for ResumeThread.
    BOOL CreateThread(DWORD dwCreateFlags = 0, UINT nStackSize = 0,
                      LPSECURITY_ATTRIBUTES lpSecurityAttrs = nullptr);
    DWORD ResumeThread() { return ::ResumeThread(m_hThread); }
    BOOL SetThreadPriority(int nPriority) { return ::SetThreadPriority(m_hThread, nPriority); }
    BOOL PostThreadMessage(UINT message, WPARAM wParam, LPARAM lParam)
    {
        return ::PostThreadMessageA(m_nThreadID, message, wParam, lParam);
    }
    virtual CWnd* GetMainWnd() { return m_pMainWnd; }

    virtual BOOL InitInstance();
    // The message loop; returns ExitInstance's result after WM_QUIT.
    virtual int Run();
    // Gives the windows the message is for, innermost first, a look at it; TRUE: consumed.
    virtual BOOL PreTranslateMessage(MSG* pMsg);
    virtual int ExitInstance();
    // Deletes the object when m_bAutoDelete is set; called as the thread ends.
    virtual void Delete();

    // Message loop helper shared with the application object.
    int RunMessageLoop();

protected:
    MSG m_msgCur = {};  // the last message taken; WM_QUIT's wParam is the exit code

private:
    static unsigned __stdcall ThreadEntry(void* pParam);
};

// The CWinThread of the calling thread (the application object on the main thread),
// or null on threads the framework did not start.
CWinThread* AfxGetThread();

// Creates an object of the run-time class (which must derive from CWinThread) and starts
// its thread. Returns the object, or null when it cannot be created or started.
CWinThread* AfxBeginThread(const CRuntimeClass* pThreadClass,
                           int nPriority = THREAD_PRIORITY_NORMAL, UINT nStackSize = 0,
                           DWORD dwCreateFlags = 0,
                           LPSECURITY_ATTRIBUTES lpSecurityAttrs = nullptr);
