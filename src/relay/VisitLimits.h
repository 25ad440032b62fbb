// The administrator's two limits on a visit: IdleMinutes (no byte in either direction for
// that long) and MaxVisitMinutes (the visit's whole length), 0 meaning none. Taken once
// when a visit begins; the UI TCP thread asks at every pass of its relay loop, and ends
// the visit the way a leaving viewer does when one is reached. Handed the count of bytes
// the viewer's connections have moved and the length of a minute, so a test drives both.
#pragma once

#include <windows.h>

#include <functional>
#include <string>

enum class VisitLimit { NONE, IDLE, LENGTH };

class CVisitLimits {
public:
    // moved: every byte read from and written to the viewer so far in this visit.
    CVisitLimits(std::function<unsigned long long()> moved, DWORD minuteMs);

    // The visit of viewer (address, port) begins at now with these limits (0: none).
    void Begin(DWORD now, const std::string& address, unsigned port, unsigned idleMinutes,
               unsigned maxMinutes);
    // The limit reached by now, NONE while none is, or no visit runs.
    VisitLimit Check(DWORD now);
    // Check, and when a limit is reached its line and event; true: end the visit now.
    // Says so once per visit.
    bool EndsVisit(DWORD now);

private:
    std::function<unsigned long long()> m_Moved;
    const DWORD m_MinuteMs;
    bool m_Active = false;
    std::string m_Address;
    unsigned m_Port = 0;
    unsigned m_IdleMinutes = 0;
    unsigned m_MaxMinutes = 0;
    DWORD m_Start = 0;
    DWORD m_LastMove = 0;
    unsigned long long m_LastMoved = 0;
};

// A minute of the limits: 60,000 ms, unless VT_TEST_MINUTE_MS (Protocol.h) holds a
// positive number of milliseconds. Read once per process.
DWORD VisitMinuteMs();
