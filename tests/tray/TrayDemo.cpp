// Shows the tray icon for a while, for people and screenshots:
//   traydemo STATE [SECONDS]       one state (100, 101, 103, 105, 106, 107)
//   traydemo animate [SECONDS]     the Negotiating animation
//   traydemo menu [SECONDS]        Waiting, with the tray menu open
//   traydemo viewer [SECONDS]      Connected, the tooltip naming a viewer (10.20.1.5)
//   traydemo balloon [SECONDS]     the same, with the balloon of its coming
// A language library's path after the seconds shows its texts instead.
#include "framework/Afx.h"
#include "res/resource.h"
#include "shell/TrayIcon.h"

#include <stdlib.h>
#include <string.h>

namespace {

// Puts one tray icon on the notification area in a chosen state and takes it away again when the
// time is up. The application object parses the command line, makes a hidden frame and calls the
// frame's icon directly for the chosen mode. From then on messages drive everything: the shell's
// callbacks reach the icon through the frame, and the menu's commands come back to the frame's
// handlers. A timer ends the run through the same close path as the menu's Exit.
constexpr UINT_PTR kEndTimer = 1;
constexpr UINT_PTR kMenuTimer = 2;

class CDemoFrame : public CFrameWnd {
public:
    CDemoFrame() : m_TrayIcon(IDR_TRAY) {}

    CTrayIcon m_TrayIcon;
    BOOL m_bStarted = TRUE;

protected:
    afx_msg int OnCreate(LPCREATESTRUCTA lpcs)
    {
        if (CFrameWnd::OnCreate(lpcs) == -1)
            return -1;
        m_TrayIcon.m_bDefaultItem = FALSE;
        m_TrayIcon.SetOwnerWindow(this, WM_TRAY_NOTIFY);
        return 0;
    }
    afx_msg LRESULT OnTrayNotify(WPARAM w, LPARAM l) { return m_TrayIcon.HandleNotify(w, l); }
    afx_msg void OnTimer(UINT_PTR id)
    {
        if (id == kMenuTimer) {
            // A window timer repeats until killed; left running, it would ask for the menu again
            // every 4 seconds.
            KillTimer(kMenuTimer);
            m_TrayIcon.HandleNotify(IDR_TRAY, WM_RBUTTONUP);
        } else {
            PostMessage(WM_CLOSE);
        }
    }
    afx_msg void OnClose()
    {
        // Taken away before the base class handles the close, while the owner window still exists.
        m_TrayIcon.RemoveIcon();
        CFrameWnd::OnClose();
    }
    afx_msg void OnExit() { SendMessage(WM_CLOSE); }
    afx_msg void OnStart() { m_bStarted = TRUE; m_TrayIcon.ShowState(IDR_STATE_WAITING); }
    afx_msg void OnSuspend() { m_bStarted = FALSE; m_TrayIcon.ShowState(IDR_STATE_SUSPENDED); }
    // The framework greys a menu item that has no handler, so this empty one keeps Configure, Help
    // and About enabled.
    afx_msg void OnNothing() {}
    afx_msg void OnUpdateStart(CCmdUI* pCmdUI) { pCmdUI->Enable(!m_bStarted); }
    afx_msg void OnUpdateSuspend(CCmdUI* pCmdUI) { pCmdUI->Enable(m_bStarted); }
    DECLARE_MESSAGE_MAP()
};

BEGIN_MESSAGE_MAP(CDemoFrame, CFrameWnd)
    ON_WM_CREATE()
    ON_WM_TIMER()
    ON_WM_CLOSE()
    ON_MESSAGE(WM_TRAY_NOTIFY, OnTrayNotify)
    ON_COMMAND(ID_APP_EXIT, OnExit)
    ON_COMMAND(ID_BRIDGE_START, OnStart)
    ON_COMMAND(ID_BRIDGE_SUSPEND, OnSuspend)
    ON_COMMAND(ID_BRIDGE_CONFIGURE, OnNothing)
    ON_COMMAND(ID_HELP, OnNothing)
    ON_COMMAND(ID_APP_ABOUT, OnNothing)
    ON_UPDATE_COMMAND_UI(ID_BRIDGE_START, OnUpdateStart)
    ON_UPDATE_COMMAND_UI(ID_BRIDGE_SUSPEND, OnUpdateSuspend)
END_MESSAGE_MAP()

class CDemoApp : public CWinApp {
public:
    BOOL InitInstance() override
    {
        char mode[32] = "101";
        int seconds = 10;
        char library[260] = "";
        // Parsing stops at the first field that does not match, and the rest keep their defaults:
        // an empty command line shows 101 for 10 seconds.
        sscanf(m_lpCmdLine, "%31s %d %259s", mode, &seconds, library);
        if (library[0]) {
            if (HINSTANCE texts = LoadLibraryExA(library, nullptr, LOAD_LIBRARY_AS_DATAFILE))
                AfxSetResourceHandle(texts);
        }
        const unsigned long viewer = (10ul << 24) | (20ul << 16) | (1ul << 8) | 5ul;
        CDemoFrame* pFrame = new CDemoFrame;
        m_pMainWnd = pFrame;
        if (!pFrame->Create(nullptr, "Tray demo"))
            return FALSE;
        pFrame->ShowWindow(SW_HIDE);
        if (strcmp(mode, "animate") == 0) {
            pFrame->m_TrayIcon.Animate(IDR_STATE_NEGOTIATING_1, IDR_STATE_NEGOTIATING_3);
        } else if (strcmp(mode, "menu") == 0) {
            pFrame->m_TrayIcon.ShowState(IDR_STATE_WAITING);
            pFrame->SetTimer(kMenuTimer, 4000);  // by then the pointer is at the icon
        } else if (strcmp(mode, "viewer") == 0 || strcmp(mode, "balloon") == 0) {
            pFrame->m_TrayIcon.StopAndShowViewer(IDR_STATE_CONNECTED, viewer, GetTickCount());
            // The balloon needs an icon already shown, so it follows the state.
            if (strcmp(mode, "balloon") == 0)
                pFrame->m_TrayIcon.TellViewer(IDS_BALLOON_CONNECTED, viewer);
        } else {
            // A word that is no number gives 0, which shows no icon.
            pFrame->m_TrayIcon.ShowState(UINT(atoi(mode)));
        }
        // With "menu 3" this fires at 3000 ms, before the menu's 4000.
        pFrame->SetTimer(kEndTimer, UINT(seconds) * 1000);
        return TRUE;
    }
};

CDemoApp theApp;

}  // namespace
