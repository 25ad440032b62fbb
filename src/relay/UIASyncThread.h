// Reads the handheld's UI stream byte by byte into the comm manager's shared buffer,
// from which the UI TCP thread sends the bytes to the viewer.
#pragma once

#include "relay/WorkerThread.h"

// The handheld's UI replies collected for the viewer never exceed this many bytes: at
// this size the UI TCP thread sends them without waiting for the viewer to pause, and
// the reader waits for the room meanwhile (the handheld's stream is not read).
constexpr int VT_UI_REPLY_LIMIT = 64 * 1024;

class CUIASyncThread : public CWorkerThread {
public:
    DWORD DoWork() override;

    // VT_UI_REPLY_LIMIT; tests set a small one before the viewer comes.
    int m_ReplyLimit = VT_UI_REPLY_LIMIT;
    // Set by the UI TCP thread each time it has emptied the collected replies.
    CWinEvent m_Flushed{WE_AUTO_RESET};

private:
    // Adds the byte to the collected replies, waiting while they are at their limit;
    // false when the connection ends or the engine stops meanwhile (the byte is lost
    // with the connection).
    bool Store(unsigned char byte);
};
