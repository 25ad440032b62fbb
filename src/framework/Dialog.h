// A modal dialog over a dialog template loaded from the resource handle, with data
// exchange between members and controls (UpdateData/DoDataExchange).
#pragma once

#include "framework/DataExchange.h"
#include "framework/Wnd.h"

class CDialog : public CWnd {
    DECLARE_DYNAMIC(CDialog)
public:
    explicit CDialog(UINT nIDTemplate, CWnd* pParentWnd = nullptr);
    explicit CDialog(LPCSTR lpszTemplateName, CWnd* pParentWnd = nullptr);

    // Runs the dialog until EndDialog; returns its result, or -1 when the template is
    // missing or the dialog cannot be created. Without a parent the application's main
    // window (even a hidden one) is the owner.
    virtual INT_PTR DoModal();
    void EndDialog(int nResult);

    // Fills the controls from the members (UpdateData(FALSE)); TRUE lets the dialog
    // manager put the focus on the first control.
    virtual BOOL OnInitDialog();
    // OK: members from the controls, then EndDialog(IDOK); nothing if the exchange fails.
    virtual void OnOK();
    virtual void OnCancel();  // EndDialog(IDCANCEL): Cancel, Escape, the close box

protected:
    LPCSTR m_lpszTemplateName;
    CWnd* m_pParentWnd;

    afx_msg LRESULT HandleInitDialog(WPARAM wParam, LPARAM lParam);

    DECLARE_MESSAGE_MAP()
};
