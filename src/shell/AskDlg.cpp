#include "shell/AskDlg.h"

#include "diag/Log.h"
#include "framework/WinApp.h"
#include "net/ViewerAccess.h"
#include "res/resource.h"

#include <stdio.h>

namespace {

// Asks a question's dialog to go. Destroying a window may wait for the display (under
// Wine up to 2 s for the window manager): that is left to the dialog's own turn in the
// message loop, so that the command that ended the question answers at once.
constexpr UINT WM_ASK_GO = WM_APP + 1;

}  // namespace

bool CAskDlg::Open(HWND owner, unsigned number, unsigned long viewer)
{
    Close();
    m_Number = number;
    m_Viewer = viewer;
    HWND dialog = ::CreateDialogParamA(AfxGetResourceHandle(), MAKEINTRESOURCEA(IDD_ASK), owner,
                                       &CAskDlg::DialogProc, reinterpret_cast<LPARAM>(this));
    if (!dialog) {
        // help: troubleshooting.htm
        LogAlways("CAskDlg::Open:The question could not be shown (error %lu)",
                  static_cast<unsigned long>(::GetLastError()));
        return false;
    }
    m_hWnd = dialog;
    // On top of everything, but the keyboard stays where the person is typing.
    ::SetWindowPos(dialog, HWND_TOPMOST, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_NOACTIVATE);
    ::ShowWindow(dialog, SW_SHOWNOACTIVATE);
    return true;
}

void CAskDlg::Close(unsigned number)
{
    if (!m_hWnd || (number != 0 && number != m_Number))
        return;
    HWND dialog = m_hWnd;
    m_hWnd = nullptr;
    // From now on it answers nothing: the question is over. (Not hidden here either:
    // hiding waits for the display as destroying does.)
    ::PostMessageA(dialog, WM_ASK_GO, 0, 0);
}

INT_PTR CALLBACK CAskDlg::DialogProc(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam)
{
    if (message == WM_INITDIALOG) {
        ::SetWindowLongPtrA(dialog, DWLP_USER, lParam);
        auto* self = reinterpret_cast<CAskDlg*>(lParam);
        char format[256] = "";
        ::LoadStringA(AfxGetResourceHandle(), IDS_ASK_TEXT, format, sizeof format);
        char text[320];
        snprintf(text, sizeof text, format, FormatIPv4(self->m_Viewer).c_str());
        ::SetDlgItemTextA(dialog, IDC_ASK_TEXT, text);
        return FALSE;  // no focus is set: the dialog does not take the keyboard
    }
    if (message == WM_ASK_GO) {
        ::DestroyWindow(dialog);
        return TRUE;
    }
    if (message != WM_COMMAND)
        return FALSE;
    const UINT id = LOWORD(wParam);
    if (id != IDOK && id != IDCANCEL)
        return FALSE;
    auto* self = reinterpret_cast<CAskDlg*>(::GetWindowLongPtrA(dialog, DWLP_USER));
    if (!self || self->m_hWnd != dialog)
        return TRUE;
    const unsigned number = self->m_Number;
    self->m_Answer(number, id == IDOK);
    self->Close();
    return TRUE;
}
