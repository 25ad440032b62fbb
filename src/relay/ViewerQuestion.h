// The question to the person at the PC whether a viewer may take control: asked by the
// set-up on the UI TCP thread, shown and answered on the main window's thread. One
// question at a time; each has a number, so that a late answer to an earlier one (a
// click that crossed its end) is not taken for the answer to the next.
#pragma once

#include "net/WinCritSection.h"
#include "net/WinEvent.h"

#include <functional>

enum class QuestionAnswer {
    Allowed,
    Denied,
    Unanswered,  // no answer within the time
    Stopped,     // the run was stopped meanwhile (Suspend, Exit, log-off)
    Left,        // the viewer went away meanwhile
};

class CViewerQuestion {
public:
    CViewerQuestion();
    CViewerQuestion(const CViewerQuestion&) = delete;
    CViewerQuestion& operator=(const CViewerQuestion&) = delete;

    // Set-up thread: asks the main window about viewer (host byte order) and waits for
    // the answer, for stopEvent, for timeoutMs, or for viewerLeft (when given, asked a few
    // times a second) to say that the viewer has gone, whichever comes first. The main
    // window is told of the question's end in every case.
    QuestionAnswer Ask(unsigned long viewer, HANDLE stopEvent, DWORD timeoutMs,
                       const std::function<bool()>& viewerLeft = nullptr);
    // Main thread: the person's answer to question number; false when that question is
    // over (or was never asked).
    bool Answer(unsigned number, bool allow);
    // The number of the question waiting for an answer; 0 when none is.
    unsigned Open() const;
    // The milliseconds question number has left at tick count now, counted from the
    // time Ask was given; 0 when that question is not waiting for an answer.
    DWORD MsLeft(unsigned number, DWORD now) const;

private:
    enum Reply { REPLY_NONE, REPLY_ALLOW, REPLY_DENY };

    mutable CWinCritSection m_Lock;
    unsigned m_Last = 0;  // the number of the last question asked
    bool m_Waiting = false;
    DWORD m_Deadline = 0;  // the tick count at which the open question is unanswered
    Reply m_Reply = REPLY_NONE;
    CWinEvent m_Replied{WE_MANUAL_RESET};
};
