#include "shell/VisitBar.h"

#include "diag/Log.h"
#include "framework/DC.h"
#include "framework/WinApp.h"
#include "net/ViewerList.h"
#include "res/resource.h"
#include "shell/VisitTime.h"

#include <windowsx.h>

#include <stdio.h>

#ifndef WM_DPICHANGED
#define WM_DPICHANGED 0x02E0
#endif

IMPLEMENT_DYNAMIC(CVisitBar, CWnd)

namespace {

std::string Text(UINT id)
{
    char text[256];
    if (::LoadStringA(AfxGetResourceHandle(), id, text, sizeof text) <= 0)
        return std::string();
    return text;
}

// The scale of the screen the program started on; what the system's metrics are in.
UINT SystemDpi()
{
    HDC screen = ::GetDC(nullptr);
    const int dpi = screen ? ::GetDeviceCaps(screen, LOGPIXELSY) : 96;
    if (screen)
        ::ReleaseDC(nullptr, screen);
    return dpi > 0 ? UINT(dpi) : 96;
}

// The scale of the screen the window is on, where Windows knows it (10, 1607 on).
UINT DpiOf(HWND window)
{
    using GetDpiForWindowFn = UINT(WINAPI*)(HWND);
    static const auto getDpi = reinterpret_cast<GetDpiForWindowFn>(
        reinterpret_cast<void*>(::GetProcAddress(::GetModuleHandleA("user32.dll"), "GetDpiForWindow")));
    const UINT dpi = getDpi ? getDpi(window) : 0;
    return dpi ? dpi : SystemDpi();
}

}  // namespace

BEGIN_MESSAGE_MAP(CVisitBar, CWnd)
    ON_WM_PAINT()
    ON_COMMAND(IDC_BAR_DISCONNECT, OnDisconnect)
    ON_MESSAGE(WM_NCHITTEST, OnNcHitTest)
    ON_MESSAGE(WM_MOUSEACTIVATE, OnMouseActivate)
    ON_MESSAGE(WM_NCLBUTTONDOWN, OnNcLButtonDown)
    ON_MESSAGE(WM_SETTINGCHANGE, OnSettingChange)
    ON_MESSAGE(WM_DISPLAYCHANGE, OnDisplayChange)
    ON_MESSAGE(WM_DPICHANGED, OnDpiChanged)
    ON_MESSAGE(WM_MOUSEMOVE, OnMouseMove)
    ON_MESSAGE(WM_LBUTTONUP, OnLButtonUp)
    ON_MESSAGE(WM_CAPTURECHANGED, OnCaptureChanged)
END_MESSAGE_MAP()

CVisitBar::CVisitBar(CWnd& owner, std::function<bool()> wanted)
    : m_Owner(owner), m_Wanted(std::move(wanted))
{
}

CVisitBar::~CVisitBar() { EndVisit(); }

void CVisitBar::ShowVisit(unsigned long viewer, unsigned long since)
{
    if (m_Told && viewer == m_Viewer && since == m_Since)
        return;
    EndVisit();
    m_Told = true;
    m_Viewer = viewer;
    m_Since = since;
    if (!m_Wanted())
        return;
    char text[512];
    snprintf(text, sizeof text, Text(IDS_BAR_TEXT).c_str(), FormatIPv4(viewer).c_str(),
             VisitTimeText(since).c_str());
    m_Text = text;
    if (!Open())
        return;
    ::ShowWindow(m_hWnd, SW_SHOWNOACTIVATE);
}

void CVisitBar::EndVisit()
{
    m_Told = false;
    m_Viewer = m_Since = 0;
    if (m_hWnd)
        DestroyWindow();
    m_hButton = nullptr;
}

