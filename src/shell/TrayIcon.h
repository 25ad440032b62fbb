// The program's icon in the notification area: the relay's state as icon and tooltip,
// the Negotiating animation on a thread of its own, balloons, and the tray menu on a
// click or on the keyboard's selection of the icon.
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

    // Any thread. An id names an icon and its tooltip string (shown after the product's
    // name); 0 removes the icon.
    BOOL ShowState(UINT id) override;
    BOOL StopAndShowState(UINT id) override;
    // The same with the tooltip that names the viewer, kept for this id until another
    // is shown.
    BOOL StopAndShowViewer(UINT id, unsigned long viewer, unsigned long since) override;
    // A balloon over the icon, titled with the product's name; FALSE when no icon is
    // shown or the shell refused it.
    BOOL TellViewer(UINT textId, unsigned long viewer) override;
    BOOL ShowBalloon(const std::string& title, const std::string& text);
    // The title and text (tab between) of the last balloon shown; "" when none was.
    std::string LastBalloon();
    // Shows firstId at once and steps from lastId down to firstId every 300 ms. While an
    // animation runs, the running thread takes over the new range (there is only ever
    // one animation thread) and waits a full period before its next frame.
    BOOL Animate(UINT firstId, UINT lastId) override;
    // The notification area is new (Explorer restarted, or it says so): the icon is
    // forgotten and added anew with id, or with the animation's current frame while one
    // runs; once more if the first try fails (an area that had kept the icon refuses it).
    BOOL ShowAgain(UINT id) override;
    // The state id whose icon the record holds now; 0 when it holds none.
    UINT ShownState();

    // Adds, modifies or deletes the icon (null) in the shell; FALSE when the shell refused.
    BOOL UpdateIcon(HICON hIcon);
    void RemoveIcon();
    // The tooltip text the tray record holds now.
    std::string CurrentTip();

    // Main thread: a callback message from the shell (or the delayed click). A single left
    // click returns at once; the delayed click follows from a timer on the owner window
    // after the double-click time (m_nClickWaitMs instead, for tests).
    virtual LRESULT HandleNotify(WPARAM wParam, LPARAM lParam);
    DWORD m_nClickWaitMs = 0;  // 0: the system's double-click time
    // Called with the popup before it opens.
    virtual void PrepareMenu(CMenu* pPopupMenu);

    // The Windows XP record (cbSize: the V2 size): balloons and a 128-character tooltip.
    NOTIFYICONDATAA m_iconData;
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
    // The shell took our callback version (NOTIFYICON_VERSION): it then reports the
    // keyboard's selection and follows a right click's button-up with WM_CONTEXTMENU.
    BOOL m_bVersionSet = FALSE;

protected:
    // The one call into the shell, made with the record lock held.
    virtual BOOL NotifyShell(DWORD dwMessage);
    // Opens the popup; the commands go to the owner window.
    virtual BOOL TrackMenu(CMenu* pPopupMenu, int x, int y);
    // Where the icon is on the screen, for a menu opened from the keyboard; false when
    // the shell cannot say.
    virtual bool IconPosition(POINT* at);

private:
    static unsigned __stdcall AnimationThreadProc(void* pParam);
    // The animation thread's next frame, shown once the record lock is free; given up when
    // the animation ends or takes a new range meanwhile.
    void ShowNextFrame();
    static constexpr DWORD kFrameLockRetryMs = 10;
    void EndAnimation();
    // Fills the record's tooltip for id: the caller's tip kept for it, or the product's
    // name and the id's string.
    void TipFor(UINT id);
    // The popup of the icon's menu, loaded into menu and prepared; null when missing.
    CMenu* LoadPopup(CMenu& menu);
    // Opens the popup at (x, y).
    void OpenMenu(CMenu* pPopup, int x, int y);

    // Held for every change of m_iconData together with the shell call that passes it.
    CWinCritSection m_Lock;
    // Counts the record's updates (under m_Lock). While the shell answers, this thread
    // handles what other programs send it (a TaskbarCreated, say), and an update made
    // there must not be undone when the outer call's answer comes: the outer call keeps
    // its hands off a record that changed under it.
    unsigned m_nUpdates = 0;
    // The state id whose icon was last put in the record (under m_Lock).
    UINT m_nShownId = 0;
    // The delayed single click's timer: posts it to the owner window. Its id is the
    // callback message it posts.
    static void CALLBACK DelayedClickTimer(HWND hWnd, UINT, UINT_PTR idEvent, DWORD);
    // Serialises starting and ending animations (never taken by the animation thread),
    // so that only one animation thread exists.
    CWinCritSection m_AnimControl;
    // Wakes the animation thread: a new range began, or the animation ends.
    HANDLE m_hAnimWake;
    // The caller's tooltip and the id it belongs to (0: none); under m_Lock.
    UINT m_nOwnTipId = 0;
    std::string m_OwnTip;
    std::string m_LastBalloon;  // under m_Lock
    // The menu is open (main thread only): a callback meanwhile opens no second one.
    BOOL m_bMenuOpen = FALSE;
    // A right click's menu has opened; the WM_CONTEXTMENU that follows it is no request.
    BOOL m_bContextMenuDue = FALSE;
};
