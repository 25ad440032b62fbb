// A top-level frame window. Commands it does not handle go on to the application
// object; its popup menus get their items enabled and greyed by command-update
// handlers when they open; closing it destroys it, and the object is deleted after its
// window is gone (frames live on the heap).
#pragma once

#include "framework/Wnd.h"

class CFrameWnd : public CWnd {
    DECLARE_DYNAMIC(CFrameWnd)
public:
    CFrameWnd() = default;

    static const RECT rectDefault;  // the system's default position and size

    // With lpszClassName null the framework's default frame class is used.
    BOOL Create(LPCSTR lpszClassName, LPCSTR lpszWindowName,
                DWORD dwStyle = WS_OVERLAPPEDWINDOW, const RECT& rect = rectDefault,
                CWnd* pParentWnd = nullptr, LPCSTR lpszMenuName = nullptr,
                DWORD dwExStyle = 0, CCreateContext* pContext = nullptr);

    BOOL PreCreateWindow(CREATESTRUCTA& cs) override;
    BOOL OnCmdMsg(UINT nID, int nCode, void* pExtra, AFX_CMDHANDLERINFO* pHandlerInfo) override;

    // Items without an update handler are enabled exactly when a command handler exists.
    BOOL m_bAutoMenuEnable = TRUE;

protected:
    afx_msg void OnClose();
    afx_msg void OnInitMenuPopup(HMENU hPopupMenu, UINT nIndex, BOOL bSysMenu);
    void PostNcDestroy() override;

    DECLARE_MESSAGE_MAP()
};
