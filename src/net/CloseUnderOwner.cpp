#include "net/CloseUnderOwner.h"

#include "diag/Log.h"

// Enter and Close each publish their mark before they look at the other's (interlocked,
// full barriers): either the owner sees the closing mark and backs out, or Close sees
// the owner inside and owes it the release. m_Release goes 0 (none owed) -> 1 (owed)
// -> 2 (being done) -> 0; whoever moves it from 1 to 2 does the release.

DWORD CCloseUnderOwner::s_CloseWaitMs = SC_CLOSE_WAIT_MS;

void CCloseUnderOwner::SetCloseWait(DWORD ms) { s_CloseWaitMs = ms; }

CCloseUnderOwner::CCloseUnderOwner(IOwnedHandles* handles)
    : m_Handles(handles), m_Released(WE_MANUAL_RESET)
{
}

bool CCloseUnderOwner::Enter()
{
    // Before the count, so that a Close that sees us inside also sees who we are.
    m_OwnerThreadId = GetCurrentThreadId();
    InterlockedIncrement(&m_InUse);
    if (InterlockedCompareExchange(&m_Closing, 0, 0) != 0) {
        Leave();
        return false;
    }
    return true;
}

void CCloseUnderOwner::Leave()
{
    if (InterlockedDecrement(&m_InUse) == 0 &&
        InterlockedCompareExchange(&m_Release, 2, 1) == 1)
        FinishRelease();
}

void CCloseUnderOwner::FinishRelease()
{
    CWinLock lock(&m_Lock);
    m_Handles->ReleaseHandles();
    InterlockedExchange(&m_Closing, 0);
    InterlockedExchange(&m_Release, 0);
    m_Released.Set();
}

bool CCloseUnderOwner::Close()
{
    DWORD owner = 0;
    {
        CWinLock lock(&m_Lock);
        if (InterlockedCompareExchange(&m_Release, 0, 0) == 0) {
            InterlockedExchange(&m_Closing, 1);
            if (InterlockedCompareExchange(&m_InUse, 0, 0) == 0) {
                m_Handles->ReleaseHandles();
                InterlockedExchange(&m_Closing, 0);
                return true;
            }
            m_Released.Reset();
            InterlockedExchange(&m_Release, 1);
            // The owner may have left between the test and the mark: then nobody else
            // will claim the release.
            if (InterlockedCompareExchange(&m_InUse, 0, 0) == 0 &&
                InterlockedCompareExchange(&m_Release, 2, 1) == 1) {
                m_Handles->ReleaseHandles();
                InterlockedExchange(&m_Closing, 0);
                InterlockedExchange(&m_Release, 0);
                m_Released.Set();
                return true;
            }
            m_Handles->WakeOwner();
        }
        // Else an earlier Close still waits for the owner, or gave up: wait as it did.
        owner = m_OwnerThreadId;
    }

    // No thread of that id any more: it ended inside its call and will never come out.
    HANDLE ownerThread = owner ? OpenThread(SYNCHRONIZE, FALSE, owner) : nullptr;
    bool ownerGone = owner && !ownerThread;
    if (!ownerGone) {
        HANDLE watch[2] = {m_Released.GetHandle(), ownerThread};
        const DWORD waited =
            WaitForMultipleObjects(ownerThread ? 2 : 1, watch, FALSE, s_CloseWaitMs);
        if (waited == WAIT_OBJECT_0) {
            CloseHandle(ownerThread);
            return true;
        }
        ownerGone = ownerThread && waited == WAIT_OBJECT_0 + 1;
    }
    if (ownerThread)
        CloseHandle(ownerThread);
    if (ownerGone && InterlockedCompareExchange(&m_Release, 2, 1) == 1) {
        LogAlways("SC::Close:Owner thread ended inside a call, releasing");
        InterlockedExchange(&m_InUse, 0);
        FinishRelease();
        return true;
    }
    if (InterlockedCompareExchange(&m_Release, 0, 0) != 0)
        LogAlways("SC::Close:Socket still in use by another thread, release deferred");
    return true;
}
