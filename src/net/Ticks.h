// The 32-bit millisecond tick counter's arithmetic, in one place: every time-out of the
// program and its tools is a difference of two tick counts, and the counter wraps after
// 49.7 days of uptime. Header only, so that the tools use it without the net library.
#pragma once

#include <windows.h>

// Elapsed milliseconds from start to now, wrap included: now - start, and when the
// counter has wrapped (now below start) (2^32 - 1 - start) + now.
inline DWORD TickElapsed(DWORD start, DWORD now)
{
    if (now >= start)
        return now - start;
    return (0xFFFFFFFFu - start) + now;
}

// Milliseconds left from now until deadline (a tick count); 0 once it has passed. A
// deadline up to 24.8 days behind now counts as passed, one up to 24.8 days ahead as
// still to come, across the wrap too.
inline DWORD TickRemaining(DWORD deadline, DWORD now)
{
    const LONG left = static_cast<LONG>(deadline - now);
    return left > 0 ? static_cast<DWORD>(left) : 0;
}
