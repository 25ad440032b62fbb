// The hyperlink control inside the test process: a window of ours as the dialog, a
// static as the link, the parent's colour request and the static's click notification
// as the dialog manager would send them.
#include "TestDesktop.h"
#include "WineTest.h"
#include "shell/StaticLink.h"

#include "framework/Wnd.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <string>

namespace {

constexpr int LINK_ID = 100;
const COLORREF BLUE = RGB(0, 0, 255);
const COLORREF PURPLE = RGB(128, 0, 128);

using vttest::WinePath;

class StaticLinkTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(vttest::EnsureDesktop()) << "the desktop did not come up";
        ASSERT_TRUE(m_Parent.CreateEx(0, AfxRegisterWndClass(0), "link parent", WS_POPUP, 0, 0,
                                      300, 100, nullptr, nullptr));
        m_Dc = CreateCompatibleDC(nullptr);
    }
    void TearDown() override
    {
        DeleteDC(m_Dc);
        m_Parent.DestroyWindow();
    }

    HWND AddStatic(const char* text, DWORD style)
    {
        return CreateWindowExA(0, "STATIC", text, WS_CHILD | WS_VISIBLE | style, 10, 10, 200, 20,
                               m_Parent.m_hWnd, reinterpret_cast<HMENU>(LINK_ID), nullptr, nullptr);
    }
    // The colour request a static sends its parent before it draws.
    HBRUSH ColourRequest(HWND control)
    {
        return reinterpret_cast<HBRUSH>(::SendMessageA(m_Parent.m_hWnd, WM_CTLCOLORSTATIC,
                                                       WPARAM(m_Dc), LPARAM(control)));
    }
    void Click(HWND control)
    {
        ::SendMessageA(m_Parent.m_hWnd, WM_COMMAND, MAKEWPARAM(LINK_ID, STN_CLICKED),
                       LPARAM(control));
    }
    bool FontUnderlined()
    {
        LOGFONTA lf = {};
        GetObjectA(GetCurrentObject(m_Dc, OBJ_FONT), sizeof lf, &lf);
        return lf.lfUnderline != 0;
    }

    static bool ControlFontUnderlined(HWND control)
    {
        LOGFONTA lf = {};
        HGDIOBJ font = reinterpret_cast<HGDIOBJ>(::SendMessageA(control, WM_GETFONT, 0, 0));
        return font && GetObjectA(font, sizeof lf, &lf) && lf.lfUnderline != 0;
    }

    CWnd m_Parent;
    HDC m_Dc = nullptr;
};

// The text is the target, read at the first click: a successful open turns the link
// purple, and a later change of the text changes nothing about what opens.
TEST_F(StaticLinkTest, OpensItsTextOnceAndTurnsPurple)
{
    const std::string program = WinePath(std::string(VT_TOOLS_DIR) + "/vtctl.exe");
    HWND control = AddStatic(program.c_str(), SS_LEFT);
    CStaticLink link;
    ASSERT_TRUE(link.SubclassWindow(control));

    EXPECT_EQ(ColourRequest(control), GetStockObject(NULL_BRUSH));
    EXPECT_EQ(GetTextColor(m_Dc), BLUE);
    EXPECT_EQ(GetBkMode(m_Dc), TRANSPARENT);
    EXPECT_TRUE(FontUnderlined());
    EXPECT_TRUE(ControlFontUnderlined(control)) << "whatever order the static selects fonts in";
    EXPECT_TRUE(GetWindowLongA(control, GWL_STYLE) & SS_NOTIFY) << "no clicks without it";

    Click(control);
    EXPECT_TRUE(link.m_bVisited);
    EXPECT_EQ(link.m_strTarget, program);
    ColourRequest(control);
    EXPECT_EQ(GetTextColor(m_Dc), PURPLE);

    SetWindowTextA(control, "Z:\\no\\such\\place.exe");
    Click(control);
    EXPECT_EQ(link.m_strTarget, program);
    EXPECT_TRUE(link.m_bVisited);
}

TEST_F(StaticLinkTest, FailedOpenLeavesLinkUnvisited)
{
    HWND control = AddStatic("Z:\\no\\such\\place.exe", SS_LEFT);
    CStaticLink link;
    ASSERT_TRUE(link.SubclassWindow(control));
    Click(control);
    EXPECT_FALSE(link.m_bVisited);
    ColourRequest(control);
    EXPECT_EQ(GetTextColor(m_Dc), BLUE);
}

// On a picture static the link keeps the ordinary look but still takes clicks.
TEST_F(StaticLinkTest, PictureStaticDrawsNormallyButStillOpens)
{
    HWND control = AddStatic("", SS_BITMAP);
    CStaticLink link;
    ASSERT_TRUE(link.SubclassWindow(control));
    link.m_strTarget = WinePath(std::string(VT_TOOLS_DIR) + "/vtctl.exe");
    SetTextColor(m_Dc, RGB(1, 2, 3));

    EXPECT_NE(ColourRequest(control), GetStockObject(NULL_BRUSH));
    EXPECT_NE(GetTextColor(m_Dc), BLUE);
    EXPECT_FALSE(FontUnderlined());
    EXPECT_TRUE(GetWindowLongA(control, GWL_STYLE) & SS_NOTIFY);

    Click(control);
    EXPECT_TRUE(link.m_bVisited);
}

}  // namespace
