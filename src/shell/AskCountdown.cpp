/*
 * Derives both the seconds shown and the wait until they change from one deadline.
 */
#include "shell/AskCountdown.h"

#include "net/Ticks.h"

CAskCountdown::CAskCountdown(DWORD startTick, DWORD timeMs) : m_Deadline(startTick + timeMs) {}

unsigned CAskCountdown::SecondsLeft(DWORD now) const
{
    const DWORD left = TickRemaining(m_Deadline, now);
    const unsigned seconds = static_cast<unsigned>(left / 1000 + (left % 1000 != 0));
    return seconds > 0 ? seconds : 1;
}

DWORD CAskCountdown::MsToNextChange(DWORD now) const
{
    const DWORD left = TickRemaining(m_Deadline, now);
    const DWORD part = left % 1000;
    // With 14 001 ms left the wait is 1 ms; on a whole second it is 1000, never 0.
    return part != 0 ? part : 1000;
}