bool CVisitBar::Open()
{
    // Owned by the (hidden) main window: out of the taskbar and Alt+Tab with the tool
    // style, and gone with the main window at the latest.
    LPCSTR cls = AfxRegisterWndClass(0, ::LoadCursorA(nullptr, IDC_SIZEALL),
                                     reinterpret_cast<HBRUSH>(COLOR_INFOBK + 1));
    if (!cls || !CreateEx(WS_EX_TOPMOST | WS_EX_TOOLWINDOW | WS_EX_NOACTIVATE, cls, m_Text.c_str(),
                          WS_POPUP | WS_BORDER, 0, 0, 0, 0, m_Owner.m_hWnd, nullptr)) {
        LogAlways("CVisitBar::Open:The bar naming the viewer could not be shown (error %lu)",
                  static_cast<unsigned long>(::GetLastError()));
        return false;
    }
    m_hButton = ::CreateWindowExA(WS_EX_NOACTIVATE, "BUTTON", Text(IDS_BAR_DISCONNECT).c_str(),
                                  WS_CHILD | WS_VISIBLE | BS_PUSHBUTTON, 0, 0, 0, 0, m_hWnd,
                                  reinterpret_cast<HMENU>(static_cast<UINT_PTR>(IDC_BAR_DISCONNECT)),
                                  AfxGetInstanceHandle(), nullptr);
    if (!m_hButton)
        LogAlways("CVisitBar::Open:The bar's Disconnect button could not be made (error %lu)",
                  static_cast<unsigned long>(::GetLastError()));
    m_Dpi = DpiOf(m_hWnd);
    m_Moved = false;
    Place();
    return true;
}

void CVisitBar::Place()
{
    NONCLIENTMETRICSA metrics = {};
    metrics.cbSize = sizeof metrics;
    LOGFONTA font = {};
    if (::SystemParametersInfoA(SPI_GETNONCLIENTMETRICS, sizeof metrics, &metrics, 0))
        font = metrics.lfMessageFont;
    else
        font.lfHeight = -12;
    font.lfHeight = ::MulDiv(font.lfHeight, int(m_Dpi), int(SystemDpi()));
    m_Font.CreateFontIndirect(&font);
    if (m_hButton)
        ::SendMessageA(m_hButton, WM_SETFONT, WPARAM(HFONT(m_Font)), FALSE);

    // The text's width and the button's, in the font.
    SIZE text = {0, 0}, button = {0, 0};
    const std::string caption = Text(IDS_BAR_DISCONNECT);
    if (HDC dc = ::GetDC(m_hWnd)) {
        HGDIOBJ old = ::SelectObject(dc, m_Font.m_hObject);
        ::GetTextExtentPoint32A(dc, m_Text.c_str(), int(m_Text.size()), &text);
        ::GetTextExtentPoint32A(dc, caption.c_str(), int(caption.size()), &button);
        ::SelectObject(dc, old);
        ::ReleaseDC(m_hWnd, dc);
    }
    const int border = 2 * ::GetSystemMetrics(SM_CXBORDER);
    const int buttonWidth = button.cx + Scaled(kButtonPadding);
    const int height = Scaled(kHeight) + border;
    // The primary screen's work area; once the person has moved the bar, that of the
    // screen it was put on.
    RECT work;
    if (!::SystemParametersInfoA(SPI_GETWORKAREA, 0, &work, 0))
        ::SetRect(&work, 0, 0, ::GetSystemMetrics(SM_CXSCREEN), ::GetSystemMetrics(SM_CYSCREEN));
    MONITORINFO monitor = {};
    monitor.cbSize = sizeof monitor;
    if (m_Moved && ::GetMonitorInfoA(::MonitorFromWindow(m_hWnd, MONITOR_DEFAULTTOPRIMARY), &monitor))
        work = monitor.rcWork;
    int width = Scaled(kMargin) * 3 + text.cx + buttonWidth + border;
    if (width > work.right - work.left)
        width = work.right - work.left;

    int x = work.left + (work.right - work.left - width) / 2;
    int y = work.top;
    if (m_Moved) {
        // Where the person put it, but never outside that work area.
        RECT now;
        GetWindowRect(&now);
        x = now.left < work.left ? work.left : now.left;
        y = now.top < work.top ? work.top : now.top;
        if (x + width > work.right)
            x = work.right - width;
        if (y + height > work.bottom)
            y = work.bottom - height;
    }
    ::SetWindowPos(m_hWnd, HWND_TOPMOST, x, y, width, height, SWP_NOACTIVATE);
    if (m_hButton) {
        RECT client;
        GetClientRect(&client);
        const int buttonHeight = Scaled(kButtonHeight);
        ::MoveWindow(m_hButton, client.right - Scaled(kMargin) - buttonWidth,
                     (client.bottom - buttonHeight) / 2, buttonWidth, buttonHeight, TRUE);
    }
    Invalidate();
}

