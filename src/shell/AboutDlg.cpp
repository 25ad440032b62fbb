#include "shell/AboutDlg.h"

#include "res/resource.h"
#include "shell/Version.h"

namespace {

HICON LoadAppIcon(int cxMetric, int cyMetric)
{
    return static_cast<HICON>(::LoadImageA(::GetModuleHandleA(nullptr), MAKEINTRESOURCEA(IDR_APP),
                                           IMAGE_ICON, ::GetSystemMetrics(cxMetric),
                                           ::GetSystemMetrics(cyMetric), 0));
}

}  // namespace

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
    DDX_Text(pDX, IDC_ABOUT_EDITION, m_strEdition);
    DDX_Text(pDX, IDC_ABOUT_VERSION, m_strVersion);
    DDX_Text(pDX, IDC_ABOUT_COPYRIGHT, m_strCopyright);
    DDX_Text(pDX, IDC_ABOUT_BUILD, m_strBuild);
}

BOOL CAboutDlg::OnInitDialog()
{
    CDialog::OnInitDialog();
    // The program's icon in the caption and the task switcher, from the executable in
    // every language (only it carries the icon). Loaded once at each size and kept for
    // the process: not shared, since a shared icon is one size wherever it is asked for.
    static const HICON s_hSmall = LoadAppIcon(SM_CXSMICON, SM_CYSMICON);
    static const HICON s_hBig = LoadAppIcon(SM_CXICON, SM_CYICON);
    if (s_hSmall)
        ::SendMessageA(m_hWnd, WM_SETICON, ICON_SMALL, reinterpret_cast<LPARAM>(s_hSmall));
    if (s_hBig)
        ::SendMessageA(m_hWnd, WM_SETICON, ICON_BIG, reinterpret_cast<LPARAM>(s_hBig));
    m_Link.SubclassDlgItem(IDC_ABOUT_LINK, this);
    return TRUE;
}
