// The application object: one global instance per program, constructed before WinMain
// (which the framework provides) runs its InitInstance and message loop.
#pragma once

#include "framework/WinThread.h"

#include <windows.h>

#include <string>

// The application title string: message box captions.
#ifndef AFX_IDS_APP_TITLE
#define AFX_IDS_APP_TITLE 57344
#endif

class CWinApp : public CWinThread {
    DECLARE_DYNAMIC(CWinApp)
public:
    // Registers the object as the application; there is one per process.
    explicit CWinApp(LPCSTR lpszAppName = nullptr);
    ~CWinApp() override;

    HINSTANCE m_hInstance = nullptr;
    LPSTR m_lpCmdLine = nullptr;
    int m_nCmdShow = SW_SHOWNORMAL;
    std::string m_strAppName;  // from the constructor, else the application title string

    BOOL InitInstance() override;  // TRUE: run the message loop
    int Run() override;
    int ExitInstance() override;
    void Delete() override {}  // a global object: never deleted by the framework

    // Shows a message box with the application title as caption.
    virtual int DoMessageBox(LPCSTR lpszPrompt, UINT nType, UINT nIDPrompt);
};

CWinApp* AfxGetApp();
// The calling UI thread's main window if it has one, else the application's.
CWnd* AfxGetMainWnd();
HINSTANCE AfxGetInstanceHandle();
// Where every resource of the framework (strings, icons, menus, bitmaps, dialogs) is
// loaded from; the executable unless switched, for example to a language library.
HINSTANCE AfxGetResourceHandle();
void AfxSetResourceHandle(HINSTANCE hInstResource);

// A string resource from the resource handle; empty when missing.
std::string AfxLoadString(UINT nID);

// Caption: string AFX_IDS_APP_TITLE. Without an icon in nType, MB_OK and MB_OKCANCEL
// boxes get the exclamation icon, yes/no boxes the question icon.
int AfxMessageBox(LPCSTR lpszText, UINT nType = MB_OK, UINT nIDHelp = 0);
int AfxMessageBox(UINT nIDPrompt, UINT nType = MB_OK, UINT nIDHelp = 0);

// The framework's WinMain calls this; exposed so a test can run an application.
int AfxWinMain(HINSTANCE hInstance, HINSTANCE hPrevInstance, LPSTR lpCmdLine, int nCmdShow);