void CVisitBar::OnPaint()
{
    CPaintDC dc(this);
    RECT client;
    GetClientRect(&client);
    client.left += Scaled(kMargin);
    if (m_hButton) {
        RECT button;
        ::GetWindowRect(m_hButton, &button);
        POINT at = {button.left, button.top};
        ::ScreenToClient(m_hWnd, &at);
        client.right = at.x - Scaled(kMargin);
    }
    dc.SelectObject(&m_Font);
    dc.SetBkMode(TRANSPARENT);
    dc.SetTextColor(::GetSysColor(COLOR_INFOTEXT));
    dc.DrawText(m_Text, &client, DT_SINGLELINE | DT_VCENTER | DT_LEFT | DT_END_ELLIPSIS | DT_NOPREFIX);
}

void CVisitBar::OnDisconnect()
{
    // The menu's own command, through the same one path (a question open, a visit under
    // way, or nothing to end by now).
    ::PostMessageA(m_Owner.m_hWnd, WM_COMMAND, ID_BRIDGE_DISCONNECT, 0);
}

LRESULT CVisitBar::OnNcHitTest(WPARAM wParam, LPARAM lParam)
{
    // The whole body is a handle to drag it by; the button is a window of its own.
    const LRESULT hit = DefWindowProc(WM_NCHITTEST, wParam, lParam);
    return hit == HTCLIENT ? HTCAPTION : hit;
}

LRESULT CVisitBar::OnMouseActivate(WPARAM, LPARAM) { return MA_NOACTIVATE; }

LRESULT CVisitBar::OnNcLButtonDown(WPARAM wParam, LPARAM lParam)
{
    // The drag is ours: the system's own (the default for HTCAPTION) first makes the
    // window the foreground one, under Wine at least, which takes the keyboard from what
    // the person is typing. With the mouse captured the bar follows it until the button
    // comes up.
    if (wParam != HTCAPTION)
        return DefWindowProc(WM_NCLBUTTONDOWN, wParam, lParam);
    m_DragFrom = {GET_X_LPARAM(lParam), GET_Y_LPARAM(lParam)};
    RECT at;
    GetWindowRect(&at);
    m_DragOrigin = {at.left, at.top};
    m_Dragging = true;
    ::SetCapture(m_hWnd);
    return 0;
}

LRESULT CVisitBar::OnMouseMove(WPARAM wParam, LPARAM)
{
    if (!m_Dragging)
        return 0;
    // The button came up where we never heard of it (its message went to the window that
    // was under the mouse before the capture): the drag is over.
    if (!(wParam & MK_LBUTTON)) {
        ::ReleaseCapture();
        return 0;
    }
    FollowMouse();
    return 0;
}

void CVisitBar::FollowMouse()
{
    // Where the mouse was when the message was made, not where it is now: on a busy
    // machine the bar reads its messages late, and the last one must put it where the
    // button came up.
    const DWORD at = ::GetMessagePos();
    const POINT now = {GET_X_LPARAM(at), GET_Y_LPARAM(at)};
    m_Moved = true;
    ::SetWindowPos(m_hWnd, nullptr, m_DragOrigin.x + now.x - m_DragFrom.x,
                   m_DragOrigin.y + now.y - m_DragFrom.y, 0, 0,
                   SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
}

LRESULT CVisitBar::OnLButtonUp(WPARAM, LPARAM)
{
    if (m_Dragging) {
        FollowMouse();
        ::ReleaseCapture();
    }
    return 0;
}

LRESULT CVisitBar::OnCaptureChanged(WPARAM, LPARAM)
{
    m_Dragging = false;
    return 0;
}

LRESULT CVisitBar::OnSettingChange(WPARAM wParam, LPARAM lParam)
{
    // The taskbar moved or grew, or the system's fonts changed.
    if (wParam == SPI_SETWORKAREA || wParam == SPI_SETNONCLIENTMETRICS)
        Place();
    return DefWindowProc(WM_SETTINGCHANGE, wParam, lParam);
}

LRESULT CVisitBar::OnDisplayChange(WPARAM wParam, LPARAM lParam)
{
    m_Dpi = DpiOf(m_hWnd);
    Place();
    return DefWindowProc(WM_DISPLAYCHANGE, wParam, lParam);
}

LRESULT CVisitBar::OnDpiChanged(WPARAM wParam, LPARAM)
{
    m_Dpi = HIWORD(wParam) ? HIWORD(wParam) : 96;
    Place();
    return 0;
}
