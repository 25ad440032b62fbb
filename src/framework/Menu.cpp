/*
 * Loads menus, records whether the handle is owned, and hands out wrappers for popups. Those
 * wrappers sit in m_subMenus, so pointers from GetSubMenu become invalid once Detach, DestroyMenu
 * or a successful Attach clears the list.
 */
#include "framework/Menu.h"

#include "framework/WinApp.h"
#include "framework/Wnd.h"

BOOL CMenu::LoadMenu(LPCSTR lpszResourceName)
{
    // The old menu goes before the load, so a failed load leaves the object empty.
    DestroyMenu();
    return Attach(::LoadMenuA(AfxGetResourceHandle(), lpszResourceName));
}

BOOL CMenu::Attach(HMENU hMenu, bool bOwn)
{
    if (!hMenu)
        return FALSE;
    DestroyMenu();
    m_hMenu = hMenu;
    m_bOwned = bOwn;
    return TRUE;
}

HMENU CMenu::Detach()
{
    m_subMenus.clear();
    HMENU hMenu = m_hMenu;
    m_hMenu = nullptr;
    m_bOwned = false;
    return hMenu;
}

BOOL CMenu::DestroyMenu()
{
    m_subMenus.clear();
    BOOL ok = FALSE;
    if (m_hMenu && m_bOwned)
        ok = ::DestroyMenu(m_hMenu);
    m_hMenu = nullptr;
    m_bOwned = false;
    return ok;
}

CMenu* CMenu::GetSubMenu(int nPos)
{
    HMENU hSub = ::GetSubMenu(m_hMenu, nPos);
    if (!hSub)
        return nullptr;
    // Asking again for the same popup returns the same wrapper.
    for (auto& sub : m_subMenus)
        if (sub->m_hMenu == hSub)
            return sub.get();
    m_subMenus.push_back(std::make_unique<CMenu>());
    m_subMenus.back()->Attach(hSub, false);  // destroyed with this menu
    return m_subMenus.back().get();
}

std::string CMenu::GetMenuString(UINT nIDItem, UINT nFlags) const
{
    // Text beyond 255 characters is cut off.
    char text[256] = "";
    const int length = ::GetMenuStringA(m_hMenu, nIDItem, text, int(sizeof text), nFlags);
    return std::string(text, length > 0 ? size_t(length) : 0);
}

BOOL CMenu::TrackPopupMenu(UINT nFlags, int x, int y, CWnd* pWnd, LPCRECT lpRect)
{
    return TrackPopupMenu(nFlags, x, y, pWnd ? pWnd->m_hWnd : HWND(nullptr), lpRect);
}
