// The program's icon in the notification area: the relay's state as icon and tooltip,
// the Negotiating animation on a thread of its own, and the tray menu on a click.
#pragma once

#include "framework/CmdTarget.h"
#include "framework/Menu.h"
#include "framework/Wnd.h"
#include "net/WinCritSection.h"
#include "res/resource.h"
#include "shell/TrayLook.h"

#include <windows.h>
#include <shellapi.h>

#include <atomic>
#include <string>

class CTrayIcon : public CCmdTarget, public ITrayStatus {
    DECLARE_DYNAMIC(CTrayIcon)
public:
    // wParam of the delayed single click that HandleNotify posts to the owner.
    static constexpr WPARAM kDelayedClick = WM_TRAY_NOTIFY;
    static constexpr DWORD kAnimationPeriodMs = 300;
    static constexpr DWORD kAnimationStopWaitMs = 20000;

    // uID names the icon in the notification area and the popup menu resource.
    explicit CTrayIcon(UINT uID);
    ~CTrayIcon() override;

    // pWnd receives the callbacks (message uCallbackMessage) and the menu's commands.
    void SetOwnerWindow(CWnd* pWnd, UINT uCallbackMessage);

    // Any thread. An id names an icon and its tooltip string; 0 removes the icon.
    BOOL ShowState(UINT id) override;
    BOOL StopAndShowState(UINT id) override;
    // Shows firstId at once and steps from lastId down to firstId every 300 ms. While an
    // animation runs, the running thread takes over the new range (there is only ever
    // one animation thread) and waits a full period before its next frame.
    BOOL Animate(UINT firstId, UINT lastId) override;

    // Adds, modifies or deletes the icon (null) in the shell; FALSE when the shell refused.
    BOOL UpdateIcon(HICON hIcon);
    void RemoveIcon();
    // The tooltip text the tray record holds now.
    std::string CurrentTip();

    // Main thread: a callback message from the shell (or the delayed click).
    virtual LRESULT HandleNotify(WPARAM wParam, LPARAM lParam);
    // Called with the popup before it opens.
    virtual void PrepareMenu(CMenu* pPopupMenu);

    NOTIFYICONDATAA m_iconData;          // first-version record (cbSize: the V1 size)
    HANDLE m_hAnimThread = nullptr;
    UINT m_nAnimCurrent = 0;
    UINT m_nAnimFirst = 0;
    UINT m_nAnimLast = 0;
    std::atomic<bool> m_bAnimating{false};
    HWND m_hWndForeground = nullptr;
    BOOL m_bBusy = FALSE;
    BOOL m_bDblClkSeen = FALSE;
    BOOL m_bDefaultItem = TRUE;
    POINT m_ptClick = {0, 0};

protected:
    // The one call into the shell, made with the record lock held.
    virtual BOOL NotifyShell(DWORD dwMessage);
    // Opens the popup; the commands go to the owner window.
    virtual BOOL TrackMenu(CMenu* pPopupMenu, int x, int y);

private:
    static unsigned __stdcall AnimationThreadProc(void* pParam);
    void EndAnimation();

    // Held for every change of m_iconData together with the shell call that passes it.
    CWinCritSection m_Lock;
    // Serialises starting and ending animations (never taken by the animation thread),
    // so that only one animation thread exists.
    CWinCritSection m_AnimControl;
    // Wakes the animation thread: a new range began, or the animation ends.
    HANDLE m_hAnimWake;
};
