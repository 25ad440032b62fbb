/*
 * Carries three check boxes between the dialog and its members, and greys those set by policy.
 */
#include "shell/ConfigureDlg.h"

#include "res/resource.h"

CConfigureDlg::CConfigureDlg(CWnd* pParent)
    : CDialog(IDD_CONFIGURE, pParent), m_bEnableLogging(0), m_bNotify(1), m_bAskBeforeConnect(0)
{
}

void CConfigureDlg::DoDataExchange(CDataExchange* pDX)
{
    // Greyed boxes are exchanged too, so after OK their members still hold the value they came
    // with.
    CDialog::DoDataExchange(pDX);
    DDX_Check(pDX, IDC_ENABLE_LOGGING, m_bEnableLogging);
    DDX_Check(pDX, IDC_NOTIFY, m_bNotify);
    DDX_Check(pDX, IDC_ASK_BEFORE_CONNECT, m_bAskBeforeConnect);
}

BOOL CConfigureDlg::OnInitDialog()
{
    const BOOL result = CDialog::OnInitDialog();
    const struct {
        bool byPolicy;
        int box;
    } boxes[] = {{m_bLoggingByPolicy, IDC_ENABLE_LOGGING},
                 {m_bNotifyByPolicy, IDC_NOTIFY},
                 {m_bAskByPolicy, IDC_ASK_BEFORE_CONNECT}};
    // The note is shared: one box set by policy is enough to show it, while the others stay
    // usable.
    for (const auto& b : boxes) {
        if (!b.byPolicy)
            continue;
        ::EnableWindow(GetDlgItem(b.box), FALSE);
        ::ShowWindow(GetDlgItem(IDC_POLICY_NOTE), SW_SHOW);
    }
    return result;
}
