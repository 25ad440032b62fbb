// The question before a viewer takes control ("AskBeforeConnect"): a small modeless
// dialog on the main thread that names the viewer's address. It shows topmost without
// taking the keyboard from what the person is typing. Allow (IDOK) and Deny (IDCANCEL,
// also the close box) hand the answer on and close it.
#pragma once

#include <windows.h>

#include <functional>

class CAskDlg {
public:
    // Called with the question's number and whether the person allowed the viewer.
    using AnswerFn = std::function<void(unsigned number, bool allow)>;

    explicit CAskDlg(AnswerFn answer) : m_Answer(std::move(answer)) {}
    ~CAskDlg() { Close(); }
    CAskDlg(const CAskDlg&) = delete;
    CAskDlg& operator=(const CAskDlg&) = delete;

    // Shows question number about viewer (host byte order), owned by owner; one that
    // shows already goes first, unanswered.
    bool Open(HWND owner, unsigned number, unsigned long viewer);
    // Takes question number away unanswered (it is over); 0: whichever shows.
    void Close(unsigned number = 0);
    // The number of the question that shows; 0: none.
    unsigned Showing() const { return m_hWnd ? m_Number : 0; }

private:
    static INT_PTR CALLBACK DialogProc(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam);

    AnswerFn m_Answer;
    HWND m_hWnd = nullptr;
    unsigned m_Number = 0;
    unsigned long m_Viewer = 0;
};
