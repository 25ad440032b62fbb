// Dialog data exchange: DoDataExchange lists one DDX_ call per member; UpdateData(TRUE)
// runs them from the controls to the members, UpdateData(FALSE) the other way.
#pragma once

#include <windows.h>

#include <string>

class CWnd;

class CDataExchange {
public:
    CDataExchange(CWnd* pDlgWnd, BOOL bSaveAndValidate)
        : m_bSaveAndValidate(bSaveAndValidate), m_pDlgWnd(pDlgWnd)
    {
    }

    BOOL m_bSaveAndValidate;  // TRUE: controls to members
    CWnd* m_pDlgWnd;
    int m_idLastControl = 0;
    BOOL m_bFailed = FALSE;  // a control was missing; UpdateData returns FALSE

    // The control with this id (null, and the exchange marked failed, when missing).
    HWND PrepareCtrl(int nIDC);
    void Fail() { m_bFailed = TRUE; }
};

// A check box's state as 0 (unticked), 1 (ticked) or 2 (indeterminate).
void DDX_Check(CDataExchange* pDX, int nIDC, int& value);
// A control's window text (a static's text, an edit's contents).
void DDX_Text(CDataExchange* pDX, int nIDC, std::string& value);
// Binds rControl to the control once (subclassing it), so its map sees its messages.
void DDX_Control(CDataExchange* pDX, int nIDC, CWnd& rControl);
