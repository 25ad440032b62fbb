/*
 * Ties window handles to CWnd objects and routes their messages. HookWindowCreate names the object
 * that waits for the next window; the creation hook binds it through a window property and puts
 * AfxWndProc in place of the window's procedure. From then on each message goes from AfxWndProc to
 * WindowProc, then to OnWndMsg and, if unhandled, to DefWindowProc, which calls the replaced
 * procedure. WM_NCDESTROY undoes the binding and ends in PostNcDestroy, where an object may delete
 * itself.
 */
#include "framework/Wnd.h"

#include "framework/DataExchange.h"
#include "framework/WinApp.h"

#include <stdio.h>
#include <string.h>

IMPLEMENT_DYNAMIC(CWnd, CCmdTarget)

namespace {

// The window property that leads from a handle to its object; readable from any thread.
const char kObjectProp[] = "VtFw.CWnd";

// The object waiting for the next window this thread creates (CreateEx, DoModal), and
// the creation hook that binds it.
thread_local CWnd* t_pWndInit = nullptr;
thread_local HHOOK t_hHookCbt = nullptr;
// Creations nest when a handler creates another window during its own window's creation; the hook
// goes in at depth 0 and comes out when the count is back to 0.
thread_local int t_nHookDepth = 0;

bool IsImeWindow(HWND hWnd)
{
    // Input-method windows come with top-level windows; they are never the one we wait for.
    char name[32] = "";
    ::GetClassNameA(hWnd, name, sizeof name);
    return _stricmp(name, "IME") == 0 || _stricmp(name, "MSCTFIME UI") == 0;
}

}  // namespace

// Runs inside window creation before the new window gets WM_NCCREATE or WM_CREATE, so the bound
// object sees both.
LRESULT CALLBACK AfxCbtFilterHook(int nCode, WPARAM wParam, LPARAM lParam)
{
    if (nCode == HCBT_CREATEWND && t_pWndInit) {
        HWND hWnd = reinterpret_cast<HWND>(wParam);
        if (!IsImeWindow(hWnd) && !CWnd::FromHandlePermanent(hWnd)) {
            CWnd* pWnd = t_pWndInit;
            // Cleared before binding, so that the next window, such as a dialog's first control,
            // is not bound to the same object. Null also tells UnhookWindowCreate that the binding
            // took place.
            t_pWndInit = nullptr;
            pWnd->BindToHandle(hWnd);
        }
    }
    return ::CallNextHookEx(t_hHookCbt, nCode, wParam, lParam);
}

void vtfw::HookWindowCreate(CWnd* pWnd)
{
    if (t_nHookDepth++ == 0)
        t_hHookCbt = ::SetWindowsHookExA(WH_CBT, AfxCbtFilterHook, nullptr, ::GetCurrentThreadId());
    t_pWndInit = pWnd;
}

BOOL vtfw::UnhookWindowCreate()
{
    // A pointer still waiting means that no window was bound, for example because the window class
    // does not exist.
    const BOOL bound = t_pWndInit == nullptr;
    t_pWndInit = nullptr;
    if (--t_nHookDepth == 0 && t_hHookCbt) {
        ::UnhookWindowsHookEx(t_hHookCbt);
        t_hHookCbt = nullptr;
    }
    return bound;
}

LRESULT CALLBACK AfxWndProc(HWND hWnd, UINT message, WPARAM wParam, LPARAM lParam)
{
    CWnd* pWnd = CWnd::FromHandlePermanent(hWnd);
    if (!pWnd)
        return ::DefWindowProcA(hWnd, message, wParam, lParam);
    if (message == WM_NCDESTROY) {
        // The result is kept in a local because OnFinalNcDestroy may delete the object.
        const LRESULT result = pWnd->WindowProc(message, wParam, lParam);
        pWnd->OnFinalNcDestroy();
        return result;
    }
    return pWnd->WindowProc(message, wParam, lParam);
}

