/*
 * Creates frame windows, passes commands the frame leaves unhandled to the application object, and
 * refreshes the items of a popup menu as it opens. Create goes through CreateEx, which calls
 * PreCreateWindow to supply a window class when the caller named none. Closing destroys the
 * window, and the object then deletes itself in PostNcDestroy.
 */
#include "framework/FrameWnd.h"

#include "framework/WinApp.h"

IMPLEMENT_DYNAMIC(CFrameWnd, CWnd)

BEGIN_MESSAGE_MAP(CFrameWnd, CWnd)
    ON_WM_CLOSE()
    ON_WM_INITMENUPOPUP()
END_MESSAGE_MAP()

const RECT CFrameWnd::rectDefault = {LONG(CW_USEDEFAULT), LONG(CW_USEDEFAULT), 0, 0};

BOOL CFrameWnd::Create(LPCSTR lpszClassName, LPCSTR lpszWindowName, DWORD dwStyle,
                       const RECT& rect, CWnd* pParentWnd, LPCSTR lpszMenuName,
                       DWORD dwExStyle, CCreateContext*)
{
    HMENU hMenu = nullptr;
    if (lpszMenuName) {
        hMenu = ::LoadMenuA(AfxGetResourceHandle(), lpszMenuName);
        if (!hMenu)
            return FALSE;
    }
    int x = rect.left, y = rect.top;
    int width = rect.right - rect.left, height = rect.bottom - rect.top;
    // Only left is tested: when it is CW_USEDEFAULT, position and size are all left to the system,
    // whatever the other members hold.
    if (rect.left == LONG(CW_USEDEFAULT))
        x = y = width = height = CW_USEDEFAULT;
    if (!CreateEx(dwExStyle, lpszClassName, lpszWindowName, dwStyle, x, y, width, height,
                  pParentWnd ? pParentWnd->m_hWnd : nullptr, hMenu)) {
        // Only locals are used from here on, because a refused creation may already have deleted
        // this object.
        if (hMenu)
            ::DestroyMenu(hMenu);
        return FALSE;
    }
    return TRUE;
}

BOOL CFrameWnd::PreCreateWindow(CREATESTRUCTA& cs)
{
    if (!cs.lpszClass) {
        cs.lpszClass = AfxRegisterWndClass(CS_DBLCLKS | CS_HREDRAW | CS_VREDRAW,
                                           ::LoadCursorA(nullptr, IDC_ARROW),
                                           reinterpret_cast<HBRUSH>(COLOR_WINDOW + 1),
                                           ::LoadIconA(nullptr, IDI_APPLICATION));
        if (!cs.lpszClass)
            return FALSE;
    }
    return TRUE;
}

BOOL CFrameWnd::OnCmdMsg(UINT nID, int nCode, void* pExtra, AFX_CMDHANDLERINFO* pHandlerInfo)
{
    // The frame's own handlers come first, so a command handled in both places runs here and not
    // in the application.
    if (CWnd::OnCmdMsg(nID, nCode, pExtra, pHandlerInfo))
        return TRUE;
    CWinApp* pApp = AfxGetApp();
    return pApp && pApp->OnCmdMsg(nID, nCode, pExtra, pHandlerInfo);
}

void CFrameWnd::OnClose() { DestroyWindow(); }

void CFrameWnd::OnInitMenuPopup(HMENU hPopupMenu, UINT, BOOL bSysMenu)
{
    if (bSysMenu)
        return;
    CCmdUI state;
    state.m_hMenu = hPopupMenu;
    const int count = ::GetMenuItemCount(hPopupMenu);
    for (int i = 0; i < count; ++i) {
        const UINT id = ::GetMenuItemID(hPopupMenu, i);
        if (id == 0 || id == UINT(-1))
            continue;  // separator or cascaded popup
        state.m_nID = id;
        state.m_nIndex = UINT(i);
        // System commands (0xF000 and up) are never greyed for want of a handler.
        state.DoUpdate(this, m_bAutoMenuEnable && id < 0xF000);
    }
}

// The window handle is already cleared when this runs, so the destructor does not destroy the
// window again.
void CFrameWnd::PostNcDestroy() { delete this; }
