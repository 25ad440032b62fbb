#include "relay/UIASyncThread.h"

#include "diag/Log.h"
#include "net/WinLock.h"
#include "relay/CommManager.h"
#include "relay/Protocol.h"

bool CUIASyncThread::Store(unsigned char byte)
{
    CCommManager* const cm = m_Owner;
    for (;;) {
        {
            CWinLock lock(&cm->m_UIBufferLock);
            if (cm->m_UIMsgBuffer.m_Length < m_ReplyLimit) {
                // When the buffer cannot grow, the byte is dropped; MakeRoom has logged
                // it. The viewer loses that byte but the connection goes on, as it would
                // for a reply the handheld never sent.
                cm->m_UIMsgBuffer.AppendByte(byte);
                return true;
            }
        }
        // Full: the UI TCP thread sends it at its next wake-up (the viewer's next bytes
        // or a quiet slice) and then tells us. The time-out only looks at the flags
        // again; a flush is never missed, as the event stays set until waited on.
        if (!cm->m_Connected || cm->IsStopping())
            return false;
        HANDLE wake[2] = {m_StopEvent.GetHandle(), m_Flushed.GetHandle()};
        WaitForMultipleObjects(2, wake, FALSE, VT_UI_SLICE_MS);
    }
}

DWORD CUIASyncThread::DoWork()
{
    CCommManager* const cm = m_Owner;
    LogIfEnabled("CUIASyncThread::DoWork:Started thread");
    while (cm->m_Connected && !cm->IsStopping()) {
        // One byte per read: the handheld's UI replies are small and their latency is
        // what matters.
        unsigned char byte = 0;
        const int result = cm->m_ActiveSyncUI.ReadBytes(&byte, 1);
        if (result == VT_STREAM_FAILED) {
            cm->EndConnection("CUIASyncThread::DoWork m_ActiveSyncUI.Read failed", false);
            break;
        }
        // A stream that reports its time-out has read nothing: there is no byte to keep.
        if (result == VT_STREAM_TIMEOUT)
            continue;
        if (!Store(byte))
            break;
        LogIfEnabled("CUIASyncThread: Bottom of main loop");
    }
    LogIfEnabled("CUIASyncThread::DoWork:returning");
    return 0;
}
