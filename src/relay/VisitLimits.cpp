/*
 * Decides when a visit has lasted or been silent too long, from tick counts and a polled byte
 * counter. Begin sets the starting marks, Check measures against them, and EndsVisit logs and
 * reports the limit reached. No lock guards the fields, so these calls belong on one thread.
 */
#include "relay/VisitLimits.h"

#include "diag/EventLog.h"
#include "diag/Log.h"
#include "net/Ticks.h"
#include "relay/Protocol.h"
#include "relay/SetupWaits.h"

#include <utility>

CVisitLimits::CVisitLimits(std::function<unsigned long long()> moved, DWORD minuteMs)
    : m_Moved(std::move(moved)), m_MinuteMs(minuteMs)
{
}

void CVisitLimits::Begin(DWORD now, const std::string& address, unsigned port,
                         unsigned idleMinutes, unsigned maxMinutes)
{
    m_Address = address;
    m_Port = port;
    m_IdleMinutes = idleMinutes;
    m_MaxMinutes = maxMinutes;
    m_Start = now;
    m_LastMove = now;
    // The counter's present value is the baseline, so bytes counted earlier do not pass for new
    // activity.
    m_LastMoved = m_Moved();
    m_Active = idleMinutes != 0 || maxMinutes != 0;
}

VisitLimit CVisitLimits::Check(DWORD now)
{
    if (!m_Active)
        return VisitLimit::NONE;
    const unsigned long long moved = m_Moved();
    // Movement is dated to the check that notices it, so idle time is no finer than the gap
    // between calls.
    if (moved != m_LastMoved) {
        m_LastMoved = moved;
        m_LastMove = now;
    }
    // In 64 bits: a test's minute times a week's minutes need not fit a tick count.
    const unsigned long long minute = m_MinuteMs;
    // A limit of 2 with 60000 ms minutes is reached at 120000 ms. Length is tested first and wins
    // when both limits are due.
    if (m_MaxMinutes != 0 && TickElapsed(m_Start, now) >= m_MaxMinutes * minute)
        return VisitLimit::LENGTH;
    if (m_IdleMinutes != 0 && TickElapsed(m_LastMove, now) >= m_IdleMinutes * minute)
        return VisitLimit::IDLE;
    return VisitLimit::NONE;
}

bool CVisitLimits::EndsVisit(DWORD now)
{
    const VisitLimit reached = Check(now);
    if (reached == VisitLimit::NONE)
        return false;
    // Later checks return NONE until Begin sets a limit again.
    m_Active = false;
    const std::string port = std::to_string(m_Port);
    if (reached == VisitLimit::IDLE) {
        // help: troubleshooting.htm
        LogAlways("CVisitLimits::Check:Viewer %s:%u sent and got nothing for %u min "
                  "(IdleMinutes), ending the visit",
                  m_Address.c_str(), m_Port, m_IdleMinutes);
        ReportBridgeEvent(VT_EVENT_VISIT_IDLE_LIMIT,
                          {m_Address, port, FormatEventNumber(m_IdleMinutes)});
    } else {
        // help: troubleshooting.htm
        LogAlways("CVisitLimits::Check:Viewer %s:%u has had its %u min (MaxVisitMinutes), "
                  "ending the visit",
                  m_Address.c_str(), m_Port, m_MaxMinutes);
        ReportBridgeEvent(VT_EVENT_VISIT_LENGTH_LIMIT,
                          {m_Address, port, FormatEventNumber(m_MaxMinutes)});
    }
    return true;
}

DWORD VisitMinuteMs()
{
    static const DWORD ms = WaitFromTestVariable(VT_MINUTE_TEST_VARIABLE, 60000);
    return ms;
}
