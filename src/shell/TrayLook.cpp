/*
 * Turns each reported relay state into calls on the tray, the visit sign and the balloons. A
 * Connected report that names a viewer is handled first and returns; a state other than Connected
 * first closes the served visit, and then the switch picks the icon. Paths that show a state store
 * its icon id in m_LastShown before calling the tray, so that ShowAgain can repeat it.
 */
#include "shell/TrayLook.h"

#include "res/resource.h"

UINT TrayStateIcon(RelayState state)
{
    switch (state) {
    case RelayState::Waiting:
        return IDR_STATE_WAITING;
    case RelayState::Negotiating:
        return IDR_STATE_NEGOTIATING_1;
    case RelayState::Connected:
        return IDR_STATE_CONNECTED;
    case RelayState::Retrying:
        return IDR_STATE_RETRYING;
    case RelayState::Suspended:
        break;
    }
    return IDR_STATE_SUSPENDED;
}

void CTrayLook::ShowRelayState(const RelayStatus& status)
{
    // Connected with viewer 0 falls through to the plain icon below and leaves m_Served as it was.
    if (status.state == RelayState::Connected && status.viewer != 0) {
        m_LastShown = IDR_STATE_CONNECTED;
        m_Tray.StopAndShowViewer(IDR_STATE_CONNECTED, status.viewer, status.visitStart);
        if (m_Sign)
            m_Sign->ShowVisit(status.viewer, status.visitStart);
        // Once per visit: a second report of the same visit tells nothing new.
        if (m_Served.exchange(status.viewer) != status.viewer && m_Notify)
            m_Tray.TellViewer(IDS_BALLOON_CONNECTED, status.viewer);
        return;
    }
    // Any other state after a served visit: that visit is over.
    if (status.state != RelayState::Connected) {
        // Reading and clearing in one step lets only one of two concurrent reports announce the
        // end, and keeps the viewer for the balloon.
        const unsigned long left = m_Served.exchange(0);
        if (left && m_Sign)
            m_Sign->EndVisit();
        if (left && m_Notify)
            m_Tray.TellViewer(IDS_BALLOON_LEFT, left);
    }
    switch (status.state) {
    case RelayState::Negotiating:
        m_LastShown = IDR_STATE_NEGOTIATING_1;
        m_Tray.Animate(IDR_STATE_NEGOTIATING_1, IDR_STATE_NEGOTIATING_3);
        return;
    case RelayState::Connected:
        m_LastShown = IDR_STATE_CONNECTED;
        m_Tray.StopAndShowState(IDR_STATE_CONNECTED);
        return;
    case RelayState::Waiting:
    case RelayState::Retrying:
        // Listening or not, no viewer gets through while the library keeps its thread.
        ShowState(m_Stranded ? IDR_STATE_STRANDED : TrayStateIcon(status.state));
        return;
    default:
        ShowState(TrayStateIcon(status.state));
        return;
    }
}

BOOL CTrayLook::ShowState(UINT id)
{
    m_LastShown = id;
    return m_Tray.ShowState(id);
}

void CTrayLook::SetStranded(bool on)
{
    // Set before the icon is shown, so a Waiting report arriving in between already picks the
    // stranded icon.
    m_Stranded = on;
    if (on) {
        m_LastShown = IDR_STATE_STRANDED;
        m_Tray.StopAndShowState(IDR_STATE_STRANDED);
    }
}

void CTrayLook::StopAndShow(RelayState state)
{
    // Unlike Show, this leaves m_Served and the sign alone.
    m_LastShown = TrayStateIcon(state);
    m_Tray.StopAndShowState(TrayStateIcon(state));
}

void CTrayLook::ShowAgain()
{
    // Nothing shown yet: the frame's first state comes by itself.
    if (const UINT id = m_LastShown)
        m_Tray.ShowAgain(id);
}

void CTrayLook::Show(RelayState state)
{
    RelayStatus status;
    status.state = state;
    ShowRelayState(status);
}
