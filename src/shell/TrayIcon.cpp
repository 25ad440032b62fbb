#include "shell/TrayIcon.h"

#include "diag/Log.h"
#include "framework/WinApp.h"
#include "net/ViewerAccess.h"
#include "net/WinLock.h"
#include "shell/VisitTime.h"

#include <process.h>
#include <stdio.h>
#include <string.h>

IMPLEMENT_DYNAMIC(CTrayIcon, CCmdTarget)

namespace {

// The Windows XP record holds 128 tooltip characters, its NUL included.
constexpr int kTipSize = int(sizeof(NOTIFYICONDATAA{}.szTip));
constexpr UINT kBalloonShownMs = 10000;

// Copies text into a record's field of size bytes, cut to fit.
void CopyField(char* field, size_t size, const std::string& text)
{
    const size_t length = text.size() < size - 1 ? text.size() : size - 1;
    memcpy(field, text.data(), length);
    field[length] = '\0';
}

// The product's name on a line of its own, then the state's text; "" for an id without
// a text.
void LoadTip(UINT id, char* tip)
{
    tip[0] = '\0';
    char state[kTipSize];
    if (::LoadStringA(AfxGetResourceHandle(), id, state, kTipSize) <= 0)
        return;
    char product[kTipSize];
    if (::LoadStringA(AfxGetResourceHandle(), AFX_IDS_APP_TITLE, product, kTipSize) <= 0)
        product[0] = '\0';
    snprintf(tip, kTipSize, "%s%s%s", product, product[0] ? "\n" : "", state);
}

constexpr int kTextSize = 256;  // a balloon's text, the longest of the texts here

std::string Text(UINT id)
{
    char text[kTextSize];
    if (::LoadStringA(AfxGetResourceHandle(), id, text, sizeof text) <= 0)
        return std::string();
    return text;
}

// The product's name, the viewer's address and the time of day the visit began, in the
// interface's language.
std::string ConnectedTip(unsigned long viewer, DWORD since)
{
    char tip[kTextSize];
    snprintf(tip, sizeof tip, Text(IDS_TIP_CONNECTED_TO).c_str(), Text(AFX_IDS_APP_TITLE).c_str(),
             FormatIPv4(viewer).c_str(), VisitTimeText(since).c_str());
    return tip;
}

}  // namespace

CTrayIcon::CTrayIcon(UINT uID)
{
    memset(&m_iconData, 0, sizeof m_iconData);
    m_iconData.cbSize = NOTIFYICONDATAA_V2_SIZE;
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
    TipFor(id);
    // At the shell's small-icon size, which grows with the screen's scale (24 px at
    // 150 %): the icons carry an image drawn for each such size, so none is stretched.
    // Shared icons: loading a state again gives the same handle, and none is ever freed.
    HICON hIcon = static_cast<HICON>(::LoadImageA(AfxGetResourceHandle(), MAKEINTRESOURCEA(id),
                                                  IMAGE_ICON, ::GetSystemMetrics(SM_CXSMICON),
                                                  ::GetSystemMetrics(SM_CYSMICON), LR_SHARED));
    m_nShownId = id;
    return UpdateIcon(hIcon);
}

BOOL CTrayIcon::ShowAgain(UINT id)
{
    // One unit with the animation thread's frames, so that the frame chosen here is the
    // one the animation goes on from.
    CWinLock lock(&m_Lock);
    // The new area refuses the delete, and the record then forgets the icon, so that the
    // next state adds it.
    RemoveIcon();
    if (m_bAnimating)
        id = m_nAnimCurrent;
    // The broadcast also comes when the area kept our icon (the delete above then worked
    // and the modify fails): the failure forgets the handle, so a second attempt adds it.
    if (ShowState(id))
        return TRUE;
    return ShowState(id);
}

UINT CTrayIcon::ShownState()
{
    CWinLock lock(&m_Lock);
    return m_iconData.hIcon ? m_nShownId : 0;
}

BOOL CTrayIcon::StopAndShowState(UINT id)
{
    EndAnimation();
    return ShowState(id);
}

BOOL CTrayIcon::StopAndShowViewer(UINT id, unsigned long viewer, unsigned long since)
{
    EndAnimation();
    CWinLock lock(&m_Lock);
    m_nOwnTipId = id;
    m_OwnTip = ConnectedTip(viewer, since);
    return ShowState(id);
}

BOOL CTrayIcon::TellViewer(UINT textId, unsigned long viewer)
{
    char text[kTextSize];
    snprintf(text, sizeof text, Text(textId).c_str(), FormatIPv4(viewer).c_str());
    return ShowBalloon(Text(AFX_IDS_APP_TITLE), text);
}

void CTrayIcon::TipFor(UINT id)
{
    // Kept for its state, so that the icon shown again (after an Explorer restart, say)
    // still says it; any other state's text ends it.
    if (id == m_nOwnTipId) {
        CopyField(m_iconData.szTip, sizeof m_iconData.szTip, m_OwnTip);
        return;
    }
    m_nOwnTipId = 0;
    m_OwnTip.clear();
    LoadTip(id, m_iconData.szTip);
}

