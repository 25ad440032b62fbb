// What a relay thread tells the run it works in, and asks it: the comm manager hands
// this to each thread it makes, together with the sockets, channel and queue the thread
// uses, so that no thread reaches into its owner.
#pragma once

#include "relay/RelayStatus.h"

class IRelayRun {
public:
    // Stop (or the end of a connection) has ended the run: leave.
    virtual bool IsStopping() const = 0;
    // A viewer is marked connected; cleared by the first end that is noticed.
    virtual bool IsConnected() const = 0;
    // Records the end of a connection and asks the main window for a restart; with
    // force also when no viewer was marked connected. message (may be null) is logged
    // as it is.
    virtual void EndConnection(const char* message, bool force) = 0;
    // The relay's state as the main window should show it; nothing once Stop has left
    // the run behind, so that a thread that comes back late never paints over a later
    // state.
    virtual void ReportState(RelayState state) = 0;

protected:
    ~IRelayRun() = default;
};
