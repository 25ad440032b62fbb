// The splash thread: a user-interface thread of its own that shows the splash picture
// at start-up, so that the main thread can go on creating the frame and serving the
// tray while the picture is up.
#pragma once

#include "framework/WinThread.h"

class CWnd;

class CSplashWnd : public CWinThread {
    DECLARE_DYNCREATE(CSplashWnd)
public:
    CSplashWnd() = default;

    // The main frame, whose window owns the splash window. Set by start-up before it
    // starts the thread; read once by the thread.
    static CWnd* s_pOwnerFrame;

    BOOL InitInstance() override;
    // A click on the picture or a key press dismisses it.
    BOOL PreTranslateMessage(MSG* pMsg) override;
};
