/*
 * Converts a tick count into local time by subtracting its age from the current system time, then
 * formats it.
 */
#include "shell/VisitTime.h"

#include "framework/WinApp.h"
#include "res/resource.h"

#include <stdio.h>

SYSTEMTIME LocalTimeOfTick(DWORD tick)
{
    FILETIME now;
    ::GetSystemTimeAsFileTime(&now);
    ULARGE_INTEGER at;
    at.LowPart = now.dwLowDateTime;
    at.HighPart = now.dwHighDateTime;
    // Unsigned: right across the counter's wrap.
    const DWORD ago = ::GetTickCount() - tick;
    // FILETIME counts 100 ns units, 10000 to a millisecond: 90000 ms subtracts 900000000. Widened
    // first, since 32 bits would overflow after about seven minutes.
    at.QuadPart -= ULONGLONG(ago) * 10000;
    FILETIME then = {at.LowPart, at.HighPart};
    SYSTEMTIME utc, local;
    ::FileTimeToSystemTime(&then, &utc);
    if (!::SystemTimeToTzSpecificLocalTime(nullptr, &utc, &local))
        local = utc;
    return local;
}

std::string VisitTimeText(DWORD tick)
{
    char format[32];
    if (::LoadStringA(AfxGetResourceHandle(), IDS_TIP_TIME, format, sizeof format) <= 0)
        return std::string();
    const SYSTEMTIME since = LocalTimeOfTick(tick);
    char time[32];
    // The loaded string is the format and must take two unsigned values.
    snprintf(time, sizeof time, format, unsigned(since.wHour), unsigned(since.wMinute));
    return time;
}
