// A static text control that behaves as a hyperlink: drawn underlined in a link colour
// (blue, purple once opened) and opened with the shell when clicked. Serves any static
// of any dialog; bind it with SubclassDlgItem.
#pragma once

#include "framework/Font.h"
#include "framework/Static.h"

#include <string>

class CDC;

class CStaticLink : public CStatic {
    DECLARE_DYNAMIC(CStaticLink)
public:
    CStaticLink() = default;

    COLORREF m_crNormal = RGB(0, 0, 255);     // not yet opened
    COLORREF m_crVisited = RGB(128, 0, 128);  // opened successfully at least once
    BOOL m_bVisited = FALSE;
    // What a click opens. Left empty, the first click takes the control's text; set it
    // before then to open something else.
    std::string m_strTarget;

protected:
    CFont m_fontUnderline;  // the control's own font, underlined; made on first use

    afx_msg HBRUSH CtlColor(CDC* pDC, UINT nCtlColor);
    afx_msg void OnLinkClicked();

    DECLARE_MESSAGE_MAP()
};
