// One viewer's visit, from its accepted UI connection to the Stop after it: when it began
// and ended, whether the relay began for it, and the line and event that tell who came,
// when and for how long. Opened by the set-up, its end noted by whichever thread notices
// it first, closed by Stop. The clock is GetTickCount unless a test gives one of its own.
#pragma once

#include "net/SocketComm.h"

#include <windows.h>

#include <atomic>
#include <string>

class CVisitRecord {
public:
    typedef DWORD(WINAPI* TickSource)();
    explicit CVisitRecord(TickSource clock = nullptr);

    // The set-up has let a caller's UI connection in: its visit begins now.
    void Open();
    // The caller was turned away before its Screen connection: no visit after all.
    void Drop() { m_VisitOpen = false; }
    // The handheld's streams are open for the viewer and the relay starts (the event of
    // its acceptance is reported): only such a visit is reported again when it ends.
    void Begin() { m_VisitBegun = true; }
    // The end of the visit is noticed (any thread); the first notice counts.
    void NoteEnd();
    // Stop: the visit's line (and, for one that began, its event) from the counts and the
    // peer of its two connections, which outlive the sockets. Nothing without a visit.
    void Close(const CSocketComm& uiSocket, const CSocketComm& screenSocket);
    // The visit under way is ended from the PC: its event (VT_EVENT_VISIT_ENDED_AT_PC with
    // the command, VT_EVENT_VISIT_ENDED_BY_POLICY with the policy's key; detail in the
    // build's language), before the Stop that follows. Nothing when the relay has not
    // begun for a viewer or the visit's end was noticed already.
    void ReportEnded(DWORD id, const CSocketComm& uiSocket, const std::string& detail);

    bool IsOpen() const { return m_VisitOpen; }
    DWORD StartTick() const { return m_VisitStart; }

private:
    TickSource m_Clock;
    std::atomic<bool> m_VisitOpen{false};
    std::atomic<bool> m_VisitEnded{false};
    std::atomic<bool> m_VisitBegun{false};
    // Written by the set-up on the UI TCP thread, read there and by Stop after it.
    DWORD m_VisitStart = 0;
    std::atomic<DWORD> m_VisitEnd{0};
};

// A viewer's address and port ("10.20.1.5:1234") as the visit's lines write them.
std::string Peer(const CSocketComm& socket);
