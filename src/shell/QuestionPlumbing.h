// The question before a viewer takes control, between the relay's set-up and the person
// at the PC: shown when the set-up asks (WM_BRIDGE_ASK), taken away when it is over
// (WM_BRIDGE_ASK_OVER, a Stop), and the person's answer handed back to the comm manager.
// A question nobody can see is no consent: one that cannot be shown is denied at once.
#pragma once

#include "relay/CommManager.h"
#include "shell/AskDlg.h"

class CQuestionPlumbing {
public:
    explicit CQuestionPlumbing(CCommManager& relay) : m_Relay(relay) {}

    // The set-up asks question number about viewer: shown over owner, unless it is over
    // already (a Stop, or its time ran out before the main thread got here).
    void Ask(CWnd* owner, unsigned question, unsigned long viewer);
    // Question number is over (0: whichever shows): it goes, unanswered.
    void Over(unsigned question = 0);
    // Denies the question that waits for the person (Disconnect); false when none waits.
    bool DenyWaiting();

private:
    CCommManager& m_Relay;
    CAskDlg m_Ask{[this](unsigned number, bool allow) { m_Relay.AnswerQuestion(number, allow); }};
};
