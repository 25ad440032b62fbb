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
// Pause after the close byte, so that the handheld can take it before the stream goes.
constexpr DWORD VT_CLOSE_PAUSE_MS = 250;
// A one-byte write that has not come back after this long is stuck behind a stream that
// takes nothing (a handheld that stopped reading): closing then breaks the streams rather
// than wait for it.
constexpr DWORD VT_CLOSE_WRITE_LIMIT_MS = 1000;

class CActiveSyncStream {
public:
    CActiveSyncStream() = default;
    virtual ~CActiveSyncStream();
    CActiveSyncStream(const CActiveSyncStream&) = delete;
    CActiveSyncStream& operator=(const CActiveSyncStream&) = delete;

    // Opens the UI channel ("VtInvoke") or, with isScreen, the screen channel ("VtScreen").
    bool Start(bool isScreen);
    // Sends the close byte, gives the RAPI load back and forgets the stream. Always true.
    bool Close();
    // Sends the close byte now, unless it has gone already for this open stream; the
    // later Close then sends none.
    void SendCloseByte();
    // Closes several channels as a stop does, without ever waiting on a stuck stream:
    // their close bytes go out side by side and share one pause; then breakStreams (which
    // ends RAPI) frees every thread still blocked in a stream, a close byte stuck behind
    // a blocked write among them, and the channels give their loads back. Every wait is
    // bounded. Channels that another thread is closing are waited for (boundedly); one
    // that is being started is left to its Start, which then closes it.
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
    // The second half of a close, after the close byte and its pause.
    void FinishClose();
    void WaitForOtherClose();
    // Every stream call leaves through here: the last thread out of the stream gives back
    // the library holds that a Close could not give back while threads were inside.
    void LeaveStream();
    void PayOwedHolds();

    volatile LONG m_nCloseState = CS_IDLE;
    volatile LONG m_nCloseRequested = 0;
    volatile DWORD m_dwClosingThread = 0;
    volatile LONG m_nCloseByteSent = 0;
    // Holds on RAPI.DLL that closes took and that are given back once no thread is
    // inside a stream of this channel.
    volatile LONG m_nHoldsOwed = 0;
};

// Repaints this thread's windows and lets sent messages through while Close waits;
// true when a quit message is waiting.
bool PumpPaintMessages();
