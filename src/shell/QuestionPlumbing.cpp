/*
 * The relay holds the open question; the dialog is shown or closed to match it, by number.
 */
#include "shell/QuestionPlumbing.h"

void CQuestionPlumbing::Ask(CWnd* owner, unsigned question, unsigned long viewer)
{
    if (question == 0 || m_Relay.OpenQuestion() != question)
        return;
    if (!m_Ask.Open(owner, question, viewer, m_Relay.QuestionMsLeft(question)))
        m_Relay.AnswerQuestion(question, false);
}

void CQuestionPlumbing::Over(unsigned question) { m_Ask.Close(question); }

bool CQuestionPlumbing::DenyWaiting()
{
    // Read once: the denial below names this number even if another question opens meanwhile.
    const unsigned question = m_Relay.OpenQuestion();
    if (!question)
        return false;
    m_Ask.Close();
    m_Relay.AnswerQuestion(question, false);
    return true;
}
