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

protected:
    afx_msg void OnAppAbout();

    DECLARE_MESSAGE_MAP()
};
