#include "relay/UITCPThread.h"

#include "diag/Log.h"
#include "net/WinLock.h"
#include "relay/CommManager.h"
#include "relay/MsgBuffer.h"
#include "relay/Protocol.h"


DWORD CUITCPThread::DoWork()
{
    CCommManager* const cm = m_Owner;
    // One buffer for every chunk from the viewer: it grows to the largest chunk seen.
    CMsgBuffer readBuffer(0);
    // m_Running and a fresh stop event are set by the comm manager's Start before this
    // thread exists, so that a Stop right after Start cannot be lost.
    m_Listening = true;
    bool force = false;
    LogIfEnabled("CUITCPThread::DoWork:Before 1st accept");

    for (;;) {
        if (cm->IsStopping())
            goto end;

        int count = 0;
        int code;
        if (m_Listening) {
            // Made by Start, once per run: after a refused caller the same listener goes
            // on, so that a viewer already waiting in its queue is not dropped with it.
            // Gone only when Stop or a failed set-up has closed it; the run is over.
            if (cm->m_TCPListenSocket.GetState() != SC_STATE_LISTENING) {
                force = !cm->IsStopping();
                break;
            }
            code = cm->m_TCPListenSocket.Wait(m_StopEvent.GetHandle(), INFINITE, &count);
            // A connection request shows Negotiating only once the set-up has found
            // its caller allowed: a refused stranger leaves the icon alone.
            if (code != SCR_ACCEPT_REQ)
                cm->TrayAnimateNegotiating();
        } else {
            code = cm->m_TCPUISocket.Wait(m_StopEvent.GetHandle(), VT_UI_SLICE_MS, &count);
        }

        Next next = NEXT_CONTINUE;
        switch (code) {
        case SCR_ACCEPT_REQ:
            switch (cm->StartSocketNThreads()) {
            case SETUP_REFUSED:
                // Turned away at the door; listen on without a restart.
                continue;
            case SETUP_FAILED:
                // No viewer is marked connected yet, but the half-made connection still
                // has to be taken down by a restart.
                force = true;
                next = NEXT_LEAVE;
                break;
            case SETUP_DONE:
                break;
            }
            if (next == NEXT_LEAVE)
                break;
            m_Listening = false;
            LogIfEnabled("CUITCPThread::DoWork:SCR_ACCEPT_REQ accepting Input socket success");
            cm->TrayShowConnected();
            break;
        case SCR_MSG_AVAIL:
            next = RelayViewerBytes(readBuffer, count);
            // A viewer that keeps sending leaves no quiet slice: full replies go now.
            if (next == NEXT_CONTINUE)
                FlushDeviceBytes(true);
            break;
        case SCR_TIMEOUT:
            FlushDeviceBytes();
            break;
        case SCR_INACTIVE:
            cm->m_TCPUISocket.SetLastActivity(GetTickCount());
            LogIfEnabled("CUITCPThread::DoWork : SCR_INACTIVE received from CSocketComm::Wait()");
            break;
        case SCR_ERR:
            cm->TrayAnimateNegotiating();
            LogAlways("CUITCPThread::DoWork : SCR_ERR received from CSocketComm::Wait()");
            // Also on the listener, where no viewer is marked connected: the restart
            // brings a new one (or, if none can be made yet, the main window's retries).
            force = !cm->IsStopping();
            next = NEXT_LEAVE;
            break;
        case SCR_APP_EVENT:
            cm->TrayAnimateNegotiating();
            LogIfEnabled("CUITCPThread::DoWork : SCR_APP_EVENT received from CSocketComm::Wait(), "
                         "Exiting thread");
            next = NEXT_LEAVE;
            break;
        case SCR_SHUTDOWN:
            cm->TrayAnimateNegotiating();
            LogIfEnabled("CUITCPThread::DoWork : SCR_SHUTDOWN received from CSocketComm::Wait(), "
                         "Exiting thread");
            next = NEXT_LEAVE;
            break;
        case SCR_CLOSED:
            cm->TrayAnimateNegotiating();
            LogIfEnabled("CUITCPThread::DoWork : SCR_CLOSED received from CSocketComm::Wait()");
            next = NEXT_LEAVE;
            break;
        default:
            LogAlways("CUITCPThread::DoWork : unexpected return code %d received from "
                      "CSocketComm::Wait(), Exiting thread",
                      code);
            next = NEXT_LEAVE;
            break;
        }
        if (next == NEXT_LEAVE || cm->IsStopping())
            break;
    }
    LogIfEnabled("CUITCPThread: Bottom of main loop");

end:
    m_Listening = false;
    // Whoever comes while the relay restarts is refused rather than queued and reset.
    cm->m_TCPListenSocket.Close();
    cm->TrayShowSuspended();
    cm->EndConnection(nullptr, force);
    LogIfEnabled("CUITCPThread::DoWork:returning");
    return 0;
}

CUITCPThread::Next CUITCPThread::RelayViewerBytes(CMsgBuffer& readBuffer, int count)
{
    CCommManager* const cm = m_Owner;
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
        result = cm->m_TCPUISocket.Read(readBuffer.m_Data, static_cast<ULONG>(count), &got);
    }
    if (result == S_OK && !cm->IsStopping()) {
        readBuffer.m_Length = count;
        const int written = cm->m_ActiveSyncUI.WriteBytes(readBuffer.m_Data, count);
        if (written == VT_STREAM_FAILED) {
            cm->EndConnection("CUITCPThread::DoWork m_ActiveSyncUI.WriteBytes failed", false);
            return NEXT_LEAVE;
        }
        // A stream that reports its time-out does not say how much of the chunk went:
        // neither sending it again nor going on could keep the viewer's bytes whole and
        // in order, so the connection ends, and says so.
        if (written == VT_STREAM_TIMEOUT) {
            cm->EndConnection("CUITCPThread::DoWork m_ActiveSyncUI.WriteBytes timed out, "
                              "the viewer's bytes could not all be delivered",
                              false);
            return NEXT_LEAVE;
        }
    }
    if (result != S_OK || cm->IsStopping()) {
        LogAlways("CUITCPThread::DoWork : SCR_MSG_AVAIL error when trying to read data from "
                  "CSocketComm::Wait()");
        return NEXT_LEAVE;
    }
    return NEXT_CONTINUE;
}

void CUITCPThread::FlushDeviceBytes(bool onlyWhenFull)
{
    CCommManager* const cm = m_Owner;
    // Unlocked peek: a byte appended just after it goes out with the next flush.
    const int held = *static_cast<volatile int*>(&cm->m_UIMsgBuffer.m_Length);
    if (held == 0 || (onlyWhenFull && held < cm->m_UIASyncThread.m_ReplyLimit))
        return;
    // Held for the whole write, so that the reader's appends wait rather than land in a
    // buffer that is being sent and then emptied.
    CWinLock lock(&cm->m_UIBufferLock);
    CMsgBuffer& buffer = cm->m_UIMsgBuffer;
    if (!cm->IsStopping()) {
        if (cm->m_TCPUISocket.Write(buffer.m_Data, static_cast<ULONG>(buffer.m_Length),
                                    nullptr) != S_OK)
            cm->EndConnection("CUITCPThread::DoWork m_TCPUISocket.Write failed", false);
    }
    // Dropped also after a failed or skipped write: that viewer is gone.
    buffer.Clear();
    // The reader may be waiting for room.
    cm->m_UIASyncThread.m_Flushed.Set();
}
