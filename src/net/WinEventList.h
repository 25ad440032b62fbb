// Handles waited on together until any one is signalled. Owns no handle.
#pragma once

#include "net/WinEvent.h"

enum WinEventListResult {
    WEL_TIMEOUT = 5,
    WEL_SIGNALED = 9,
    WEL_FAILED = 21,
};

class CWinEventList {
public:
    CWinEventList() = default;
    virtual ~CWinEventList();
    CWinEventList(const CWinEventList&) = delete;
    CWinEventList& operator=(const CWinEventList&) = delete;

    // Appends the handle the event holds now; grows ten entries at a time.
    bool Add(CWinEvent* event, void* data);
    // The same for a handle held elsewhere (a thread's stop event).
    bool Add(HANDLE handle, void* data);
    // Forgets the entries, keeps the storage for the next fill.
    void Clear() { m_Count = 0; }
    bool GetData(int index, void** data) const;
    // WEL_SIGNALED with the lowest signalled index, WEL_TIMEOUT or WEL_FAILED.
    int Wait(DWORD timeoutMs, int* index);

    int GetCount() const { return m_Count; }
    int GetCapacity() const { return m_Capacity; }

private:
    HANDLE* m_Handles = nullptr;
    void** m_Data = nullptr;
    int m_Count = 0;
    int m_Capacity = 0;
};
