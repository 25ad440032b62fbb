#include "shell/TrayIcon.h"

#include "framework/WinApp.h"
#include "net/WinLock.h"

#include <process.h>
#include <string.h>

IMPLEMENT_DYNAMIC(CTrayIcon, CCmdTarget)

namespace {

// A first-version record holds 64 tooltip characters, its NUL included.
constexpr int kTipSize = 64;

void LoadTip(UINT id, char* tip)
{
    tip[0] = '\0';
    if (::LoadStringA(AfxGetResourceHandle(), id, tip, kTipSize) <= 0)
        tip[0] = '\0';
}

}  // namespace

CTrayIcon::CTrayIcon(UINT uID)
{
    memset(&m_iconData, 0, sizeof m_iconData);
    m_iconData.cbSize = NOTIFYICONDATAA_V1_SIZE;
    m_iconData.uID = uID;
    LoadTip(uID, m_iconData.szTip);
    m_hAnimWake = ::CreateEventA(nullptr, FALSE, FALSE, nullptr);
}

CTrayIcon::~CTrayIcon()
{
    EndAnimation();
    UpdateIcon(nullptr);
    RemoveIcon();
    if (m_hAnimWake)
        ::CloseHandle(m_hAnimWake);
}

void CTrayIcon::SetOwnerWindow(CWnd* pWnd, UINT uCallbackMessage)
{
    CWinLock lock(&m_Lock);
    m_iconData.hWnd = pWnd ? pWnd->m_hWnd : nullptr;
    m_iconData.uCallbackMessage = uCallbackMessage;
    m_hWndForeground = m_iconData.hWnd;
}

BOOL CTrayIcon::ShowState(UINT id)
{
    CWinLock lock(&m_Lock);
    if (id == 0)
        return UpdateIcon(nullptr);
    LoadTip(id, m_iconData.szTip);
    // At the shell's small-icon size, which grows with the screen's scale (24 px at
    // 150 %): the icons carry an image drawn for each such size, so none is stretched.
    // Shared icons: loading a state again gives the same handle, and none is ever freed.
    HICON hIcon = static_cast<HICON>(::LoadImageA(AfxGetResourceHandle(), MAKEINTRESOURCEA(id),
                                                  IMAGE_ICON, ::GetSystemMetrics(SM_CXSMICON),
                                                  ::GetSystemMetrics(SM_CYSMICON), LR_SHARED));
    return UpdateIcon(hIcon);
}

BOOL CTrayIcon::StopAndShowState(UINT id)
{
    EndAnimation();
    return ShowState(id);
}

BOOL CTrayIcon::Animate(UINT firstId, UINT lastId)
{
    CWinLock control(&m_AnimControl);
    {
        CWinLock lock(&m_Lock);
        m_nAnimLast = lastId;
        m_nAnimCurrent = m_nAnimFirst = firstId;
        ShowState(firstId);
    }
    if (m_hAnimThread) {
        // The running thread goes on with the new range, a full period from now.
        ::SetEvent(m_hAnimWake);
        return TRUE;
    }
    ::ResetEvent(m_hAnimWake);
    m_bAnimating = true;
    unsigned threadId = 0;
    m_hAnimThread = reinterpret_cast<HANDLE>(
        _beginthreadex(nullptr, 0, &AnimationThreadProc, this, 0, &threadId));
    if (!m_hAnimThread)
        m_bAnimating = false;  // the first frame stays
    return TRUE;
}

unsigned __stdcall CTrayIcon::AnimationThreadProc(void* pParam)
{
    CTrayIcon* self = static_cast<CTrayIcon*>(pParam);
    while (self->m_bAnimating) {
        const DWORD woken = ::WaitForSingleObject(self->m_hAnimWake, kAnimationPeriodMs);
        if (!self->m_bAnimating)
            break;
        if (woken == WAIT_OBJECT_0)
            continue;  // a new range: its first frame has just been shown
        CWinLock lock(&self->m_Lock);
        UINT next = self->m_nAnimCurrent - 1;
        if (next < self->m_nAnimFirst || next > self->m_nAnimLast)
            next = self->m_nAnimLast;
        self->m_nAnimCurrent = next;
        self->ShowState(next);
    }
    return 0;
}

void CTrayIcon::EndAnimation()
{
    CWinLock control(&m_AnimControl);
    if (!m_hAnimThread && !m_bAnimating)
        return;
    m_bAnimating = false;
    ::SetEvent(m_hAnimWake);
    ::Sleep(100);
    // Outside the record lock: the thread may need it to finish its last frame.
    if (m_hAnimThread) {
        if (::WaitForSingleObject(m_hAnimThread, kAnimationStopWaitMs) != WAIT_OBJECT_0)
            ::TerminateThread(m_hAnimThread, 0);
        ::CloseHandle(m_hAnimThread);
        m_hAnimThread = nullptr;
    }
}

