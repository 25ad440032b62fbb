// The relay threads' reports of the state, handed to the main window's thread in order. A
// relay thread queues its report and posts WM_BRIDGE_STATE; the main window shows what is
// queued. So no relay thread waits on the tray (whose shell calls may wait on the main
// window), and the main window waits on no relay thread: the lock is held only to queue.
#pragma once

#include "net/WinCritSection.h"
#include "relay/RelayStatus.h"

#include <deque>

class CStateReports {
public:
    // Any thread. Queues status; false, and nothing queued, while closed.
    bool Put(const RelayStatus& status);
    // The oldest report queued, taken away; false when there is none.
    bool Take(RelayStatus* status);
    // Drops what is queued and refuses every later report until Open: the reports of a
    // run whose thread was left behind may not paint over what the main window shows.
    void Close();
    void Open();

private:
    CWinCritSection m_Lock;
    std::deque<RelayStatus> m_Queue;  // under m_Lock
    bool m_Closed = false;            // under m_Lock
};