BOOL CTrayIcon::ShowBalloon(const std::string& title, const std::string& text)
{
    CWinLock lock(&m_Lock);
    if (!m_iconData.hIcon)
        return FALSE;  // nothing in the notification area to show it over
    CopyField(m_iconData.szInfoTitle, sizeof m_iconData.szInfoTitle, title);
    CopyField(m_iconData.szInfo, sizeof m_iconData.szInfo, text);
    m_iconData.dwInfoFlags = NIIF_INFO;
    m_iconData.uTimeout = kBalloonShownMs;
    const UINT flags = m_iconData.uFlags;
    m_iconData.uFlags = NIF_INFO;
    const BOOL ok = NotifyShell(NIM_MODIFY);
    // Every later change of the icon sets its own flags, without NIF_INFO: the balloon
    // is not shown again.
    m_iconData.uFlags = flags;
    if (ok)
        m_LastBalloon = title + "\t" + text;
    return ok;
}

std::string CTrayIcon::LastBalloon()
{
    CWinLock lock(&m_Lock);
    return m_LastBalloon;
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
        self->ShowNextFrame();
    }
    return 0;
}

void CTrayIcon::ShowNextFrame()
{
    // The record lock is never waited for without end here. The main thread holds it
    // around its shell call, and while the shell answers it handles what other programs
    // send it: a Suspend there ends the animation and waits for this thread to end.
    for (;;) {
        CWinTryLock lock(&m_Lock);
        if (lock.Held()) {
            UINT next = m_nAnimCurrent - 1;
            if (next < m_nAnimFirst || next > m_nAnimLast)
                next = m_nAnimLast;
            m_nAnimCurrent = next;
            ShowState(next);
            return;
        }
        // Woken: the animation ends, or a new range has shown its first frame already.
        if (::WaitForSingleObject(m_hAnimWake, kFrameLockRetryMs) == WAIT_OBJECT_0 ||
            !m_bAnimating)
            return;
    }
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
    const unsigned update = ++m_nUpdates;
    const BOOL ok = NotifyShell(operation);
    // Updated again while the shell answered (on this thread: the lock is its own): that
    // later update's outcome is what the record holds.
    if (m_nUpdates != update)
        return ok;
    // Not in the notification area (deleted, or refused): the next icon is added anew.
    if (operation == NIM_DELETE || !ok)
        m_iconData.hIcon = nullptr;
    if (operation == NIM_ADD && ok) {
        // The callback version that reports the keyboard's selection of the icon and
        // keeps the icon's id in wParam (a later version would put the pointer there).
        // Asked on a copy: the record keeps the balloon's time-out in the same field.
        NOTIFYICONDATAA version = m_iconData;
        version.uVersion = NOTIFYICON_VERSION;
        m_bVersionSet = ::Shell_NotifyIconA(NIM_SETVERSION, &version);
    }
    return ok;
}

