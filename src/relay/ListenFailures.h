// A listener that Start cannot make, told once for a whole series of failed tries (one
// address, one step, one error) and again when the address or the cause changes, and its
// recovery told with how long the series lasted. The clock is GetTickCount unless a test
// gives one of its own.
#pragma once

#include "net/SocketComm.h"

#include <windows.h>

class CListenFailures {
public:
    typedef DWORD(WINAPI* TickSource)();
    explicit CListenFailures(TickSource clock = nullptr);

    // The next try at address continues a series already told: the socket layer's own
    // lines are then held back too.
    bool SameSeries(unsigned long address) const
    {
        return m_ListenFailing && m_ListenFailAddress == address;
    }
    // The listener on address could not be made, at step with error: the line and event,
    // unless this series has told them already.
    void Failed(unsigned long address, CSocketComm::ListenStep step, int error);
    // The listener on address is made: the line and event of the recovery, after a series.
    void Listening(unsigned long address);
    // The settings kept Start from trying at all: whatever series was under way is over,
    // without a recovery to tell.
    void Forget() { m_ListenFailing = false; }

private:
    // The line and event of a listener that could not be made, by the step that failed.
    void LogListenFailure(unsigned long address, CSocketComm::ListenStep step, int error);

    TickSource m_Clock;
    bool m_ListenFailing = false;
    DWORD m_ListenFailStart = 0;
    unsigned long m_ListenFailAddress = INADDR_ANY;
    CSocketComm::ListenStep m_ListenFailStep = CSocketComm::LISTEN_MADE;
    int m_ListenFailError = 0;
};
