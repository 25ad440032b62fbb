// A dialog over a dialog template loaded from the resource handle, with data exchange
// between members and controls (UpdateData/DoDataExchange): modal (DoModal) or modeless
// (Create), whose keys the thread's message loop hands to the dialog manager.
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
    // Creates the dialog modeless, hidden unless its template says WS_VISIBLE; it lives
    // until DestroyWindow. FALSE when the template is missing or the dialog cannot be
    // created (GetLastError says why). A modeless dialog's OnOK and OnCancel must not
    // call EndDialog, which only a modal one may: a modeless dialog overrides them.
    BOOL Create(CWnd* pParentWnd = nullptr);
    // Tab, Enter, Escape and the access keys of a modeless dialog go to the dialog
    // manager (IsDialogMessage): Enter presses the default button, Escape is IDCANCEL.
    BOOL PreTranslateMessage(MSG* pMsg) override;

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

private:
    // The template's resource, locked; null when it is missing.
    LPCDLGTEMPLATEA LoadTemplate() const;
    bool m_bModeless = false;

    DECLARE_MESSAGE_MAP()
};
