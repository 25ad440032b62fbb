// The handheld's UI replies on their way to the viewer: the UI reader thread appends them
// byte by byte, the UI TCP thread takes them all at once and sends them. The queue owns
// the buffer, its lock, its limit and the event that tells a waiting reader there is room
// again; neither thread touches them but through the calls below.
#pragma once

#include "net/WinCritSection.h"
#include "net/WinEvent.h"
#include "relay/MsgBuffer.h"

#include <atomic>
#include <functional>

// The replies collected for the viewer never exceed this many bytes: at this size the UI
// TCP thread sends them without waiting for the viewer to pause, and the reader waits for
// the room meanwhile (the handheld's stream is not read).
constexpr int VT_UI_REPLY_LIMIT = 64 * 1024;

class CReplyQueue {
public:
    explicit CReplyQueue(int limit = VT_UI_REPLY_LIMIT);
    CReplyQueue(const CReplyQueue&) = delete;
    CReplyQueue& operator=(const CReplyQueue&) = delete;

    // Adds the byte, waiting while the queue is at its limit until a TakeAll has made
    // room. While it waits it looks at stillWanted every waitSliceMs and whenever
    // stopEvent is signalled; false (the byte is not added) once that says no.
    bool Append(unsigned char byte, HANDLE stopEvent, DWORD waitSliceMs,
                const std::function<bool()>& stillWanted);
    // Whether a flush has anything to send: any byte at all, or with onlyWhenFull only a
    // queue at its limit. Taken without the lock: a byte appended just after it goes out
    // with the next flush.
    bool HasToSend(bool onlyWhenFull) const;
    // Hands everything held to send in one piece, then empties the queue (also when send
    // failed: that viewer is gone) and wakes a reader waiting for room. The lock is held
    // for the whole of send, so that an append waits rather than lands in a buffer that
    // is being sent and then emptied.
    void TakeAll(const std::function<void(const unsigned char* data, int length)>& send);
    // Forgets what is held, waking nobody: for a run that is over.
    void Discard();

    int Limit() const { return m_Limit; }
    // Tests set a small limit before the viewer comes.
    void SetLimitForTest(int limit) { m_Limit = limit; }
    // The most the buffer was ever grown to hold (its capacity never shrinks).
    int CapacityForTest();
    int HeldForTest() const { return m_Held; }

private:
    CWinCritSection m_Lock;
    CMsgBuffer m_Buffer;  // under m_Lock
    // The buffer's length, kept beside it under m_Lock, for the look without the lock.
    std::atomic<int> m_Held{0};
    std::atomic<int> m_Limit;
    // Set by TakeAll each time it has emptied the queue.
    CWinEvent m_Room{WE_AUTO_RESET};
};
