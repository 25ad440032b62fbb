#include "relay/RefusalLimit.h"

#include "diag/EventLog.h"
#include "diag/Log.h"
#include "net/Ticks.h"
#include "net/WinLock.h"

CRefusalLimit::CRefusalLimit(TickSource clock) : m_Clock(clock ? clock : &GetTickCount) {}

int CRefusalLimit::Find(unsigned long address, bool add)
{
    for (unsigned i = 0; i < m_Count; ++i)
        if (m_Callers[i].address == address)
            return static_cast<int>(i);
    if (!add || m_Count == VT_REFUSAL_ADDRESSES)
        return -1;
    m_Callers[m_Count] = Caller{address, false};
    return static_cast<int>(m_Count++);
}

RefusalVerdict CRefusalLimit::EndWindow(DWORD now)
{
    RefusalVerdict verdict;
    if (m_Open && m_HeldBack) {
        verdict.heldBack = m_HeldBack;
        verdict.addresses = m_HeldBackAddresses;
        verdict.moreAddresses = m_Overflow;
        verdict.windowMs = TickElapsed(m_WindowStart, now);
    }
    m_Open = false;
    m_Lines = 0;
    m_HeldBack = 0;
    m_Count = 0;
    m_HeldBackAddresses = 0;
    m_Overflow = false;
    return verdict;
}

RefusalVerdict CRefusalLimit::Refused(unsigned long address)
{
    CWinLock lock(&m_Lock);
    const DWORD now = m_Clock();
    RefusalVerdict verdict;
    if (m_Open && TickElapsed(m_WindowStart, now) >= VT_REFUSAL_WINDOW_MS)
        verdict = EndWindow(now);
    if (!m_Open) {
        m_Open = true;
        m_WindowStart = now;
    }
    const bool known = Find(address, false) >= 0;
    if (!known && m_Lines < VT_REFUSAL_LINES_PER_WINDOW) {
        Find(address, true);
        ++m_Lines;
        verdict.writeLine = true;
        return verdict;
    }
    ++m_HeldBack;
    const int slot = Find(address, true);
    if (slot < 0) {
        m_Overflow = true;
    } else if (!m_Callers[slot].heldBack) {
        m_Callers[slot].heldBack = true;
        ++m_HeldBackAddresses;
    }
    return verdict;
}

bool CRefusalLimit::WouldWrite(unsigned long address)
{
    CWinLock lock(&m_Lock);
    if (!m_Open || TickElapsed(m_WindowStart, m_Clock()) >= VT_REFUSAL_WINDOW_MS)
        return true;  // a new window begins with this one
    return Find(address, false) < 0 && m_Lines < VT_REFUSAL_LINES_PER_WINDOW;
}

RefusalVerdict CRefusalLimit::Flush(bool now)
{
    CWinLock lock(&m_Lock);
    const DWORD tick = m_Clock();
    if (!now && m_Open && TickElapsed(m_WindowStart, tick) < VT_REFUSAL_WINDOW_MS)
        return RefusalVerdict{};
    return EndWindow(tick);
}

void CRefusalLimit::LogSummary(const RefusalVerdict& verdict, RefusalKind kind)
{
    if (!verdict.heldBack)
        return;
    const char* const more = verdict.moreAddresses ? "more than " : "";
    const unsigned long seconds = static_cast<unsigned long>(verdict.windowMs / 1000);
    if (kind == RefusalKind::LeftEarly)
        // help: troubleshooting.htm
        LogAlways("CM::StartSocketNThreads:%lu more callers from %s%lu address(es) that left "
                  "before sending their settings byte in the last %lu s were not written one by "
                  "one",
                  verdict.heldBack, more, verdict.addresses, seconds);
    else if (kind == RefusalKind::LeftBeforeScreen)
        // help: troubleshooting.htm
        LogAlways("CM::StartSocketNThreads:%lu more callers from %s%lu address(es) that left "
                  "after their settings byte, before opening their Screen connection, in the "
                  "last %lu s were not written one by one",
                  verdict.heldBack, more, verdict.addresses, seconds);
    else
        // help: troubleshooting.htm
        LogAlways("CM::StartSocketNThreads:%lu more refused connections from %s%lu address(es) in "
                  "the last %lu s were not written one by one",
                  verdict.heldBack, more, verdict.addresses, seconds);
    const DWORD event = kind == RefusalKind::LeftEarly          ? VT_EVENT_EARLY_LEAVERS_HELD_BACK
                        : kind == RefusalKind::LeftBeforeScreen ? VT_EVENT_SCREEN_LEAVERS_HELD_BACK
                                                                : VT_EVENT_REFUSALS_HELD_BACK;
    // The event's words and numbers in the build's language.
    const std::string addresses = FormatEventNumber(verdict.addresses);
    ReportBridgeEvent(event, {FormatEventNumber(verdict.heldBack),
                              verdict.moreAddresses ? EventText(VT_REASON_MORE_THAN, {addresses})
                                                    : addresses,
                              FormatEventNumber(seconds)});
}
