#include "relay/UITCPThread.h"

#include "device/ActiveSyncStream.h"
#include "diag/Log.h"
#include "net/SocketComm.h"
#include "relay/MsgBuffer.h"
#include "relay/Protocol.h"
#include "relay/RelayRun.h"
#include "relay/ReplyQueue.h"
#include "relay/VisitLimits.h"

CUITCPThread::CUITCPThread(IRelayRun& run, IConnectionSetup& setup, CSocketComm& tcpListenSocket,
                           CSocketComm& tcpUISocket, CActiveSyncStream& activeSyncUI,
                           CReplyQueue& replies, CVisitLimits& limits)
    : m_Run(run), m_Setup(setup), m_TCPListenSocket(tcpListenSocket),
      m_TCPUISocket(tcpUISocket), m_ActiveSyncUI(activeSyncUI), m_Replies(replies),
      m_Limits(limits)
{
}

DWORD CUITCPThread::DoWork()
{
    // One buffer for every chunk from the viewer: it grows to the largest chunk seen.
    CMsgBuffer readBuffer(0);
    // The run flag and a fresh stop event are set by the comm manager's Start before this
    // thread exists, so that a Stop right after Start cannot be lost.
    m_Listening = true;
    bool force = false;
    LogIfEnabled("CUITCPThread::DoWork:Before 1st accept");

    for (;;) {
        if (m_Run.IsStopping())
            goto end;
        int count = 0;
        int code;
        if (!WaitForEvent(&code, &count)) {
            // The run is over.
            force = !m_Run.IsStopping();
            break;
        }
        const Next next = Dispatch(code, count, readBuffer, &force);
        if (next == NEXT_LISTEN_ON)
            continue;
        if (next == NEXT_LEAVE || m_Run.IsStopping())
            break;
        // An administrator's limit ends the visit as a leaving viewer does.
        if (!m_Listening && m_Limits.EndsVisit(GetTickCount())) {
            m_Run.EndConnection(nullptr, false);
            break;
        }
    }
    LogIfEnabled("CUITCPThread: Bottom of main loop");

end:
    m_Listening = false;
    // Whoever comes while the relay restarts is refused rather than queued and reset.
    m_TCPListenSocket.Close();
    m_Run.ReportState(RelayState::Suspended);
    m_Run.EndConnection(nullptr, force);
    LogIfEnabled("CUITCPThread::DoWork:returning");
    return 0;
}

bool CUITCPThread::WaitForEvent(int* code, int* count)
{
    if (!m_Listening) {
        *code = m_TCPUISocket.Wait(m_StopEvent.GetHandle(), VT_UI_SLICE_MS, count);
        return true;
    }
    // Made by Start, once per run: after a refused caller the same listener goes on, so
    // that a viewer already waiting in its queue is not dropped with it. Gone only when
    // Stop or a failed set-up has closed it.
    if (m_TCPListenSocket.GetState() != SC_STATE_LISTENING)
        return false;
    *code = m_TCPListenSocket.Wait(m_StopEvent.GetHandle(), INFINITE, count);
    // A connection request shows Negotiating only once the set-up has found its caller
    // allowed: a refused stranger leaves the icon alone.
    if (*code != SCR_ACCEPT_REQ)
        m_Run.ReportState(RelayState::Negotiating);
    return true;
}

CUITCPThread::Next CUITCPThread::Dispatch(int code, int count, CMsgBuffer& readBuffer,
                                          bool* force)
{
    Next next = NEXT_CONTINUE;
    switch (code) {
    case SCR_ACCEPT_REQ:
        return OnConnectionRequest(force);
    case SCR_MSG_AVAIL:
        next = RelayViewerBytes(readBuffer, count);
        // A viewer that keeps sending leaves no quiet slice: full replies go now.
        if (next == NEXT_CONTINUE)
            FlushDeviceBytes(true);
        return next;
    case SCR_TIMEOUT:
        FlushDeviceBytes();
        return NEXT_CONTINUE;
    case SCR_INACTIVE:
        m_TCPUISocket.SetLastActivity(GetTickCount());
        LogIfEnabled("CUITCPThread::DoWork : SCR_INACTIVE received from CSocketComm::Wait()");
        return NEXT_CONTINUE;
    case SCR_ERR:
        m_Run.ReportState(RelayState::Negotiating);
        LogAlways("CUITCPThread::DoWork : SCR_ERR received from CSocketComm::Wait()");
        // Also on the listener, where no viewer is marked connected: the restart brings
        // a new one (or, if none can be made yet, the main window's retries).
        *force = !m_Run.IsStopping();
        return NEXT_LEAVE;
    case SCR_APP_EVENT:
        m_Run.ReportState(RelayState::Negotiating);
        LogIfEnabled("CUITCPThread::DoWork : SCR_APP_EVENT received from CSocketComm::Wait(), "
                     "Exiting thread");
        return NEXT_LEAVE;
    case SCR_SHUTDOWN:
        m_Run.ReportState(RelayState::Negotiating);
        LogIfEnabled("CUITCPThread::DoWork : SCR_SHUTDOWN received from CSocketComm::Wait(), "
                     "Exiting thread");
        return NEXT_LEAVE;
    case SCR_CLOSED:
        m_Run.ReportState(RelayState::Negotiating);
        LogIfEnabled("CUITCPThread::DoWork : SCR_CLOSED received from CSocketComm::Wait()");
        return NEXT_LEAVE;
    default:
        LogAlways("CUITCPThread::DoWork : unexpected return code %d received from "
                  "CSocketComm::Wait(), Exiting thread",
                  code);
        return NEXT_LEAVE;
    }
}

