#include "relay/UIASyncThread.h"

#include "diag/Log.h"
#include "net/WinLock.h"
#include "relay/CommManager.h"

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
        {
            CWinLock lock(&cm->m_UIBufferLock);
            // When the buffer cannot grow, the byte is dropped; MakeRoom has logged it.
            // The viewer loses that byte but the connection goes on, as it would for a
            // reply the handheld never sent.
            cm->m_UIMsgBuffer.AppendByte(byte);
        }
        LogIfEnabled("CUIASyncThread: Bottom of main loop");
    }
    LogIfEnabled("CUIASyncThread::DoWork:returning");
    return 0;
}
