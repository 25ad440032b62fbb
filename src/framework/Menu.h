// A menu loaded from the current resource handle; popups taken from it with GetSubMenu
// are wrappers that live as long as this object and do not own their handles.
#pragma once

#include <windows.h>

#include <memory>
#include <string>
#include <vector>

class CWnd;

class CMenu {
public:
    HMENU m_hMenu = nullptr;

    CMenu() = default;
    ~CMenu() { DestroyMenu(); }
    CMenu(const CMenu&) = delete;
    CMenu& operator=(const CMenu&) = delete;

    operator HMENU() const { return m_hMenu; }
    HMENU GetSafeHmenu() const { return m_hMenu; }

    BOOL LoadMenu(UINT nIDResource) { return LoadMenu(MAKEINTRESOURCEA(nIDResource)); }
    BOOL LoadMenu(LPCSTR lpszResourceName);
    BOOL Attach(HMENU hMenu, bool bOwn = true);
    HMENU Detach();
    // Destroys an owned menu (and with it its popups); a borrowed one is only forgotten.
    BOOL DestroyMenu();

    CMenu* GetSubMenu(int nPos);
    UINT GetMenuItemCount() const { return UINT(::GetMenuItemCount(m_hMenu)); }
    UINT GetMenuItemID(int nPos) const { return ::GetMenuItemID(m_hMenu, nPos); }
    UINT GetMenuState(UINT nID, UINT nFlags) const { return ::GetMenuState(m_hMenu, nID, nFlags); }
    std::string GetMenuString(UINT nIDItem, UINT nFlags) const;
    UINT EnableMenuItem(UINT nIDEnableItem, UINT nEnable)
    {
        return ::EnableMenuItem(m_hMenu, nIDEnableItem, nEnable);
    }
    BOOL SetDefaultItem(UINT uItem, BOOL fByPos = FALSE)
    {
        return ::SetMenuDefaultItem(m_hMenu, uItem, fByPos);
    }
    UINT GetDefaultItem(UINT gmdiFlags, BOOL fByPos = FALSE) const
    {
        return ::GetMenuDefaultItem(m_hMenu, fByPos, gmdiFlags);
    }
    // The commands go to pWnd (posted once the menu has closed).
    BOOL TrackPopupMenu(UINT nFlags, int x, int y, CWnd* pWnd, LPCRECT lpRect = nullptr);
    BOOL TrackPopupMenu(UINT nFlags, int x, int y, HWND hWndOwner, LPCRECT lpRect = nullptr)
    {
        return ::TrackPopupMenu(m_hMenu, nFlags, x, y, 0, hWndOwner, lpRect);
    }

private:
    bool m_bOwned = false;
    std::vector<std::unique_ptr<CMenu>> m_subMenus;
};