LPCSTR AfxRegisterWndClass(UINT nClassStyle, HCURSOR hCursor, HBRUSH hbrBackground, HICON hIcon)
{
    // Like any class name a caller passes straight to CreateEx: valid until the next
    // call on this thread.
    thread_local char name[96];
    // The name is built from the arguments, so equal arguments share one registered class. A style
    // of CS_DBLCLKS (8) gives a name that begins with VtFw:8: and goes on with the three handles.
    snprintf(name, sizeof name, "VtFw:%x:%p:%p:%p", nClassStyle, static_cast<void*>(hCursor),
             static_cast<void*>(hbrBackground), static_cast<void*>(hIcon));
    WNDCLASSA wc = {};
    HINSTANCE hInst = AfxGetInstanceHandle();
    if (!::GetClassInfoA(hInst, name, &wc)) {
        wc.style = nClassStyle;
        // Our windows are bound (and subclassed) as they are created; the class itself
        // does the default.
        wc.lpfnWndProc = ::DefWindowProcA;
        wc.hInstance = hInst;
        wc.hCursor = hCursor;
        wc.hbrBackground = hbrBackground;
        wc.hIcon = hIcon;
        wc.lpszClassName = name;
        // Another thread may register the same name between the lookup and this call; that counts
        // as success.
        if (!::RegisterClassA(&wc) && ::GetLastError() != ERROR_CLASS_ALREADY_EXISTS)
            return nullptr;
    }
    return name;
}

CWnd::~CWnd()
{
    // The property check leaves alone a window that was only attached. At this point the object is
    // already a plain CWnd, so overrides in derived classes no longer run for the messages of this
    // destruction.
    if (m_hWnd && FromHandlePermanent(m_hWnd) == this)
        ::DestroyWindow(m_hWnd);
}

CWnd* CWnd::FromHandlePermanent(HWND hWnd)
{
    return hWnd ? static_cast<CWnd*>(::GetPropA(hWnd, kObjectProp)) : nullptr;
}

void CWnd::BindToHandle(HWND hWnd)
{
    // The handle and the property are set before the procedure is swapped, so AfxWndProc finds the
    // object from its first message on.
    m_hWnd = hWnd;
    ::SetPropA(hWnd, kObjectProp, this);
    WNDPROC old = reinterpret_cast<WNDPROC>(::GetWindowLongPtrA(hWnd, GWLP_WNDPROC));
    // If AfxWndProc were saved as its own predecessor, DefWindowProc would call back into it
    // without end.
    if (old != AfxWndProc) {
        ::SetWindowLongPtrA(hWnd, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(&AfxWndProc));
        m_pfnSuper = old;
    }
}

void CWnd::OnFinalNcDestroy()
{
    // The main window of a thread going away ends that thread's message loop.
    CWinThread* pThread = AfxGetThread();
    // On a thread without a CWinThread, the application's main window is the one compared.
    if (!pThread)
        pThread = AfxGetApp();
    if (pThread && pThread->m_pMainWnd == this) {
        pThread->m_pMainWnd = nullptr;
        ::PostQuitMessage(0);
    }
    ::RemovePropA(m_hWnd, kObjectProp);
    // Cleared before PostNcDestroy, so an object deleted there has no window left to destroy.
    m_hWnd = nullptr;
    m_pfnSuper = nullptr;
    // Must stay last: an override such as CFrameWnd's deletes this object.
    PostNcDestroy();
}

void CWnd::PostNcDestroy() {}

BOOL CWnd::PreCreateWindow(CREATESTRUCTA& cs)
{
    if (!cs.lpszClass) {
        cs.lpszClass = AfxRegisterWndClass(CS_DBLCLKS, ::LoadCursorA(nullptr, IDC_ARROW));
        if (!cs.lpszClass)
            return FALSE;
    }
    return TRUE;
}

BOOL CWnd::CreateEx(DWORD dwExStyle, LPCSTR lpszClassName, LPCSTR lpszWindowName, DWORD dwStyle,
                    int x, int y, int nWidth, int nHeight, HWND hWndParent, HMENU nIDorHMenu,
                    LPVOID lpParam)
{
    // The values follow the member order of CREATESTRUCTA, with height before width and y before
    // x. PreCreateWindow may change them, and the window is created from the changed values.
    CREATESTRUCTA cs = {lpParam, AfxGetInstanceHandle(), nIDorHMenu, hWndParent, nHeight,
                        nWidth, y, x, LONG(dwStyle), lpszWindowName, lpszClassName, dwExStyle};
    // A refusal here comes before any window exists, so PostNcDestroy does not run and the object
    // is still the caller's.
    if (!PreCreateWindow(cs))
        return FALSE;
    vtfw::HookWindowCreate(this);
    HWND hWnd = ::CreateWindowExA(cs.dwExStyle, cs.lpszClass, cs.lpszName, DWORD(cs.style), cs.x,
                                  cs.y, cs.cx, cs.cy, cs.hwndParent, cs.hMenu, cs.hInstance,
                                  cs.lpCreateParams);
    vtfw::UnhookWindowCreate();
    // On failure the object may already be gone (a frame deletes itself once its window
    // has been destroyed, even when OnCreate refused): only the handle is looked at.
    return hWnd != nullptr;
}

