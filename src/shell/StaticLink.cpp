#include "shell/StaticLink.h"

#include "framework/DC.h"

#include <shellapi.h>

IMPLEMENT_DYNAMIC(CStaticLink, CStatic)

BEGIN_MESSAGE_MAP(CStaticLink, CStatic)
    ON_WM_CTLCOLOR_REFLECT()
    ON_CONTROL_REFLECT(STN_CLICKED, OnLinkClicked)
END_MESSAGE_MAP()

HBRUSH CStaticLink::CtlColor(CDC* pDC, UINT /*nCtlColor*/)
{
    const DWORD style = GetStyle();
    // A static only reports clicks with SS_NOTIFY; dialog templates rarely set it.
    if (!(style & SS_NOTIFY))
        ::SetWindowLongPtrA(m_hWnd, GWL_STYLE, LONG_PTR(style | SS_NOTIFY));

    // Icons, bitmaps and frames keep their usual look; they still open on a click.
    if ((style & 0xFF) > SS_RIGHT)
        return nullptr;

    if (!m_fontUnderline.GetSafeHandle()) {
        LOGFONTA lf = {};
        HFONT hFont = GetFont();
        if (!hFont || !::GetObjectA(hFont, sizeof lf, &lf))
            ::GetObjectA(::GetStockObject(SYSTEM_FONT), sizeof lf, &lf);  // what a static without a font draws with
        lf.lfUnderline = TRUE;
        // The control also gets it as its own font: some static controls select their
        // font only after this colour request, which would undo the selection below.
        if (m_fontUnderline.CreateFontIndirect(&lf))
            SetFont(m_fontUnderline, FALSE);
    }
    if (m_fontUnderline.GetSafeHandle())
        pDC->SelectObject(&m_fontUnderline);
    pDC->SetTextColor(m_bVisited ? m_crVisited : m_crNormal);
    pDC->SetBkMode(TRANSPARENT);
    return static_cast<HBRUSH>(::GetStockObject(NULL_BRUSH));
}

void CStaticLink::OnLinkClicked()
{
    // Read once: what the user saw at the first click stays what later clicks open.
    if (m_strTarget.empty())
        GetWindowText(m_strTarget);

    const HINSTANCE result =
        ::ShellExecuteA(nullptr, "open", m_strTarget.c_str(), nullptr, nullptr, SW_SHOWNORMAL);
    if (reinterpret_cast<INT_PTR>(result) <= 32) {
        ::MessageBeep(0);
        return;
    }
    m_bVisited = TRUE;
    Invalidate(TRUE);
}