BOOL CTrayIcon::UpdateIcon(HICON hIcon)
{
    CWinLock lock(&m_Lock);
    m_iconData.uFlags = 0;
    DWORD operation;
    if (hIcon) {
        operation = m_iconData.hIcon ? NIM_MODIFY : NIM_ADD;
        m_iconData.hIcon = hIcon;
        m_iconData.uFlags |= NIF_ICON;
    } else {
        if (!m_iconData.hIcon)
            return TRUE;  // nothing shown, nothing to take away
        operation = NIM_DELETE;
    }
    if (m_iconData.szTip[0])
        m_iconData.uFlags |= NIF_TIP;
    if (m_iconData.uCallbackMessage && m_iconData.hWnd)
        m_iconData.uFlags |= NIF_MESSAGE;
    const BOOL ok = NotifyShell(operation);
    // Not in the notification area (deleted, or refused): the next icon is added anew.
    if (operation == NIM_DELETE || !ok)
        m_iconData.hIcon = nullptr;
    return ok;
}

void CTrayIcon::RemoveIcon()
{
    CWinLock lock(&m_Lock);
    if (!NotifyShell(NIM_DELETE))
        m_iconData.hIcon = nullptr;  // a refused delete: the shell does not show it
}

std::string CTrayIcon::CurrentTip()
{
    CWinLock lock(&m_Lock);
    return std::string(m_iconData.szTip);
}

BOOL CTrayIcon::NotifyShell(DWORD dwMessage) { return ::Shell_NotifyIconA(dwMessage, &m_iconData); }

BOOL CTrayIcon::TrackMenu(CMenu* pPopupMenu, int x, int y)
{
    return pPopupMenu->TrackPopupMenu(0, x, y, m_iconData.hWnd);
}

void CTrayIcon::PrepareMenu(CMenu*) {}

LRESULT CTrayIcon::HandleNotify(WPARAM wParam, LPARAM lParam)
{
    HWND hOwner = m_iconData.hWnd;
    if (m_bBusy) {
        // A command (a dialog, a Stop) is running: no second menu, just show who is busy.
        HWND hForeground = m_hWndForeground ? m_hWndForeground : hOwner;
        if (hForeground)
            ::SetForegroundWindow(hForeground);
        return 0;
    }
    if (wParam != m_iconData.uID && wParam != kDelayedClick)
        return 0;
    UINT mouse = UINT(lParam);
    if (mouse != WM_LBUTTONUP && mouse != WM_RBUTTONUP && mouse != WM_LBUTTONDBLCLK)
        return 0;

    if (wParam == kDelayedClick && mouse == WM_LBUTTONUP && m_bDblClkSeen) {
        m_bDblClkSeen = FALSE;  // the click that began a double click: already answered
        return 1;
    }
    if (wParam == m_iconData.uID && mouse == WM_LBUTTONUP) {
        if (m_bDblClkSeen)
            return 1;  // the button-up that ends a double click
        // Wait whether a double click follows; the menu opens when the posted click
        // comes back, after such a double click has been handled.
        ::GetCursorPos(&m_ptClick);
        ::Sleep(::GetDoubleClickTime());
        ::PostMessageA(hOwner, m_iconData.uCallbackMessage ? m_iconData.uCallbackMessage : WM_TRAY_NOTIFY,
                       kDelayedClick, WM_LBUTTONUP);
        return 1;
    }
    if (mouse == WM_LBUTTONDBLCLK) {
        m_bDblClkSeen = TRUE;
        if (!m_bDefaultItem)
            mouse = WM_LBUTTONUP;  // a double click opens the menu where the first click was
    }

    CMenu menu;
    if (!menu.LoadMenu(m_iconData.uID))
        return 0;
    CMenu* pPopup = menu.GetSubMenu(0);
    if (!pPopup)
        return 0;
    PrepareMenu(pPopup);
    if (mouse == WM_RBUTTONUP || mouse == WM_LBUTTONUP) {
        if (m_bDefaultItem)
            pPopup->SetDefaultItem(0, TRUE);
        if (mouse == WM_RBUTTONUP)
            ::GetCursorPos(&m_ptClick);
        // The owner must be in the foreground while the menu is open, or a click
        // elsewhere does not close it; and the message posted after it lets the next
        // switch of the foreground happen at once rather than on a later click.
        ::SetForegroundWindow(hOwner);
        TrackMenu(pPopup, m_ptClick.x, m_ptClick.y);
        ::PostMessageA(hOwner, WM_NULL, 0, 0);
    } else {
        ::SendMessageA(hOwner, WM_COMMAND, pPopup->GetMenuItemID(0), 0);
    }
    menu.DestroyMenu();
    return 1;
}
