// The application object: single instance, the hidden main frame, the splash thread
// and, in builds for another language, the language resource library.
#pragma once

#include "framework/WinApp.h"
#include "shell/LanguageResources.h"

#include <windows.h>

class CBridgeApp : public CWinApp {
public:
    CBridgeApp() = default;

    BOOL InitInstance() override;
    int ExitInstance() override;

protected:
    afx_msg void OnAppAbout();

    // Held from the start-up check to the end: one copy per desktop session.
    HANDLE m_hOneCopy = nullptr;

    DECLARE_MESSAGE_MAP()
};