CUITCPThread::Next CUITCPThread::OnConnectionRequest(bool* force)
{
    switch (m_Setup.StartSocketNThreads()) {
    case SETUP_REFUSED:
        // Turned away at the door; listen on without a restart.
        return NEXT_LISTEN_ON;
    case SETUP_FAILED:
        // No viewer is marked connected yet, but the half-made connection still has to
        // be taken down by a restart.
        *force = true;
        return NEXT_LEAVE;
    case SETUP_DONE:
        break;
    }
    m_Listening = false;
    LogIfEnabled("CUITCPThread::DoWork:SCR_ACCEPT_REQ accepting Input socket success");
    m_Run.ReportState(RelayState::Connected);
    return NEXT_CONTINUE;
}

CUITCPThread::Next CUITCPThread::RelayViewerBytes(CMsgBuffer& readBuffer, int count)
{
    LogIfEnabled("CUITCPThread::DoWork : SCR_MSG_AVAIL received from CSocketComm::Wait()");
    // 0: readable with nothing to read; negative: the count could not be taken.
    if (count <= 0)
        return NEXT_LEAVE;

    // Exactly the bytes reported waiting, straight into the buffer, then one stream
    // write: the handheld sees the viewer's chunk as the viewer sent it.
    readBuffer.Clear();
    HRESULT result = E_FAIL;
    if (readBuffer.MakeRoom(count)) {
        ULONG got = 0;
        result = m_TCPUISocket.Read(readBuffer.m_Data, static_cast<ULONG>(count), &got);
    }
    if (result == S_OK && !m_Run.IsStopping()) {
        readBuffer.m_Length = count;
        const int written = m_ActiveSyncUI.WriteBytes(readBuffer.m_Data, count);
        if (written == VT_STREAM_FAILED) {
            // help: troubleshooting.htm
            m_Run.EndConnection("CUITCPThread::DoWork m_ActiveSyncUI.WriteBytes failed", false);
            return NEXT_LEAVE;
        }
        // A stream that reports its time-out does not say how much of the chunk went:
        // neither sending it again nor going on could keep the viewer's bytes whole and
        // in order, so the connection ends, and says so.
        if (written == VT_STREAM_TIMEOUT) {
            m_Run.EndConnection("CUITCPThread::DoWork m_ActiveSyncUI.WriteBytes timed out, "
                                "the viewer's bytes could not all be delivered",
                                false);
            return NEXT_LEAVE;
        }
    }
    if (result != S_OK || m_Run.IsStopping()) {
        // help: troubleshooting.htm
        LogAlways("CUITCPThread::DoWork : SCR_MSG_AVAIL error when trying to read data from "
                  "CSocketComm::Wait()");
        return NEXT_LEAVE;
    }
    return NEXT_CONTINUE;
}

void CUITCPThread::FlushDeviceBytes(bool onlyWhenFull)
{
    if (!m_Replies.HasToSend(onlyWhenFull))
        return;
    m_Replies.TakeAll([this](const unsigned char* data, int length) {
        // Dropped also after a failed or skipped write: that viewer is gone.
        if (m_Run.IsStopping())
            return;
        if (m_TCPUISocket.Write(data, static_cast<ULONG>(length), nullptr) != S_OK)
            m_Run.EndConnection("CUITCPThread::DoWork m_TCPUISocket.Write failed", false);
    });
}
