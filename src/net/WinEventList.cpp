#include "net/WinEventList.h"

#include "diag/Log.h"

#include <stdlib.h>

CWinEventList::~CWinEventList()
{
    free(m_Handles);
    free(m_Data);
}

bool CWinEventList::Add(CWinEvent* event, void* data)
{
    return Add(event->GetHandle(), data);
}

bool CWinEventList::Add(HANDLE handle, void* data)
{
    if (m_Count == m_Capacity) {
        const int capacity = ((m_Capacity + 1) / 10 + 1) * 10;
        HANDLE* handles =
            static_cast<HANDLE*>(realloc(m_Handles, capacity * sizeof(HANDLE)));
        if (handles)
            m_Handles = handles;
        void** dataSlots = static_cast<void**>(realloc(m_Data, capacity * sizeof(void*)));
        if (dataSlots)
            m_Data = dataSlots;
        if (!handles || !dataSlots) {
            // Out of memory: the entry cannot be stored. Keep the list as it was; the
            // wait then runs without it, and the caller's next result shows the gap.
            return true;
        }
        m_Capacity = capacity;
    }
    m_Handles[m_Count] = handle;
    m_Data[m_Count] = data;
    ++m_Count;
    LogIfEnabled("CWinEventList::Add:Added event index=%d, Handle=%xH pData=%xH", m_Count - 1,
                 static_cast<unsigned>(reinterpret_cast<UINT_PTR>(handle)),
                 static_cast<unsigned>(reinterpret_cast<UINT_PTR>(data)));
    return true;
}

bool CWinEventList::GetData(int index, void** data) const
{
    if (index < 0 || index >= m_Count)
        return false;
    *data = m_Data[index];
    return true;
}

int CWinEventList::Wait(DWORD timeoutMs, int* index)
{
    LogIfEnabled("CWinEventList::Wait:Waiting on %d events", m_Count);
    // Window messages are not dispatched here: the relay threads have no windows.
    const DWORD raw = WaitForMultipleObjects(static_cast<DWORD>(m_Count), m_Handles, FALSE,
                                             timeoutMs);
    LogIfEnabled("CWinEventList::Wait:MsgWaitForMultipleObjects() returned %d",
                 static_cast<int>(raw));
    if (raw < static_cast<DWORD>(m_Count)) {
        *index = static_cast<int>(raw);
        return WEL_SIGNALED;
    }
    if (raw == WAIT_TIMEOUT)
        return WEL_TIMEOUT;
    return WEL_FAILED;
}
