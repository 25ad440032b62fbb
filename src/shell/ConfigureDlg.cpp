#include "shell/ConfigureDlg.h"

#include "res/resource.h"

CConfigureDlg::CConfigureDlg(CWnd* pParent)
    : CDialog(IDD_CONFIGURE, pParent), m_bEnableLogging(0), m_bNotify(1), m_bAskBeforeConnect(0)
{
}

void CConfigureDlg::DoDataExchange(CDataExchange* pDX)
{
    CDialog::DoDataExchange(pDX);
    DDX_Check(pDX, IDC_ENABLE_LOGGING, m_bEnableLogging);
    DDX_Check(pDX, IDC_NOTIFY, m_bNotify);
    DDX_Check(pDX, IDC_ASK_BEFORE_CONNECT, m_bAskBeforeConnect);
}
