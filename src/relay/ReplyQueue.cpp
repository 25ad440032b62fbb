#include "relay/ReplyQueue.h"

#include "net/WinLock.h"

CReplyQueue::CReplyQueue(int limit) : m_Buffer(0), m_Limit(limit) {}

bool CReplyQueue::Append(unsigned char byte, HANDLE stopEvent, DWORD waitSliceMs,
                         const std::function<bool()>& stillWanted)
{
    for (;;) {
        {
            CWinLock lock(&m_Lock);
            if (m_Buffer.m_Length < m_Limit) {
                // When the buffer cannot grow, the byte is dropped; MakeRoom has logged
                // it. The viewer loses that byte but the connection goes on, as it would
                // for a reply the handheld never sent.
                m_Buffer.AppendByte(byte);
                m_Held = m_Buffer.m_Length;
                return true;
            }
        }
        // Full: the UI TCP thread sends it at its next wake-up (the viewer's next bytes
        // or a quiet slice) and then tells us. The time-out only looks at the flags
        // again; a flush is never missed, as the event stays set until waited on.
        if (!stillWanted())
            return false;
        HANDLE wake[2] = {stopEvent, m_Room.GetHandle()};
        WaitForMultipleObjects(2, wake, FALSE, waitSliceMs);
    }
}

bool CReplyQueue::HasToSend(bool onlyWhenFull) const
{
    const int held = m_Held;
    return held != 0 && (!onlyWhenFull || held >= m_Limit);
}

void CReplyQueue::TakeAll(const std::function<void(const unsigned char* data, int length)>& send)
{
    CWinLock lock(&m_Lock);
    send(m_Buffer.m_Data, m_Buffer.m_Length);
    m_Buffer.Clear();
    m_Held = 0;
    // The reader may be waiting for room.
    m_Room.Set();
}

void CReplyQueue::Discard()
{
    CWinLock lock(&m_Lock);
    m_Buffer.Clear();
    m_Held = 0;
}

int CReplyQueue::CapacityForTest()
{
    CWinLock lock(&m_Lock);
    return m_Buffer.m_Capacity;
}
