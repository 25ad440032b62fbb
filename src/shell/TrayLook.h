// How the relay's states look in the notification area: which icon (and so which
// tooltip, the string of the same id), whether the icon animates, and what the person at
// the PC is told about a viewer: who is connected since when (the tooltip), and a
// balloon when one comes and goes. The relay reports a state; only this file knows what
// the user sees for it.
#pragma once

#include "relay/RelayStatus.h"
#include "shell/VisitSign.h"

#include <windows.h>

#include <atomic>

// The tray icon's state operations, callable from any thread. An id names an icon and
// its tooltip string.
class ITrayStatus {
public:
    virtual BOOL ShowState(UINT id) = 0;
    virtual BOOL StopAndShowState(UINT id) = 0;
    // Shows id's icon with the tooltip that names viewer (host byte order) and the time
    // its visit began (a GetTickCount value).
    virtual BOOL StopAndShowViewer(UINT id, unsigned long viewer, unsigned long since) = 0;
    virtual BOOL Animate(UINT firstId, UINT lastId) = 0;
    // Shows id again after the shell lost the icon (Explorer restarted), or the running
    // animation's current frame instead while one runs.
    virtual BOOL ShowAgain(UINT id) = 0;
    // A balloon with the string textId, which names viewer.
    virtual BOOL TellViewer(UINT textId, unsigned long viewer) = 0;

protected:
    ~ITrayStatus() = default;
};

// The icon of a state; for Negotiating the first frame of its animation.
UINT TrayStateIcon(RelayState state);

// Shows a state on the tray: Negotiating animates, Connected ends the animation and says
// who, the others show their icon (an animation under way goes on over it).
class CTrayLook : public IRelayStatus {
public:
    explicit CTrayLook(ITrayStatus& tray) : m_Tray(tray) {}
    void ShowRelayState(const RelayStatus& status) override;
    // A state the program itself shows (no viewer with it).
    void Show(RelayState state);
    // The same, ending a running animation first.
    void StopAndShow(RelayState state);
    // What was shown last, shown again: the notification area is new and empty.
    void ShowAgain();
    // Whether the balloons are shown ("Notify"); any thread.
    void SetNotify(bool on) { m_Notify = on; }
    // Stranded: a thread stays inside the device library and the bridge has restarted
    // itself as often as it may this hour. Until cleared, every state but Connected,
    // Negotiating and Suspended shows as IDR_STATE_STRANDED ("Sync stuck"), which it
    // shows at once. Cleared, the caller shows the state it has.
    void SetStranded(bool on);
    bool Stranded() const { return m_Stranded; }
    // The visit's sign besides the tray (the bar), told of each visit and of its end.
    void SetVisitSign(IVisitSign* sign) { m_Sign = sign; }

private:
    ITrayStatus& m_Tray;
    std::atomic<bool> m_Notify{true};
    // The viewer whose coming the tray has shown, until its leaving has been (0: none).
    std::atomic<unsigned long> m_Served{0};
    std::atomic<bool> m_Stranded{false};
    // The icon id this look showed last (the first frame for an animation).
    std::atomic<UINT> m_LastShown{0};
    BOOL ShowState(UINT id);
    IVisitSign* m_Sign = nullptr;
};
