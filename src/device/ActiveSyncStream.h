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
    // later Close then sends none. For a stop that is about to end RAPI under a stream
    // still open, which would leave Close nothing to send it through.
    void SendCloseByte();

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
    // the close byte and gives the load back; the other waits until that is done.
    enum CloseState : LONG { CS_IDLE = 0, CS_OPEN = 1, CS_CLOSING = 2 };
    void WaitForOtherClose();

    volatile LONG m_nCloseState = CS_IDLE;
    volatile DWORD m_dwClosingThread = 0;
    volatile LONG m_nCloseByteSent = 0;
};

// Repaints this thread's windows and lets sent messages through while Close waits;
// true when a quit message is waiting.
bool PumpPaintMessages();
