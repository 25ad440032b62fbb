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

void CTrayLook::ShowRelayState(const RelayStatus& status) { Show(status.state); }

void CTrayLook::Show(RelayState state)
{
    switch (state) {
    case RelayState::Negotiating:
        m_Tray.Animate(IDR_STATE_NEGOTIATING_1, IDR_STATE_NEGOTIATING_3);
        return;
    case RelayState::Connected:
        m_Tray.StopAndShowState(IDR_STATE_CONNECTED);
        return;
    default:
        m_Tray.ShowState(TrayStateIcon(state));
        return;
    }
}
