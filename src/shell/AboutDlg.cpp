#include "shell/AboutDlg.h"

#include "res/resource.h"
#include "shell/AppIcon.h"
#include "shell/Version.h"

CAboutDlg::CAboutDlg(CWnd* pParent)
    : CDialog(IDD_ABOUT, pParent),
      m_strVersion(VT_PRODUCT_VERSION),
      m_strCopyright(VT_COPYRIGHT_LINE),
      m_strBuild(VT_PRODUCT_BUILD)
{
}

void CAboutDlg::DoDataExchange(CDataExchange* pDX)
{
    CDialog::DoDataExchange(pDX);
    DDX_Control(pDX, IDC_ABOUT_PICTURE, m_Picture);
    // Left empty by the constructor, so the opener sets it before DoModal, as OnAppAbout does.
    DDX_Text(pDX, IDC_ABOUT_EDITION, m_strEdition);
    DDX_Text(pDX, IDC_ABOUT_VERSION, m_strVersion);
    DDX_Text(pDX, IDC_ABOUT_COPYRIGHT, m_strCopyright);
    DDX_Text(pDX, IDC_ABOUT_BUILD, m_strBuild);
}

BOOL CAboutDlg::OnInitDialog()
{
    CDialog::OnInitDialog();
    GiveAppIcon(m_hWnd);
    m_Link.SubclassDlgItem(IDC_ABOUT_LINK, this);
    return TRUE;
}
