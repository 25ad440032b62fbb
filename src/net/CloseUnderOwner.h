// Close from another thread while the owner may be inside a call on the same handles.
//
// The comm manager closes the viewer's connections from the main thread while the relay
// threads may be inside Read, Write or Wait on them. Closing a socket or an event under a
// waiting thread is undefined, and the handle value may at once name a new socket, so
// Close marks the handles closing and, when an owner is inside, leaves their release to
// the last owner call to come out: one way, whether Close waits for it or gives up
// waiting. Close wakes the owner and waits for the release; an owner whose thread ended
// inside a call (terminated after its stop time-out) never comes out, so Close also
// watches that thread and does the release itself once it is gone.
#pragma once

#include "net/WinCritSection.h"
#include "net/WinEvent.h"
#include "net/WinLock.h"

// How long a Close from another thread waits for the owner to leave its call (and so
// release the handles) before it returns and leaves the release to the owner alone.
constexpr DWORD SC_CLOSE_WAIT_MS = 5000;

// What the protocol guards: the handles an owner uses.
class IOwnedHandles {
public:
    // Closes the handles. Called under the protocol's lock, never while an owner is inside.
    virtual void ReleaseHandles() = 0;
    // Wakes an owner waiting on the handles; it then sees IsClosing and comes out.
    virtual void WakeOwner() = 0;

protected:
    ~IOwnedHandles() = default;
};

class CCloseUnderOwner {
public:
    explicit CCloseUnderOwner(IOwnedHandles* handles);
    CCloseUnderOwner(const CCloseUnderOwner&) = delete;
    CCloseUnderOwner& operator=(const CCloseUnderOwner&) = delete;

    // An owner goes in: false (and not counted) when a Close is under way.
    bool Enter();
    // The owner comes out; the last one out does a release that Close left to it.
    void Leave();
    bool IsClosing() const { return m_Closing != 0; }
    // Owner calls inside now.
    LONG GetCallsInside() const { return m_InUse; }

    // Releases the handles now, or, with an owner inside, wakes it and waits up to the
    // close wait for its release. Always true.
    bool Close();

    // Releases the old handles and runs take (which installs new ones) under the lock;
    // false, without either, while a release is still owed to an owner.
    template <typename Take>
    bool Replace(Take take)
    {
        CWinLock lock(&m_Lock);
        if (InterlockedCompareExchange(&m_Release, 0, 0) != 0)
            return false;
        m_Handles->ReleaseHandles();
        take();
        return true;
    }

    // How long Close waits for an owner (SC_CLOSE_WAIT_MS); tests shorten it to reach
    // the release that the owner does after Close has returned.
    static void SetCloseWait(DWORD ms);

private:
    // The owed release, by whoever claimed it; wakes a Close that waits for it.
    void FinishRelease();

    IOwnedHandles* m_Handles;
    CWinCritSection m_Lock;           // serialises Close, Replace and the owed release
    volatile LONG m_InUse = 0;        // owner calls in progress
    volatile LONG m_Closing = 0;      // a Close is under way (or its release owed)
    volatile LONG m_Release = 0;      // 0 none owed, 1 owed to the last one out, 2 being done
    volatile DWORD m_OwnerThreadId = 0;  // the thread that last went in
    CWinEvent m_Released;             // set when an owed release is done
    static DWORD s_CloseWaitMs;
};

// Keeps one owner call counted for its whole length.
class COwnerCall {
public:
    explicit COwnerCall(CCloseUnderOwner& gate) : m_Gate(gate), m_Entered(gate.Enter()) {}
    ~COwnerCall()
    {
        if (m_Entered)
            m_Gate.Leave();
    }
    COwnerCall(const COwnerCall&) = delete;
    COwnerCall& operator=(const COwnerCall&) = delete;
    bool Entered() const { return m_Entered; }

private:
    CCloseUnderOwner& m_Gate;
    bool m_Entered;
};
