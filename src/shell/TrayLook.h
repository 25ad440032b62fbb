// How the relay's states look in the notification area: which icon (and so which
// tooltip, the string of the same id), and whether the icon animates. The relay reports
// a state; only this file knows what the user sees for it.
#pragma once

#include "relay/RelayStatus.h"

#include <windows.h>

// The tray icon's state operations, callable from any thread. An id names an icon and
// its tooltip string.
class ITrayStatus {
public:
    virtual BOOL ShowState(UINT id) = 0;
    virtual BOOL StopAndShowState(UINT id) = 0;
    virtual BOOL Animate(UINT firstId, UINT lastId) = 0;

protected:
    ~ITrayStatus() = default;
};

// The icon of a state; for Negotiating the first frame of its animation.
UINT TrayStateIcon(RelayState state);

// Shows a state on the tray: Negotiating animates, Connected ends the animation, the
// others show their icon (an animation under way goes on over it).
class CTrayLook : public IRelayStatus {
public:
    explicit CTrayLook(ITrayStatus& tray) : m_Tray(tray) {}
    void ShowRelayState(const RelayStatus& status) override;
    void Show(RelayState state);

private:
    ITrayStatus& m_Tray;
};
