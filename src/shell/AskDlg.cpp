#include "shell/AskDlg.h"

#include "diag/Log.h"
#include "framework/Dialog.h"
#include "framework/WinApp.h"
#include "net/ViewerAccess.h"
#include "res/resource.h"
#include "shell/AppIcon.h"
#include "shell/AskCountdown.h"

#include <stdio.h>

namespace {

// Asks a question's dialog to go. Destroying a window may wait for the display (under
// Wine up to 2 s for the window manager): that is left to the dialog's own turn in the
// message loop, so that the command that ended the question answers at once.
constexpr UINT WM_ASK_GO = WM_APP + 1;
// Wakes the dialog when the seconds shown are to go down.
constexpr UINT_PTR COUNT_TIMER = 1;

}  // namespace

class CAskDlg::CQuestionWnd : public CDialog {
public:
    CQuestionWnd(CAskDlg* ask, unsigned long viewer, DWORD timeMs)
        : CDialog(IDD_ASK), m_pAsk(ask), m_Viewer(viewer), m_Countdown(::GetTickCount(), timeMs)
    {
    }
    // The question is over: from now on the dialog answers nothing, and it goes at its
    // next turn. (Not hidden here either: hiding waits for the display as destroying does.)
    void Leave()
    {
        m_pAsk = nullptr;
        PostMessage(WM_ASK_GO);
    }

protected:
    BOOL OnInitDialog() override;
    void OnOK() override { Answer(true); }
    void OnCancel() override { Answer(false); }  // Deny, Escape, the close box
    afx_msg void OnTimer(UINT_PTR nIDEvent);
    afx_msg LRESULT OnGo(WPARAM, LPARAM);
    void PostNcDestroy() override;

    DECLARE_MESSAGE_MAP()

private:
    void Answer(bool allow)
    {
        if (m_pAsk)
            m_pAsk->Answered(this, allow);
    }
    void ShowSecondsLeft();

    CAskDlg* m_pAsk;  // null once the question is over
    unsigned long m_Viewer;
    CAskCountdown m_Countdown;
    unsigned m_Shown = 0;        // the seconds the text shows; 0: still the template's
    bool m_CountFailed = false;  // said once in the log
};

BEGIN_MESSAGE_MAP(CAskDlg::CQuestionWnd, CDialog)
    ON_WM_TIMER()
    ON_MESSAGE(WM_ASK_GO, OnGo)
END_MESSAGE_MAP()

BOOL CAskDlg::CQuestionWnd::OnInitDialog()
{
    CDialog::OnInitDialog();
    // Its own taskbar button and place in Alt+Tab show the program's icon.
    GiveAppIcon(m_hWnd);
    char format[256] = "";
    ::LoadStringA(AfxGetResourceHandle(), IDS_ASK_TEXT, format, sizeof format);
    char text[320];
    snprintf(text, sizeof text, format, FormatIPv4(m_Viewer).c_str());
    ::SetDlgItemTextA(m_hWnd, IDC_ASK_TEXT, text);
    ShowSecondsLeft();
    return FALSE;  // no focus is set: the dialog does not take the keyboard
}

void CAskDlg::CQuestionWnd::ShowSecondsLeft()
{
    const DWORD now = ::GetTickCount();
    const unsigned seconds = m_Countdown.SecondsLeft(now);
    if (seconds != m_Shown) {
        // The template's text ("No answer within 15 seconds denies it.") is the count's
        // in its words; one second has a text of its own.
        char format[256] = "";
        const bool one = seconds == 1;
        if (::LoadStringA(AfxGetResourceHandle(), one ? IDS_ASK_SILENCE_ONE : IDS_ASK_SILENCE,
                          format, sizeof format) > 0) {
            char text[320];
            snprintf(text, sizeof text, format, seconds);
            ::SetDlgItemTextA(m_hWnd, IDC_ASK_SILENCE, text);
            m_Shown = seconds;
        } else if (!m_CountFailed) {
            // A language library older than the program: the template's text stays.
            m_CountFailed = true;
            LogAlways("CAskDlg::ShowSecondsLeft:The seconds left could not be shown (error %lu)",
                      static_cast<unsigned long>(::GetLastError()));
        }
    }
    SetTimer(COUNT_TIMER, m_Countdown.MsToNextChange(now));
}

void CAskDlg::CQuestionWnd::OnTimer(UINT_PTR nIDEvent)
{
    if (nIDEvent == COUNT_TIMER)
        ShowSecondsLeft();
    else
        CDialog::OnTimer(nIDEvent);
}

LRESULT CAskDlg::CQuestionWnd::OnGo(WPARAM, LPARAM)
{
    DestroyWindow();
    return 0;
}

void CAskDlg::CQuestionWnd::PostNcDestroy()
{
    // Gone with its owner (the program ends) while the question was still open.
    if (m_pAsk)
        m_pAsk->Gone(this);
    delete this;
}

bool CAskDlg::Open(CWnd* owner, unsigned number, unsigned long viewer, DWORD timeMs)
{
    Close();
    m_Number = number;
    auto* window = new CQuestionWnd(this, viewer, timeMs);
    m_pWindow = window;
    if (!window->Create(owner)) {
        const DWORD error = ::GetLastError();
        // A window made and destroyed already has deleted itself (Gone).
        if (m_pWindow == window)
            delete window;
        m_pWindow = nullptr;
        // help: troubleshooting.htm
        LogAlways("CAskDlg::Open:The question could not be shown (error %lu)",
                  static_cast<unsigned long>(error));
        return false;
    }
    const HWND dialog = window->m_hWnd;
    // On top of everything, but the keyboard stays where the person is typing: shown
    // without activation. The taskbar button (WS_EX_APPWINDOW), its flash until the
    // person comes to it and the question sound tell that it waits. Only the button
    // flashes: a flashed caption looks active while the keys still go elsewhere.
    ::SetWindowPos(dialog, HWND_TOPMOST, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_NOACTIVATE);
    ::ShowWindow(dialog, SW_SHOWNOACTIVATE);
    FLASHWINFO flash = {};
    flash.cbSize = sizeof flash;
    flash.hwnd = dialog;
    flash.dwFlags = FLASHW_TRAY | FLASHW_TIMERNOFG;
    ::FlashWindowEx(&flash);
    ::MessageBeep(MB_ICONQUESTION);
    return true;
}

void CAskDlg::Close(unsigned number)
{
    if (!m_pWindow || (number != 0 && number != m_Number))
        return;
    CQuestionWnd* window = m_pWindow;
    m_pWindow = nullptr;
    window->Leave();
}

void CAskDlg::Answered(CQuestionWnd* window, bool allow)
{
    if (window != m_pWindow)
        return;
    const unsigned number = m_Number;
    m_Answer(number, allow);
    Close();
}

void CAskDlg::Gone(CQuestionWnd* window)
{
    if (window == m_pWindow)
        m_pWindow = nullptr;
}
