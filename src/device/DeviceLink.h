// The handheld as the relay sees it: both device channels opened for a visit, an open
// cancelled by a Stop, both closed at once, and the visit's hold on the device library
// given back once its threads have ended. The library's holds and its calls off the
// caller's thread stay behind this door (RapiHolds.h).
#pragma once

#include "device/ActiveSyncStream.h"

class CDeviceLink {
public:
    // The channels stay the caller's; they are opened and closed only through here, and
    // read and written by the relay threads directly.
    CDeviceLink(CActiveSyncStream& ui, CActiveSyncStream& screen) : m_UI(ui), m_Screen(screen) {}
    CDeviceLink(const CDeviceLink&) = delete;
    CDeviceLink& operator=(const CDeviceLink&) = delete;

    // The UI channel, then the screen channel; false (the channel's and loader's lines
    // written) when either does not open. From the load on, the device library stays
    // loaded for the visit's threads until FinishAfterThreads: a channel gives its load
    // back when its stream ends, which can be long before the threads that loaded or
    // used the library end.
    bool OpenChannels();
    // From any thread, and without a call into the device library: an open waiting for
    // the handheld gives up at once, and so does every open until FinishAfterThreads.
    void CancelOpen();
    // Closes both channels together within VT_CLOSE_BOUND_MS in every state: their close
    // bytes share one pause, then RAPI is ended, which frees every thread still blocked
    // in a stream.
    void CloseChannels();
    // Once every thread of the visit has ended: a channel that a thread stopped in the
    // middle of its start (or opened after CloseChannels) is closed, and the visit's hold
    // on the device library is given back.
    void FinishAfterThreads();

    // The call into the device library that one of its own jobs has been left inside
    // and is still inside, or null (CRapiHolds::CallLeftBehind).
    const char* CallLeftBehind() const;
    // Any call of the device library's under way, the one under way longest, or null.
    const char* CallInProgress() const;

private:
    CActiveSyncStream& m_UI;
    CActiveSyncStream& m_Screen;
};
