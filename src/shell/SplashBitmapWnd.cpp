#include "shell/SplashBitmapWnd.h"

#include "framework/DC.h"
#include "res/resource.h"
#include "shell/LanguageResources.h"
#include "shell/Version.h"

#include <string>

CSplashBitmapWnd* CSplashBitmapWnd::s_pInstance = nullptr;

namespace {

// How long the picture stays without any input.
constexpr UINT SPLASH_TIME_MS = 4000;
constexpr UINT_PTR SPLASH_TIMER_ID = 1;

const COLORREF TITLE_COLOUR = RGB(8, 71, 192);
const POINT TITLE_AT = {14, 24};
const POINT NOTICE_AT = {71, 165};

BOOL MakeFont(CFont& font, int height, int weight)
{
    return font.CreateFont(height, 0, 0, 0, weight, FALSE, FALSE, FALSE, ANSI_CHARSET,
                           OUT_DEFAULT_PRECIS, CLIP_DEFAULT_PRECIS, DEFAULT_QUALITY,
                           DEFAULT_PITCH | FF_SWISS, "Arial");
}

// Draws text with its top-left corner at (x, y); returns the height of its extent, which
// is where the next line starts.
int DrawLine(CDC& dc, const std::string& text, int x, int y)
{
    const SIZE extent = dc.GetTextExtent(text);
    RECT rect = {x, y, x + extent.cx, y + extent.cy};
    dc.DrawText(text, &rect, DT_BOTTOM);
    return extent.cy;
}

}  // namespace

BEGIN_MESSAGE_MAP(CSplashBitmapWnd, CWnd)
    ON_WM_CREATE()
    ON_WM_PAINT()
    ON_WM_TIMER()
END_MESSAGE_MAP()

CSplashBitmapWnd::CSplashBitmapWnd() = default;

CSplashBitmapWnd::~CSplashBitmapWnd()
{
    s_pInstance = nullptr;
}

void CSplashBitmapWnd::ShowSplash(CWnd* pOwner)
{
    CSplashBitmapWnd* pWnd = new CSplashBitmapWnd;
    s_pInstance = pWnd;
    if (!pWnd->m_bitmap.LoadBitmap(IDB_SPLASH)) {
        delete pWnd;
        return;
    }
    MakeFont(pWnd->m_fontTitle, 22, 800);
    MakeFont(pWnd->m_fontVersion, 12, FW_BOLD);
    MakeFont(pWnd->m_fontNotice, 12, FW_BOLD);

    BITMAP bm = {};
    pWnd->m_bitmap.GetBitmap(&bm);
    LPCSTR windowClass = AfxRegisterWndClass(0, ::LoadCursorA(nullptr, IDC_ARROW));
    const BOOL created =
        windowClass && pWnd->CreateEx(WS_EX_TOPMOST, windowClass, "", WS_POPUP | WS_VISIBLE, 0, 0,
                                      bm.bmWidth, bm.bmHeight,
                                      pOwner ? pOwner->GetSafeHwnd() : nullptr, nullptr);
    if (!created) {
        // A window that got as far as being destroyed has deleted its object already
        // (and with it cleared s_pInstance); only an object never bound is ours to delete.
        if (s_pInstance == pWnd)
            delete pWnd;
        return;
    }
    pWnd->UpdateWindow();
}

int CSplashBitmapWnd::OnCreate(LPCREATESTRUCTA lpCreateStruct)
{
    if (CWnd::OnCreate(lpCreateStruct) == -1)
        return -1;
    // The owner (the main frame) is hidden, so this centres in the work area.
    CenterWindow();
    SetTimer(SPLASH_TIMER_ID, SPLASH_TIME_MS);
    return 0;
}

void CSplashBitmapWnd::OnPaint()
{
    CPaintDC dc(this);
    CDC memDC;
    if (!memDC.CreateCompatibleDC(&dc))
        return;

    BITMAP bm = {};
    m_bitmap.GetBitmap(&bm);
    HGDIOBJ oldBitmap = memDC.SelectObject(&m_bitmap);
    dc.BitBlt(0, 0, bm.bmWidth, bm.bmHeight, &memDC, 0, 0, SRCCOPY);

    dc.SetBkMode(TRANSPARENT);
    const COLORREF oldColour = dc.SetTextColor(TITLE_COLOUR);
    HGDIOBJ oldFont = dc.SelectObject(&m_fontTitle);
    const int titleHeight = DrawLine(dc, LoadResString(IDS_SPLASH_TITLE), TITLE_AT.x, TITLE_AT.y);

    dc.SetTextColor(oldColour);
    dc.SelectObject(&m_fontVersion);
    DrawLine(dc, LoadResString(IDS_SPLASH_VERSION) + VT_PRODUCT_VERSION, TITLE_AT.x,
             TITLE_AT.y + titleHeight);

    // The notices follow each other without gaps, whatever the font's height.
    dc.SelectObject(&m_fontNotice);
    int y = NOTICE_AT.y;
    y += DrawLine(dc, VT_COPYRIGHT_LINE, NOTICE_AT.x, y);
    y += DrawLine(dc, LoadResString(IDS_SPLASH_NOTICE_1), NOTICE_AT.x, y);
    DrawLine(dc, LoadResString(IDS_SPLASH_NOTICE_2), NOTICE_AT.x, y);

    dc.SelectObject(oldFont);
    memDC.SelectObject(oldBitmap);
}

void CSplashBitmapWnd::OnTimer(UINT_PTR /*nIDEvent*/)
{
    // The object is gone after this: PostNcDestroy deletes it.
    DestroyWindow();
    ::PostQuitMessage(0);
}

void CSplashBitmapWnd::PostNcDestroy()
{
    delete this;
}