void CTrayIcon::RemoveIcon()
{
    CWinLock lock(&m_Lock);
    const unsigned update = ++m_nUpdates;
    // A refused delete: the shell does not show it (unless an update made while the
    // shell answered has shown it since).
    if (!NotifyShell(NIM_DELETE) && m_nUpdates == update)
        m_iconData.hIcon = nullptr;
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

bool CTrayIcon::IconPosition(POINT* at)
{
    // Looked up at run time: systems before Windows 7 lack it.
    using GetRectFn = HRESULT(WINAPI*)(const NOTIFYICONIDENTIFIER*, RECT*);
    HMODULE shell = ::GetModuleHandleA("shell32.dll");
    auto getRect = shell ? reinterpret_cast<GetRectFn>(reinterpret_cast<void*>(
                               ::GetProcAddress(shell, "Shell_NotifyIconGetRect")))
                         : nullptr;
    RECT rect = {};
    if (getRect) {
        NOTIFYICONIDENTIFIER icon = {};
        icon.cbSize = sizeof icon;
        icon.hWnd = m_iconData.hWnd;
        icon.uID = m_iconData.uID;
        if (SUCCEEDED(getRect(&icon, &rect)) && rect.right > rect.left) {
            at->x = rect.left;
            at->y = rect.top;
            return true;
        }
    }
    // Else the notification area as a whole: the icon is somewhere in it.
    HWND taskbar = ::FindWindowA("Shell_TrayWnd", nullptr);
    HWND area = taskbar ? ::FindWindowExA(taskbar, nullptr, "TrayNotifyWnd", nullptr) : nullptr;
    if ((area && ::GetWindowRect(area, &rect)) || (taskbar && ::GetWindowRect(taskbar, &rect))) {
        at->x = area ? rect.left : rect.right;
        at->y = rect.top;
        return true;
    }
    return false;
}

CMenu* CTrayIcon::LoadPopup(CMenu& menu)
{
    if (!menu.LoadMenu(m_iconData.uID))
        return nullptr;
    CMenu* pPopup = menu.GetSubMenu(0);
    if (pPopup)
        PrepareMenu(pPopup);
    return pPopup;
}

void CTrayIcon::OpenMenu(CMenu* pPopup, int x, int y)
{
    if (m_bDefaultItem)
        pPopup->SetDefaultItem(0, TRUE);
    // The owner must be in the foreground while the menu is open, or a click elsewhere
    // does not close it; and the message posted after it lets the next switch of the
    // foreground happen at once rather than on a later click.
    HWND hOwner = m_iconData.hWnd;
    ::SetForegroundWindow(hOwner);
    m_bMenuOpen = TRUE;
    TrackMenu(pPopup, x, y);
    m_bMenuOpen = FALSE;
    ::PostMessageA(hOwner, WM_NULL, 0, 0);
}

void CALLBACK CTrayIcon::DelayedClickTimer(HWND hWnd, UINT, UINT_PTR idEvent, DWORD)
{
    ::KillTimer(hWnd, idEvent);
    ::PostMessageA(hWnd, UINT(idEvent), kDelayedClick, WM_LBUTTONUP);
}

LRESULT CTrayIcon::HandleNotify(WPARAM wParam, LPARAM lParam)
{
    HWND hOwner = m_iconData.hWnd;
    // The delayed click of a double click's first button-up is swallowed whatever else
    // goes on: it comes back during the menu that the double click opened (whose loop
    // hands it on), and left unswallowed the flag would eat every later single click.
    if (wParam == kDelayedClick && UINT(lParam) == WM_LBUTTONUP && m_bDblClkSeen) {
        m_bDblClkSeen = FALSE;  // the click that began a double click: already answered
        LogIfEnabled("CTrayIcon::HandleNotify:The first click of a double click came back and was swallowed");
        return 1;
    }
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
    // The shell's own echo of a right click whose menu has opened (or is open now).
    if (mouse == WM_CONTEXTMENU && m_bContextMenuDue) {
        m_bContextMenuDue = FALSE;
        return 1;
    }
    // A menu is open already (the shell's messages come on during its loop): never a
    // second one.
    if (m_bMenuOpen)
        return 0;
    // The keyboard's selection of the icon (Enter, Space; Shift+F10 or the menu key as
    // WM_CONTEXTMENU): the menu opens at the icon, the pointer may be anywhere.
    if (mouse == NIN_KEYSELECT || mouse == WM_CONTEXTMENU) {
        POINT at;
        if (!IconPosition(&at))
            ::GetCursorPos(&at);
        CMenu menu;
        CMenu* pPopup = LoadPopup(menu);
        if (!pPopup)
            return 0;
        OpenMenu(pPopup, at.x, at.y);
        menu.DestroyMenu();
        return 1;
    }
    if (mouse != WM_LBUTTONUP && mouse != WM_RBUTTONUP && mouse != WM_LBUTTONDBLCLK)
        return 0;

    if (wParam == m_iconData.uID && mouse == WM_LBUTTONUP) {
        if (m_bDblClkSeen)
            return 1;  // the button-up that ends a double click
        // Wait whether a double click follows, without holding this thread: the menu
        // opens when the click posted after the double-click time comes back, after such
        // a double click has been handled. Meanwhile the program answers as ever.
        ::GetCursorPos(&m_ptClick);
        const UINT message = m_iconData.uCallbackMessage ? m_iconData.uCallbackMessage : WM_TRAY_NOTIFY;
        const DWORD wait = m_nClickWaitMs ? m_nClickWaitMs : ::GetDoubleClickTime();
        if (!hOwner || !::SetTimer(hOwner, message, wait, &DelayedClickTimer))
            ::PostMessageA(hOwner, message, kDelayedClick, WM_LBUTTONUP);  // at once, then
        return 1;
    }
    if (mouse == WM_LBUTTONDBLCLK) {
        m_bDblClkSeen = TRUE;
        if (!m_bDefaultItem)
            mouse = WM_LBUTTONUP;  // a double click opens the menu where the first click was
    }

    CMenu menu;
    CMenu* pPopup = LoadPopup(menu);
    if (!pPopup)
        return 0;
    if (mouse == WM_RBUTTONUP || mouse == WM_LBUTTONUP) {
        if (mouse == WM_RBUTTONUP) {
            ::GetCursorPos(&m_ptClick);
            // With our callback version the shell follows the button-up with
            // WM_CONTEXTMENU: that one is this click, not a second request.
            m_bContextMenuDue = m_bVersionSet && wParam == m_iconData.uID;
        }
        OpenMenu(pPopup, m_ptClick.x, m_ptClick.y);
    } else {
        ::SendMessageA(hOwner, WM_COMMAND, pPopup->GetMenuItemID(0), 0);
    }
    menu.DestroyMenu();
    return 1;
}
