#include "shell/ConfigureDlg.h"

#include "res/resource.h"

CConfigureDlg::CConfigureDlg(CWnd* pParent) : CDialog(IDD_CONFIGURE, pParent), m_bEnableLogging(0)
{
}

void CConfigureDlg::DoDataExchange(CDataExchange* pDX)
{
    CDialog::DoDataExchange(pDX);
    DDX_Check(pDX, IDC_ENABLE_LOGGING, m_bEnableLogging);
}

BOOL CConfigureDlg::OnInitDialog()
{
    const BOOL result = CDialog::OnInitDialog();
    if (m_bLoggingByPolicy) {
        ::EnableWindow(GetDlgItem(IDC_ENABLE_LOGGING), FALSE);
        ::ShowWindow(GetDlgItem(IDC_POLICY_NOTE), SW_SHOW);
    }
    return result;
}
