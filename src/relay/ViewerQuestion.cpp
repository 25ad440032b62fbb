#include "relay/ViewerQuestion.h"

#include "diag/Log.h"
#include "net/Ticks.h"
#include "net/WinLock.h"
#include "relay/BridgeWindow.h"

namespace {
// How often a question looks whether its viewer is still there: a question about a
// viewer that has gone must not wait for the person's answer.
constexpr DWORD LOOK_FOR_VIEWER_MS = 250;
}  // namespace

CViewerQuestion::CViewerQuestion() = default;

QuestionAnswer CViewerQuestion::Ask(unsigned long viewer, HANDLE stopEvent, DWORD timeoutMs,
                                    const std::function<bool()>& viewerLeft)
{
    unsigned number;
    {
        CWinLock lock(&m_Lock);
        number = ++m_Last;
        if (number == 0)
            number = ++m_Last;  // 0 means none
        m_Waiting = true;
        m_Deadline = GetTickCount() + timeoutMs;
        m_Reply = REPLY_NONE;
        m_Replied.Reset();
    }
    const HWND window = GetBridgeWindow().hwnd;
    QuestionAnswer answer = QuestionAnswer::Unanswered;
    if (!window || !PostMessageA(window, WM_BRIDGE_ASK, WPARAM(number), LPARAM(viewer))) {
        // Nobody to ask is no consent.
        // help: troubleshooting.htm
        LogAlways("CM::StartSocketNThreads:The question could not be put to the PC (error %lu)",
                  static_cast<unsigned long>(GetLastError()));
    } else {
        const HANDLE waits[] = {m_Replied.GetHandle(), stopEvent};
        const DWORD deadline = m_Deadline;  // only this thread writes it
        for (;;) {
            const DWORD left = TickRemaining(deadline, GetTickCount());
            const DWORD slice = viewerLeft && left > LOOK_FOR_VIEWER_MS ? LOOK_FOR_VIEWER_MS : left;
            const DWORD woken = WaitForMultipleObjects(stopEvent ? 2 : 1, waits, FALSE, slice);
            if (woken == WAIT_OBJECT_0 + 1)
                answer = QuestionAnswer::Stopped;
            if (woken != WAIT_TIMEOUT || left == slice)
                break;
            if (viewerLeft()) {
                // A Stop closes the viewer's connections after it has signalled: a
                // connection gone with the stop is the stop's doing.
                const bool stopped =
                    stopEvent && WaitForSingleObject(stopEvent, 0) == WAIT_OBJECT_0;
                answer = stopped ? QuestionAnswer::Stopped : QuestionAnswer::Left;
                break;
            }
        }
    }
    {
        CWinLock lock(&m_Lock);
        m_Waiting = false;
        // An answer that came together with the stop or the time's end still counts; an
        // Allow for a viewer that has gone does not.
        if (m_Reply == REPLY_ALLOW && answer != QuestionAnswer::Stopped &&
            answer != QuestionAnswer::Left)
            answer = QuestionAnswer::Allowed;
        else if (m_Reply == REPLY_DENY)
            answer = QuestionAnswer::Denied;
    }
    if (window)
        PostMessageA(window, WM_BRIDGE_ASK_OVER, WPARAM(number), 0);
    return answer;
}

bool CViewerQuestion::Answer(unsigned number, bool allow)
{
    CWinLock lock(&m_Lock);
    if (!m_Waiting || number != m_Last || m_Reply != REPLY_NONE)
        return false;
    m_Reply = allow ? REPLY_ALLOW : REPLY_DENY;
    m_Replied.Set();
    return true;
}

unsigned CViewerQuestion::Open() const
{
    CWinLock lock(&m_Lock);
    return m_Waiting && m_Reply == REPLY_NONE ? m_Last : 0;
}

DWORD CViewerQuestion::MsLeft(unsigned number, DWORD now) const
{
    CWinLock lock(&m_Lock);
    if (!m_Waiting || m_Reply != REPLY_NONE || number == 0 || number != m_Last)
        return 0;
    return TickRemaining(m_Deadline, now);
}
