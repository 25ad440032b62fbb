// One byte stream between the relay and the handheld's server library, opened through
// RAPI. Knows nothing of the bytes it moves.
#pragma once

#include "device/ConnectionProfile.h"
#include "device/RapiDll.h"
#include "net/WinCritSection.h"

// Results of ReadBytes and WriteBytes.
enum StreamResult {
    VT_STREAM_FAILED = 0,   // no open stream, or the call failed and the channel closed
    VT_STREAM_OK = 1,
    VT_STREAM_TIMEOUT = 2,  // the stream reported its time-out; the channel stays open
};

// The byte written into a device stream before the relay lets go of it.
constexpr unsigned char VT_CLOSE_BYTE = 0x00;
// Pause after the close byte, so that the handheld can take it before the stream goes;
// counted from when the byte went out.
constexpr DWORD VT_CLOSE_PAUSE_MS = 250;
// A one-byte write that has not come back after this long is stuck behind a stream that
// takes nothing (a handheld that stopped reading): closing then breaks the streams rather
// than wait for it. The pause ends by then too.
constexpr DWORD VT_CLOSE_WRITE_LIMIT_MS = 400;
// A close (Close, CloseTogether) returns within this, whatever the streams and the device
// library do: what has not finished by then (a stuck writer, a thread inside a stream,
// an uninit that does not return) is left behind and finishes, or not, on its own.
constexpr DWORD VT_CLOSE_BOUND_MS = 500;

class CActiveSyncStream {
public:
    CActiveSyncStream() = default;
    virtual ~CActiveSyncStream();
    CActiveSyncStream(const CActiveSyncStream&) = delete;
    CActiveSyncStream& operator=(const CActiveSyncStream&) = delete;

    // Opens the UI channel ("VtInvoke") or, with isScreen, the screen channel ("VtScreen").
    bool Start(bool isScreen);
    // Sends the close byte, gives the RAPI load back and forgets the stream, within
    // VT_CLOSE_BOUND_MS (CloseTogether for this channel alone). Always true.
    bool Close();
    // Sends the close byte now, unless it has gone already for this open stream; the
    // later Close then sends none.
    void SendCloseByte();
    // Closes several channels as a stop does, without ever waiting on a stuck stream:
    // their close bytes go out side by side, each on a thread of its own, and share one
    // pause; then breakStreams (which ends RAPI), on a thread of its own too, frees every
    // thread still blocked in a stream, a close byte stuck behind a blocked write among
    // them, and the channels give their loads back. Returns within VT_CLOSE_BOUND_MS on
    // every path, and calls nothing of the device library on the caller's thread.
    // Channels that another thread is closing are waited for (within the bound); one
    // that is being started is left to its Start, which then closes it. breakStreams may
    // be null.
    static void CloseTogether(CActiveSyncStream* const* channels, int count,
                              void (*breakStreams)());
    // For the owner of a thread that ran Start and has been stopped (perhaps by force)
    // in the middle of it: the channel counts as open again, so that Close gives back
    // what that start took.
    void ReclaimAbandonedStart();

    virtual int WriteBytes(const void* buffer, int count);
    virtual int ReadBytes(void* buffer, int count);
    virtual int LockedWriteBytes(const void* buffer, int count);
    virtual int LockedReadBytes(void* buffer, int count);

    bool m_bClosing = false;
    CRapiDll m_Rapi;
    CWinCritSection m_Lock;
    IRAPIStream* volatile m_pStream = nullptr;
    const CConnectionProfile* m_pProfile = nullptr;
    bool m_bActive = false;
    volatile LONG m_nBusy = 0;
    // Bytes the reads of this channel have delivered, over all its streams. Nothing in
    // the program acts on it; it shows from outside how far a reader has got.
    volatile LONG m_nBytesRead = 0;

private:
    // Who may close: Close can run on a relay thread (after a failed transfer) and on the
    // main thread (Stop) at once. Exactly one of them claims an open channel and sends
    // the close byte and gives the load back; the other waits until that is done. A
    // channel being started is closed by its Start when a Close came meanwhile, so that
    // a Close never leaves behind a channel that opens after it.
    enum CloseState : LONG { CS_IDLE = 0, CS_OPEN = 1, CS_CLOSING = 2, CS_STARTING = 3 };
    enum Claim { CLAIMED, NOTHING_TO_CLOSE, OTHER_CLOSING, STARTER_CLOSES };
    Claim ClaimClose();
    // The second half of a close, after the close byte and its pause; returns by the
    // deadline (a tick count).
    void FinishClose(DWORD deadline);
    void WaitForOtherClose(DWORD deadline);
    // Forgets the open stream; its Release is owed, with a hold on the library for it,
    // until no thread is inside a stream of this channel.
    void ForgetStream();
    // Every stream call leaves through here: the last thread out of the stream releases
    // the streams that a Close could not release while threads were inside, and gives
    // their holds back.
    void LeaveStream();
    void PayOwedReleases(DWORD waitMs);

    volatile LONG m_nCloseState = CS_IDLE;
    volatile LONG m_nCloseRequested = 0;
    volatile DWORD m_dwClosingThread = 0;
    volatile LONG m_nCloseByteSent = 0;
    volatile LONG m_nCloseByteOut = 0;  // its write came back, at m_dwCloseByteAt
    volatile DWORD m_dwCloseByteAt = 0;
    // Streams that closes forgot and that are released, each with its hold on RAPI.DLL
    // given back after it, once no thread is inside a stream of this channel. More than
    // a few means threads stuck for good; the rest stay unreleased, and held.
    static constexpr int kMaxOwed = 8;
    CWinCritSection m_OwedLock;
    IRAPIStream* m_OwedStreams[kMaxOwed] = {};
    volatile LONG m_nOwed = 0;
};

// Repaints this thread's windows and lets sent messages through while Close waits;
// true when a quit message is waiting.
bool PumpPaintMessages();