BOOL CWnd::CreateEx(DWORD dwExStyle, LPCSTR lpszClassName, LPCSTR lpszWindowName, DWORD dwStyle,
                    const RECT& rect, CWnd* pParentWnd, UINT nID, LPVOID lpParam)
{
    // The rectangle holds edges, not a size: {10, 20, 110, 70} becomes a window of 100 by 50 at
    // (10, 20). The control id travels in the menu parameter, which is where Windows expects it
    // for a child window.
    return CreateEx(dwExStyle, lpszClassName, lpszWindowName, dwStyle, rect.left, rect.top,
                    rect.right - rect.left, rect.bottom - rect.top,
                    pParentWnd ? pParentWnd->m_hWnd : nullptr,
                    reinterpret_cast<HMENU>(static_cast<UINT_PTR>(nID)), lpParam);
}

BOOL CWnd::Create(LPCSTR lpszClassName, LPCSTR lpszWindowName, DWORD dwStyle, const RECT& rect,
                  CWnd* pParentWnd, UINT nID, CCreateContext*)
{
    return CreateEx(0, lpszClassName, lpszWindowName, dwStyle | WS_CHILD, rect, pParentWnd, nID);
}

BOOL CWnd::DestroyWindow()
{
    return m_hWnd ? ::DestroyWindow(m_hWnd) : FALSE;
}

BOOL CWnd::SubclassWindow(HWND hWnd)
{
    // Keeps the pairing one to one: an object that has a window, or a window that has an object,
    // is refused.
    if (!hWnd || m_hWnd || FromHandlePermanent(hWnd))
        return FALSE;
    BindToHandle(hWnd);
    return TRUE;
}

BOOL CWnd::SubclassDlgItem(UINT nID, CWnd* pParent)
{
    // A missing control gives a null handle, which SubclassWindow turns into FALSE.
    return pParent ? SubclassWindow(::GetDlgItem(pParent->m_hWnd, int(nID))) : FALSE;
}

HWND CWnd::UnsubclassWindow()
{
    HWND hWnd = m_hWnd;
    if (!hWnd)
        return nullptr;
    // The old procedure goes back before the property is removed, because AfxWndProc without an
    // object falls back to DefWindowProcA and would bypass the control's own behaviour.
    if (m_pfnSuper)
        ::SetWindowLongPtrA(hWnd, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(m_pfnSuper));
    ::RemovePropA(hWnd, kObjectProp);
    m_pfnSuper = nullptr;
    m_hWnd = nullptr;
    return hWnd;
}

// Only remembers the handle: without property or subclassing, the window's messages do not come to
// this object and the destructor leaves the window alone.
BOOL CWnd::Attach(HWND hWnd)
{
    if (!hWnd || m_hWnd)
        return FALSE;
    m_hWnd = hWnd;
    return TRUE;
}

// Undoes Attach only. A subclassed window needs UnsubclassWindow, since its property and procedure
// stay in place here.
HWND CWnd::Detach()
{
    HWND hWnd = m_hWnd;
    m_hWnd = nullptr;
    return hWnd;
}

LRESULT CWnd::WindowProc(UINT message, WPARAM wParam, LPARAM lParam)
{
    LRESULT result = 0;
    if (!OnWndMsg(message, wParam, lParam, &result))
        result = DefWindowProc(message, wParam, lParam);
    return result;
}

LRESULT CWnd::DefWindowProc(UINT message, WPARAM wParam, LPARAM lParam)
{
    // A subclassed control keeps its built-in behaviour because unhandled messages return to the
    // procedure it had before.
    if (m_pfnSuper)
        return ::CallWindowProcA(m_pfnSuper, m_hWnd, message, wParam, lParam);
    return ::DefWindowProcA(m_hWnd, message, wParam, lParam);
}

