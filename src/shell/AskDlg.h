// The question before a viewer takes control ("AskBeforeConnect"): a small modeless
// dialog on the main thread that names the viewer's address and counts down the seconds
// left. It shows topmost without taking the keyboard from what the person is typing, yet
// can be reached: a taskbar button and a place in Alt+Tab, a flash and the system's
// question sound. Reached, Enter and Escape deny (Deny is the default button); Allow
// (IDOK) and Deny (IDCANCEL, also the close box) hand the answer on and close it.
#pragma once

#include "framework/Wnd.h"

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

    // Shows question number about viewer (host byte order), owned by owner, with timeMs
    // left to answer it (the seconds shown count down from there); one that shows
    // already goes first, unanswered.
    bool Open(CWnd* owner, unsigned number, unsigned long viewer, DWORD timeMs);
    // Takes question number away unanswered (it is over); 0: whichever shows.
    void Close(unsigned number = 0);
    // The number of the question that shows; 0: none.
    unsigned Showing() const { return m_pWindow ? m_Number : 0; }

private:
    // The dialog window of one question; it deletes itself once its window is gone.
    class CQuestionWnd;
    friend class CQuestionWnd;
    void Answered(CQuestionWnd* window, bool allow);
    void Gone(CQuestionWnd* window);

    AnswerFn m_Answer;
    CQuestionWnd* m_pWindow = nullptr;
    unsigned m_Number = 0;
};
