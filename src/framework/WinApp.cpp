#include "framework/WinApp.h"

#include "framework/Wnd.h"

#include <commctrl.h>

IMPLEMENT_DYNAMIC(CWinApp, CWinThread)

namespace vtfw {
void SetCurrentThread(CWinThread* pThread);
}

namespace {

// The framework's one piece of process state: the application object and the
// handles it runs with.
struct ModuleState {
    CWinApp* pApp = nullptr;
    HINSTANCE hInstance = nullptr;
    HINSTANCE hResource = nullptr;
} s_module;

}  // namespace

CWinApp::CWinApp(LPCSTR lpszAppName)
{
    s_module.pApp = this;
    if (lpszAppName)
        m_strAppName = lpszAppName;
    m_bAutoDelete = FALSE;
}

CWinApp::~CWinApp()
{
    if (s_module.pApp == this)
        s_module.pApp = nullptr;
    m_hThread = nullptr;  // never ours to close: the process's main thread
}

BOOL CWinApp::InitInstance() { return TRUE; }

int CWinApp::Run() { return RunMessageLoop(); }

int CWinApp::ExitInstance() { return CWinThread::ExitInstance(); }

namespace {

int ShowMessageBox(LPCSTR lpszPrompt, UINT nType, const std::string& appName)
{
    if ((nType & MB_ICONMASK) == 0) {
        const UINT buttons = nType & MB_TYPEMASK;
        if (buttons == MB_OK || buttons == MB_OKCANCEL)
            nType |= MB_ICONEXCLAMATION;
        else if (buttons == MB_YESNO || buttons == MB_YESNOCANCEL)
            nType |= MB_ICONQUESTION;
    }
    std::string caption = AfxLoadString(AFX_IDS_APP_TITLE);
    if (caption.empty())
        caption = appName;
    CWnd* pMain = AfxGetMainWnd();
    HWND hOwner = pMain && ::IsWindowVisible(pMain->m_hWnd) ? pMain->m_hWnd : nullptr;
    return ::MessageBoxA(hOwner, lpszPrompt, caption.c_str(), nType);
}

}  // namespace

int CWinApp::DoMessageBox(LPCSTR lpszPrompt, UINT nType, UINT)
{
    return ShowMessageBox(lpszPrompt, nType, m_strAppName);
}

CWinApp* AfxGetApp() { return s_module.pApp; }

CWnd* AfxGetMainWnd()
{
    CWinThread* pThread = AfxGetThread();
    if (pThread && pThread->m_pMainWnd)
        return pThread->m_pMainWnd;
    return s_module.pApp ? s_module.pApp->m_pMainWnd : nullptr;
}

HINSTANCE AfxGetInstanceHandle()
{
    return s_module.hInstance ? s_module.hInstance : ::GetModuleHandleA(nullptr);
}

HINSTANCE AfxGetResourceHandle()
{
    return s_module.hResource ? s_module.hResource : AfxGetInstanceHandle();
}

void AfxSetResourceHandle(HINSTANCE hInstResource) { s_module.hResource = hInstResource; }

std::string AfxLoadString(UINT nID)
{
    // A string resource holds at most 4,096 characters in its block.
    char buffer[4097];
    const int length = ::LoadStringA(AfxGetResourceHandle(), nID, buffer, int(sizeof buffer));
    return std::string(buffer, length > 0 ? size_t(length) : 0);
}

int AfxMessageBox(LPCSTR lpszText, UINT nType, UINT nIDHelp)
{
    CWinApp* pApp = AfxGetApp();
    if (pApp)
        return pApp->DoMessageBox(lpszText, nType, nIDHelp);
    return ShowMessageBox(lpszText, nType, std::string());
}

int AfxMessageBox(UINT nIDPrompt, UINT nType, UINT nIDHelp)
{
    return AfxMessageBox(AfxLoadString(nIDPrompt).c_str(), nType, nIDHelp ? nIDHelp : nIDPrompt);
}

int AfxWinMain(HINSTANCE hInstance, HINSTANCE, LPSTR lpCmdLine, int nCmdShow)
{
    CWinApp* pApp = AfxGetApp();
    if (!pApp)
        return -1;
    s_module.hInstance = hInstance;
    pApp->m_hInstance = hInstance;
    pApp->m_lpCmdLine = lpCmdLine;
    pApp->m_nCmdShow = nCmdShow;
    pApp->m_nThreadID = ::GetCurrentThreadId();
    if (pApp->m_strAppName.empty())
        pApp->m_strAppName = AfxLoadString(AFX_IDS_APP_TITLE);

    // The manifest asks for common controls 6; loading the library activates them.
    INITCOMMONCONTROLSEX icc = {sizeof icc, ICC_STANDARD_CLASSES | ICC_WIN95_CLASSES};
    ::InitCommonControlsEx(&icc);

    vtfw::SetCurrentThread(pApp);
    int code;
    if (!pApp->InitInstance()) {
        // A main window made before the failure goes now (the frame deletes itself).
        if (pApp->m_pMainWnd)
            pApp->m_pMainWnd->DestroyWindow();
        code = pApp->ExitInstance();
    } else {
        code = pApp->Run();
    }
    vtfw::SetCurrentThread(nullptr);
    return code;
}

// Here rather than in a file of its own: this object is linked whenever a program has
// an application object, and the runtime's start-up looks for WinMain only after our
// library has been searched.
extern "C" int WINAPI WinMain(HINSTANCE hInstance, HINSTANCE hPrevInstance, LPSTR lpCmdLine,
                              int nCmdShow)
{
    return AfxWinMain(hInstance, hPrevInstance, lpCmdLine, nCmdShow);
}