BOOL CWnd::PreTranslateMessage(MSG*) { return FALSE; }

BOOL CWnd::OnWndMsg(UINT message, WPARAM wParam, LPARAM lParam, LRESULT* pResult)
{
    if (message == WM_COMMAND) {
        // An unhandled command returns FALSE, so WindowProc still gives it to the default
        // procedure.
        if (!OnCommand(wParam, lParam))
            return FALSE;
        *pResult = 0;
        return TRUE;
    }
    if (message >= WM_CTLCOLORMSGBOX && message <= WM_CTLCOLORSTATIC) {
        // For the colour messages lParam is the control's handle. The control may answer for
        // itself first; the parent's map is searched only if it declines.
        CWnd* pChild = FromHandlePermanent(reinterpret_cast<HWND>(lParam));
        if (pChild && pChild != this && pChild->OnChildNotify(message, wParam, lParam, pResult))
            return TRUE;
    }
    const AFX_MSGMAP_ENTRY* entry = FindMessageEntry(message, 0, 0);
    // Registered messages take the range from 0xC000 on; their ids are known only at run
    // time.
    if (!entry && message >= 0xC000)
        entry = FindRegisteredEntry(message);
    if (!entry)
        return FALSE;
    AFX_MSGCALL call = {message, wParam, lParam, nullptr, 0};
    // A handler can decline by returning FALSE, and the message then goes on to DefWindowProc.
    if (!entry->pfn(this, call))
        return FALSE;
    *pResult = call.result;
    return TRUE;
}

BOOL CWnd::OnCommand(WPARAM wParam, LPARAM lParam)
{
    const UINT nID = LOWORD(wParam);
    HWND hCtl = reinterpret_cast<HWND>(lParam);
    int nCode = HIWORD(wParam);
    // A control's notification carries its handle; a menu or accelerator command carries none.
    // With wParam 0x00010064 and no handle, the id is 100 and the code 1 becomes CN_COMMAND; with
    // a handle the code stays 1.
    if (hCtl) {
        CWnd* pChild = FromHandlePermanent(hCtl);
        LRESULT result = 0;
        if (pChild && pChild != this && pChild->OnChildNotify(WM_COMMAND, wParam, lParam, &result))
            return TRUE;
    } else {
        nCode = CN_COMMAND;  // menu item (0) or accelerator (1): both are the command
    }
    return OnCmdMsg(nID, nCode, nullptr, nullptr);
}

BOOL CWnd::OnChildNotify(UINT message, WPARAM wParam, LPARAM lParam, LRESULT* pResult)
{
    return ReflectChildNotify(message, wParam, lParam, pResult);
}

BOOL CWnd::ReflectChildNotify(UINT message, WPARAM wParam, LPARAM lParam, LRESULT* pResult)
{
    const AFX_MSGMAP_ENTRY* entry = nullptr;
    AFX_MSGCALL call = {message, wParam, lParam, nullptr, 0};
    if (message == WM_COMMAND) {
        // The added base keeps a control's handlers for its own notifications apart from those for
        // commands it receives as a parent.
        entry = FindMessageEntry(WM_REFLECT_BASE + WM_COMMAND, HIWORD(wParam), 0);
    } else if (message >= WM_CTLCOLORMSGBOX && message <= WM_CTLCOLORSTATIC) {
        // All the colour messages share this one entry; the handler tells them apart by pExtra,
        // which is 6 for WM_CTLCOLORSTATIC (0x138 - 0x132).
        entry = FindMessageEntry(WM_REFLECT_BASE + VT_WM_CTLCOLOR, 0, 0);
        // CTLCOLOR_MSGBOX .. CTLCOLOR_STATIC follow the messages' order.
        call.pExtra = reinterpret_cast<void*>(static_cast<UINT_PTR>(message - WM_CTLCOLORMSGBOX));
    }
    if (!entry || !entry->pfn(this, call))
        return FALSE;
    *pResult = call.result;
    return TRUE;
}

BOOL CWnd::UpdateData(BOOL bSaveAndValidate)
{
    // DoDataExchange returns nothing, so a failed exchange is reported through m_bFailed.
    CDataExchange dx(this, bSaveAndValidate);
    DoDataExchange(&dx);
    return !dx.m_bFailed;
}

