// Result codes of the socket operations and waits.
#pragma once

enum SocketResult {
    SCR_OK = 0,          // success; from ProcessSockEvent: nothing to report
    SCR_ERR = 1,
    SCR_TIMEOUT = 2,
    SCR_MSG_AVAIL = 3,   // data can be read; the byte count comes with it
    SCR_APP_EVENT = 4,   // the waiting thread's stop event is signalled
    SCR_SHUTDOWN = 5,    // reserved; never produced
    SCR_CLOSED = 6,      // the peer closed in an orderly way
    SCR_ACCEPT_REQ = 7,  // a connection is pending on the listener
    SCR_INACTIVE = 8,    // no activity on the connection for more than the limit
    SCR_GONE = 9,        // Accept: the pending caller went away first; nothing to accept
};
