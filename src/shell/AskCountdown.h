// The seconds the question before a viewer takes control shows as left: counted down
// from its time on the tick counter, whole seconds rounded up (15 000 ms left shows 15,
// 14 001 ms 15, 14 000 ms 14), and never below 1 while it shows, since the question is
// taken away when its time is over. The clock is the caller's, so a test can drive it.
#pragma once

#include <windows.h>

class CAskCountdown {
public:
    CAskCountdown(DWORD startTick, DWORD timeMs);

    unsigned SecondsLeft(DWORD now) const;
    // Milliseconds from now until SecondsLeft changes next (at most a second).
    DWORD MsToNextChange(DWORD now) const;

private:
    DWORD m_Deadline;
};
