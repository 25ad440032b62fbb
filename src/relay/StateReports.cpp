/*
 * A locked first-in, first-out queue that copies reports in and out.
 */
#include "relay/StateReports.h"

#include "net/WinLock.h"

bool CStateReports::Put(const RelayStatus& status)
{
    CWinLock lock(&m_Lock);
    if (m_Closed)
        return false;
    m_Queue.push_back(status);
    return true;
}

bool CStateReports::Take(RelayStatus* status)
{
    CWinLock lock(&m_Lock);
    if (m_Queue.empty())
        return false;
    *status = m_Queue.front();
    m_Queue.pop_front();
    return true;
}

void CStateReports::Close()
{
    CWinLock lock(&m_Lock);
    // Flag and queue change under one lock, so no Put can leave a report behind.
    m_Closed = true;
    m_Queue.clear();
}

void CStateReports::Open()
{
    CWinLock lock(&m_Lock);
    m_Closed = false;
}