void CWnd::DoDataExchange(CDataExchange*) {}

int CWnd::OnCreate(LPCREATESTRUCTA lpCreateStruct)
{
    return int(DefWindowProc(WM_CREATE, 0, reinterpret_cast<LPARAM>(lpCreateStruct)));
}

void CWnd::OnClose() { DefWindowProc(WM_CLOSE, 0, 0); }

void CWnd::OnPaint() { DefWindowProc(WM_PAINT, 0, 0); }

void CWnd::OnTimer(UINT_PTR nIDEvent) { DefWindowProc(WM_TIMER, nIDEvent, 0); }

void CWnd::GetWindowText(std::string& str) const
{
    const int length = ::GetWindowTextLengthA(m_hWnd);
    // One extra character makes room for the terminator: "abc" needs 4 and is then cut back to the
    // 3 copied. The reported length can exceed the real one, so the copied count decides.
    str.assign(size_t(length) + 1, '\0');
    const int got = ::GetWindowTextA(m_hWnd, &str[0], length + 1);
    str.resize(got > 0 ? size_t(got) : 0);
}

BOOL CWnd::ModifyStyle(DWORD dwRemove, DWORD dwAdd, UINT nFlags)
{
    const DWORD style = GetStyle();
    // Removal comes first, so a bit in both masks ends up set. Style 6 with 2 removed and 1 added
    // becomes 5.
    const DWORD newStyle = (style & ~dwRemove) | dwAdd;
    if (style == newStyle)
        return FALSE;
    ::SetWindowLongPtrA(m_hWnd, GWL_STYLE, LONG_PTR(newStyle));
    // Windows caches some frame styles until SetWindowPos is called with SWP_FRAMECHANGED, which a
    // caller can pass in nFlags.
    if (nFlags)
        ::SetWindowPos(m_hWnd, nullptr, 0, 0, 0, 0,
                       SWP_NOSIZE | SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE | nFlags);
    return TRUE;
}

void CWnd::CenterWindow(CWnd* pAlternateOwner)
{
    const bool child = (GetStyle() & WS_CHILD) != 0;
    HWND hCenter = pAlternateOwner ? pAlternateOwner->m_hWnd
                                   : (child ? ::GetParent(m_hWnd) : ::GetWindow(m_hWnd, GW_OWNER));
    RECT rcSelf;
    GetWindowRect(&rcSelf);
    RECT rcArea;
    RECT rcCenter;
    // SetWindowPos takes a child's position relative to its parent's client area, so the window's
    // own rectangle is converted from screen coordinates; a top-level window stays in screen
    // coordinates.
    if (child) {
        ::GetClientRect(hCenter, &rcArea);
        rcCenter = rcArea;
        ::MapWindowPoints(nullptr, hCenter, reinterpret_cast<POINT*>(&rcSelf), 2);
    } else {
        MONITORINFO mi = {};
        mi.cbSize = sizeof mi;
        ::GetMonitorInfoA(::MonitorFromWindow(hCenter ? hCenter : m_hWnd, MONITOR_DEFAULTTONEAREST),
                          &mi);
        rcArea = mi.rcWork;
        // A hidden or minimised owner is no reference: the work area is.
        if (hCenter && ::IsWindowVisible(hCenter) && !::IsIconic(hCenter))
            ::GetWindowRect(hCenter, &rcCenter);
        else
            rcCenter = rcArea;
    }
    const int width = rcSelf.right - rcSelf.left;
    const int height = rcSelf.bottom - rcSelf.top;
    // With a reference from 100 to 500 and a width of 200, x is 300 - 100 = 200.
    int x = (rcCenter.left + rcCenter.right) / 2 - width / 2;
    int y = (rcCenter.top + rcCenter.bottom) / 2 - height / 2;
    // The far edge is corrected before the near one, so a window larger than the area keeps its
    // left and top edges visible. For a width of 1000 centred in 0 to 800, x goes from -100 to
    // -200 and then to 0.
    if (x + width > rcArea.right)
        x = rcArea.right - width;
    if (x < rcArea.left)
        x = rcArea.left;
    if (y + height > rcArea.bottom)
        y = rcArea.bottom - height;
    if (y < rcArea.top)
        y = rcArea.top;
    ::SetWindowPos(m_hWnd, nullptr, x, y, 0, 0, SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
}
