#include "relay/VisitRecord.h"

#include "diag/EventLog.h"
#include "diag/Log.h"
#include "net/Ticks.h"
#include "net/ViewerList.h"

#include <stdio.h>

std::string Peer(const CSocketComm& socket)
{
    return FormatIPv4(socket.GetPeerAddress()) + ":" + std::to_string(socket.GetPeerPort());
}

CVisitRecord::CVisitRecord(TickSource clock) : m_Clock(clock ? clock : &GetTickCount) {}

void CVisitRecord::Open()
{
    m_VisitStart = m_Clock();
    m_VisitEnded = false;
    m_VisitBegun = false;
    m_VisitOpen = true;
}

void CVisitRecord::NoteEnd()
{
    // The visit is over when its end is first noticed, not when Stop has cleared up.
    if (m_VisitOpen && !m_VisitEnded.exchange(true))
        m_VisitEnd = m_Clock();
}

void CVisitRecord::Close(const CSocketComm& uiSocket, const CSocketComm& screenSocket)
{
    if (!m_VisitOpen)
        return;
    // A Suspend or Exit during the visit ends it here.
    if (!m_VisitEnded.exchange(true))
        m_VisitEnd = m_Clock();
    m_VisitOpen = false;
    // Every byte of both connections, settings bytes included; the counts and the peer
    // outlive the sockets, which are closed by now.
    const DWORD length = TickElapsed(m_VisitStart, m_VisitEnd);
    const unsigned long long fromViewer = uiSocket.GetBytesRead() + screenSocket.GetBytesRead();
    const unsigned long long toViewer =
        uiSocket.GetBytesWritten() + screenSocket.GetBytesWritten();
    LogAlways("CM::Stop:Viewer %s left after %lu.%03lu s, %llu bytes from viewer, %llu bytes "
              "to viewer",
              Peer(uiSocket).c_str(), static_cast<unsigned long>(length / 1000),
              static_cast<unsigned long>(length % 1000), fromViewer, toViewer);
    // A set-up that ended before the relay began was no visit of the handheld (its
    // line above says how far it got): no end is reported for a start never reported.
    if (!m_VisitBegun.exchange(false))
        return;
    ReportBridgeEvent(VT_EVENT_VISIT_ENDED,
                      {FormatIPv4(uiSocket.GetPeerAddress()),
                       std::to_string(uiSocket.GetPeerPort()), FormatEventSeconds(length),
                       FormatEventNumber(fromViewer), FormatEventNumber(toViewer)});
}

void CVisitRecord::ReportEnded(DWORD id, const CSocketComm& uiSocket, const std::string& detail)
{
    if (!m_VisitBegun || m_VisitEnded)
        return;
    ReportBridgeEvent(id, {FormatIPv4(uiSocket.GetPeerAddress()), std::to_string(uiSocket.GetPeerPort()), detail});
}
