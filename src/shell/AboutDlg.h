// The About box: picture, product name, version and build, copyright and the maker's
// web address as a link.
#pragma once

#include "framework/Dialog.h"
#include "framework/Static.h"
#include "shell/StaticLink.h"

#include <string>

class CAboutDlg : public CDialog {
public:
    explicit CAboutDlg(CWnd* pParent = nullptr);

    CStatic m_Picture;
    std::string m_strEdition;  // set by whoever opens the box
    std::string m_strVersion;
    std::string m_strCopyright;
    std::string m_strBuild;
    CStaticLink m_Link;

    BOOL OnInitDialog() override;

protected:
    void DoDataExchange(CDataExchange* pDX) override;
};
