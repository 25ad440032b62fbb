// How often a line that says nothing new may be written: at most `most` times in each
// period of `periodMs`, counted from the first of the period. Any program may send what
// writes it, as often as it likes: the visits must not be pushed out of the log.
#pragma once

#include <windows.h>

class CLineLimit {
public:
    using Clock = DWORD(WINAPI*)();
    CLineLimit(unsigned most, DWORD periodMs, Clock clock = &::GetTickCount)
        : m_Most(most), m_PeriodMs(periodMs), m_Clock(clock)
    {
    }
    // Whether the line may be written now; counts it when it may.
    bool Allow()
    {
        const DWORD now = m_Clock();
        if (m_Count == 0 || DWORD(now - m_PeriodStart) >= m_PeriodMs) {
            m_PeriodStart = now;
            m_Count = 0;
        }
        if (m_Count >= m_Most)
            return false;
        ++m_Count;
        return true;
    }

private:
    unsigned m_Most;
    DWORD m_PeriodMs;
    Clock m_Clock;
    DWORD m_PeriodStart = 0;
    unsigned m_Count = 0;
};
