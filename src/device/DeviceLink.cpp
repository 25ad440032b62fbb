/*
 * Passes a visit's opening, cancelling and closing on to its two channels and the library holds,
 * keeping no state of its own.
 */
#include "device/DeviceLink.h"

#include "device/RapiHolds.h"

namespace {

void BreakDeviceStreams() { CRapiDll::CeRapiUninit(); }

}  // namespace

bool CDeviceLink::OpenChannels()
{
    CRapiHolds::HoldFromLoad();
    // A failed UI start skips the screen; a failed screen start leaves the UI channel open.
    return m_UI.Start(false) && m_Screen.Start(true);
}

void CDeviceLink::CancelOpen() { CRapiHolds::CancelLoad(); }

void CDeviceLink::CloseChannels()
{
    CActiveSyncStream* const channels[] = {&m_UI, &m_Screen};
    CActiveSyncStream::CloseTogether(channels, 2, &BreakDeviceStreams);
}

void CDeviceLink::FinishAfterThreads()
{
    // Without this, a close would leave its request to a Start that no longer runs.
    m_UI.ReclaimAbandonedStart();
    m_Screen.ReclaimAbandonedStart();
    if (m_UI.m_bActive || m_Screen.m_bActive)
        CloseChannels();
    // Every thread that called into RAPI.DLL has ended: now it may go.
    CRapiHolds::ReleaseHoldFromLoad();
}

const char* CDeviceLink::CallLeftBehind() const { return CRapiHolds::CallLeftBehind(); }

const char* CDeviceLink::CallInProgress() const { return CRapiHolds::CallInProgress(); }
