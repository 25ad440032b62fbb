// What the relay tells the program about itself: the state it is in, and the viewer of
// the visit under way. How a state looks (icon, animation, tooltip) is the shell's
// choice, not the relay's.
#pragma once

enum class RelayState {
    Waiting,      // listening for a viewer
    Negotiating,  // a viewer is connecting or has just left, or the relay is stopping
    Connected,    // a viewer is served
    Suspended,    // the relay is stopped; nobody can connect
    Retrying,     // started, but nothing can listen yet (no port yet); tried again later
};

struct RelayStatus {
    RelayState state = RelayState::Suspended;
    // The viewer of the visit under way (host byte order); 0 while there is none.
    unsigned long viewer = 0;
    // The GetTickCount() when that viewer's UI connection was accepted; 0 with no viewer.
    unsigned long visitStart = 0;
};

// Callable from any thread.
class IRelayStatus {
public:
    virtual void ShowRelayState(const RelayStatus& status) = 0;

protected:
    ~IRelayStatus() = default;
};
