// The bar at the top of the primary screen's work area while a viewer is in control: it
// names the viewer and since when, and its Disconnect button sends the frame the tray
// menu's Disconnect command. Always on top, never activated (it takes no keystroke from
// what the person is typing), out of the taskbar; it follows the work area and the
// screen's scale, and the person may drag it by its body elsewhere.
#pragma once

#include "framework/Font.h"
#include "framework/Wnd.h"
#include "shell/VisitSign.h"

#include <functional>
#include <string>

class CVisitBar : public CWnd, public IVisitSign {
    DECLARE_DYNAMIC(CVisitBar)
public:
    // owner gets the Disconnect command and owns the window; wanted is asked once per
    // visit whether the bar shows (the setting "ShowIndicator").
    CVisitBar(CWnd& owner, std::function<bool()> wanted);
    ~CVisitBar() override;

    // Main thread. A visit not yet told asks wanted, then shows (or not) the bar that
    // names it; the same visit again changes nothing.
    void ShowVisit(unsigned long viewer, unsigned long since) override;
    void EndVisit() override;

    // Margins, heights and widths at 96 dpi; scaled with the screen.
    static constexpr int kHeight = 34;
    static constexpr int kMargin = 10;
    static constexpr int kButtonHeight = 24;
    static constexpr int kButtonPadding = 24;

protected:
    afx_msg void OnPaint();
    afx_msg void OnDisconnect();
    afx_msg LRESULT OnNcHitTest(WPARAM wParam, LPARAM lParam);
    afx_msg LRESULT OnMouseActivate(WPARAM wParam, LPARAM lParam);
    afx_msg LRESULT OnNcLButtonDown(WPARAM wParam, LPARAM lParam);
    afx_msg LRESULT OnSettingChange(WPARAM wParam, LPARAM lParam);
    afx_msg LRESULT OnDisplayChange(WPARAM wParam, LPARAM lParam);
    afx_msg LRESULT OnDpiChanged(WPARAM wParam, LPARAM lParam);
    afx_msg LRESULT OnMouseMove(WPARAM wParam, LPARAM lParam);
    // During a drag: the bar to where the mouse was when the message now read was made.
    void FollowMouse();
    afx_msg LRESULT OnLButtonUp(WPARAM wParam, LPARAM lParam);
    afx_msg LRESULT OnCaptureChanged(WPARAM wParam, LPARAM lParam);

private:
    bool Open();
    // The font, the button and the window's size for m_Dpi; at the top of the work area
    // (centred) until the person moved the bar, then where it was put, kept inside.
    void Place();
    int Scaled(int pixels) const { return ::MulDiv(pixels, int(m_Dpi), 96); }

    CWnd& m_Owner;
    std::function<bool()> m_Wanted;
    // The visit told last (viewer, since), and whether it has a bar.
    unsigned long m_Viewer = 0;
    unsigned long m_Since = 0;
    bool m_Told = false;
    std::string m_Text;
    UINT m_Dpi = 96;
    bool m_Moved = false;
    // A drag under way: where the mouse went down (screen) and where the bar was then.
    bool m_Dragging = false;
    POINT m_DragFrom = {0, 0};
    POINT m_DragOrigin = {0, 0};
    CFont m_Font;
    HWND m_hButton = nullptr;

    DECLARE_MESSAGE_MAP()
};
