#include "relay/UIASyncThread.h"

#include "device/ActiveSyncStream.h"
#include "diag/Log.h"
#include "relay/Protocol.h"
#include "relay/RelayRun.h"
#include "relay/ReplyQueue.h"

CUIASyncThread::CUIASyncThread(IRelayRun& run, CActiveSyncStream& activeSyncUI,
                               CReplyQueue& replies)
    : m_Run(run), m_ActiveSyncUI(activeSyncUI), m_Replies(replies)
{
}

DWORD CUIASyncThread::DoWork()
{
    LogIfEnabled("CUIASyncThread::DoWork:Started thread");
    // A full queue is waited on only while the connection goes on; otherwise the byte
    // is lost with the connection.
    const auto stillWanted = [this] { return m_Run.IsConnected() && !m_Run.IsStopping(); };
    while (m_Run.IsConnected() && !m_Run.IsStopping()) {
        // One byte per read: the handheld's UI replies are small and their latency is
        // what matters.
        unsigned char byte = 0;
        const int result = m_ActiveSyncUI.ReadBytes(&byte, 1);
        if (result == VT_STREAM_FAILED) {
            m_Run.EndConnection("CUIASyncThread::DoWork m_ActiveSyncUI.Read failed", false);
            break;
        }
        // A stream that reports its time-out has read nothing: there is no byte to keep.
        if (result == VT_STREAM_TIMEOUT)
            continue;
        if (!m_Replies.Append(byte, m_StopEvent.GetHandle(), VT_UI_SLICE_MS, stillWanted))
            break;
        LogIfEnabled("CUIASyncThread: Bottom of main loop");
    }
    LogIfEnabled("CUIASyncThread::DoWork:returning");
    return 0;
}
