// One TCP socket of the relay: the listener on the viewer port, or one of the viewer's
// two connections. Presents the method table of the RAPI stream interface so that
// Read and Write look like a device stream's. Another thread may Close it while its
// owner is inside a call (CCloseUnderOwner).
#pragma once

#include <winsock2.h>

#include "diag/BridgeNames.h"
#include "net/CloseUnderOwner.h"
#include "net/RapiStream.h"
#include "net/SocketResults.h"
#include "net/Ticks.h"
#include "net/WinEvent.h"
#include "net/WinEventList.h"

#include <atomic>

enum SocketState {
    SC_STATE_LISTENING = 0,
    SC_STATE_CONNECTED = 1,
    SC_STATE_CLOSED = 3,
};

// A connection idle for longer than this (strictly) is reported inactive.
constexpr DWORD SC_INACTIVITY_LIMIT_MS = 600000;
// A Write that makes no progress for this long gives up.
constexpr DWORD SC_WRITE_STALL_LIMIT_MS = 60000;
// Longest wait for room in a full send buffer before the next send (and before a Close
// from another thread is noticed); the wait ends as soon as the peer takes bytes.
constexpr DWORD SC_WRITE_RETRY_MS = 100;
// A select waits in slices of this length, so that a Close from another thread is seen
// soon on every platform, whatever wakes a select there.
constexpr DWORD SC_SELECT_SLICE_MS = 250;

class CSocketComm : public IRAPIStream, private IOwnedHandles {
public:
    CSocketComm();
    virtual ~CSocketComm();
    CSocketComm(const CSocketComm&) = delete;
    CSocketComm& operator=(const CSocketComm&) = delete;

    // IUnknown and IStream: only Read and Write do work.
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** object) override;
    ULONG STDMETHODCALLTYPE AddRef() override;
    ULONG STDMETHODCALLTYPE Release() override;
    // Reads exactly count bytes; S_OK, E_FAIL, or SC_E_TIMEOUT when data stop coming.
    HRESULT STDMETHODCALLTYPE Read(void* buffer, ULONG count, ULONG* countRead) override;
    // Sends all count bytes; S_OK or E_FAIL (also after a minute without progress).
    HRESULT STDMETHODCALLTYPE Write(const void* buffer, ULONG count,
                                    ULONG* countWritten) override;
    HRESULT STDMETHODCALLTYPE Seek(LARGE_INTEGER, DWORD, ULARGE_INTEGER*) override;
    HRESULT STDMETHODCALLTYPE SetSize(ULARGE_INTEGER) override;
    HRESULT STDMETHODCALLTYPE CopyTo(IStream*, ULARGE_INTEGER, ULARGE_INTEGER*,
                                     ULARGE_INTEGER*) override;
    HRESULT STDMETHODCALLTYPE Commit(DWORD) override;
    HRESULT STDMETHODCALLTYPE Revert() override;
    HRESULT STDMETHODCALLTYPE LockRegion(ULARGE_INTEGER, ULARGE_INTEGER, DWORD) override;
    HRESULT STDMETHODCALLTYPE UnlockRegion(ULARGE_INTEGER, ULARGE_INTEGER, DWORD) override;
    HRESULT STDMETHODCALLTYPE Stat(STATSTG*, DWORD) override;
    HRESULT STDMETHODCALLTYPE Clone(IStream**) override;
    HRESULT STDMETHODCALLTYPE SetRapiStat(DWORD flag, DWORD value) override;
    HRESULT STDMETHODCALLTYPE GetRapiStat(DWORD flag, DWORD* value) override;

    // Closes the socket and its event; the object can be used again. Always true.
    virtual bool Close();
    // On the listener: waits up to timeoutSeconds (0: no limit) for a connection and
    // accepts it into target. SCR_OK, SCR_ERR or SCR_TIMEOUT; SCR_GONE when the caller
    // that was pending has gone again (reset or aborted in the queue), which leaves the
    // listener as good as before.
    virtual int Accept(CSocketComm* target, ULONG timeoutSeconds, bool withEvent,
                       bool keepNagle);

    // Which step of making the listener failed.
    enum ListenStep {
        LISTEN_MADE = 0,
        LISTEN_SOCKET,   // no socket could be created
        LISTEN_BIND,     // the address or the port could not be taken
        LISTEN_LISTEN,
        LISTEN_EVENT,    // its event could not be tied to it
        LISTEN_INSTALL,  // this object is still in use by another thread
    };
    // Makes this object the listener on the viewer port, at address (host byte order;
    // INADDR_ANY: every local address). With quiet, a failure is not logged (a caller
    // that tries again on a timer logs the first failure only); *error, when given,
    // receives the socket error of the step that failed (0 otherwise, and for
    // LISTEN_INSTALL), and *step, when given, that step.
    bool CreateListener(bool withEvent, int backlog, unsigned long address = INADDR_ANY,
                        bool quiet = false, int* error = nullptr, ListenStep* step = nullptr);
    // Waits until the socket is readable (null: no limit). SCR_OK, SCR_TIMEOUT, SCR_ERR.
    int SetForRead(const timeval* timeout);
    // Makes the send buffer at least bytes large (a larger one stays); a failure is
    // logged and the connection goes on with the buffer it has.
    void RaiseSendBuffer(int bytes);
    // Switches TCP keep-alive on: after idleMs without traffic the system probes the
    // peer every intervalMs, and a peer that answers none of probes probes (where the
    // system lets the count be set) ends the connection with an error. False, logged,
    // when keep-alive cannot be switched on at all.
    bool SetKeepAlive(DWORD idleMs, DWORD intervalMs, int probes);
    // Logs text followed by the name of the last socket error.
    void LogSocketError(const char* text);

    // Waits for the calling thread's stop event (SCR_APP_EVENT), a network event or the
    // time-out.
    int Wait(HANDLE stopEvent, DWORD timeoutMs, int* bytesAvailable);
    int ProcessSockEvent(int* bytesAvailable);
    // Whether the other end has gone (closed or reset), looked at without waiting and
    // without taking a byte or a network event: a connection with bytes waiting, or with
    // nothing yet, has not. A connection being closed here counts as gone.
    bool PeerHasLeft();

    // Owner calls inside this object now (a Read counts its wait for data as one
    // more). Nothing here acts on the outside look; it tells another thread that an
    // owner has gone in, so that a Close from there really comes under it.
    LONG GetCallsInside() const { return m_Close.GetCallsInside(); }

    int GetState() const { return m_State; }
    SOCKET GetSocket() const { return m_Socket; }
    DWORD GetLastActivity() const { return m_LastActivity; }
    void SetLastActivity(DWORD tick) { m_LastActivity = tick; }

    // The peer of the connection last accepted into this object (host byte order). Kept
    // after Close, so that the visit can still be told once its sockets are gone.
    unsigned long GetPeerAddress() const { return m_PeerAddress; }
    unsigned short GetPeerPort() const { return m_PeerPort; }
    // Bytes received by Read and sent by Write since the last Accept into this object
    // (or ResetTraffic); kept after Close like the peer.
    unsigned long long GetBytesRead() const { return m_BytesRead.load(std::memory_order_relaxed); }
    unsigned long long GetBytesWritten() const
    {
        return m_BytesWritten.load(std::memory_order_relaxed);
    }
    void ResetTraffic()
    {
        m_BytesRead = 0;
        m_BytesWritten = 0;
    }

    // The tick counter behind the last-activity time, the inactivity test and the write
    // stall limit. Tests put a clock of their own here to reach the long limits without
    // waiting; null restores the system's.
    typedef DWORD(WINAPI* TickSource)();
    static void SetTickSource(TickSource source);
    // How long Close waits for an owner inside a call (SC_CLOSE_WAIT_MS); tests shorten
    // it to reach the release that the owner does after Close has returned.
    static void SetCloseWait(DWORD ms);
    // The accept call behind Accept. Tests put one of their own here to meet what the
    // platform rarely shows them (a queued connection reset before it is accepted);
    // null restores the socket library's.
    typedef SOCKET(WSAAPI* AcceptCall)(SOCKET, sockaddr*, int*);
    static void SetAcceptCall(AcceptCall call);
    // The same for the socket call behind CreateListener (a system out of sockets).
    typedef SOCKET(WSAAPI* SocketCall)(int, int, int);
    static void SetSocketCall(SocketCall call);

private:
    int CheckActivity();
    int CheckForData(int* bytesAvailable);

    // The owner's calls (Read, Write, Wait, Accept, SetForRead, SetKeepAlive) hold
    // m_Close (COwnerCall) while they use the socket and event; Close from another thread
    // wakes them, and the last one out releases the handles.
    bool IsClosing() const { return m_Close.IsClosing(); }
    // Takes socket (and event, may be null) in place of the old ones; false, with both
    // closed, when the release of the previous handles is still owed.
    bool Install(SOCKET socket, HANDLE event, int state);
    void ReleaseHandles() override;
    void WakeOwner() override;
    void LogSocketErrorCode(const char* text, int code);
    void WaitWritable(DWORD timeoutMs);
    static DWORD Now();
    static unsigned Hex32(SOCKET socket);

    CWinEvent m_NetworkEvent;
    CWinEventList m_EventList;
    volatile DWORD m_LastActivity;
    volatile int m_State;
    volatile SOCKET m_Socket;

    volatile unsigned long m_PeerAddress = 0;
    volatile unsigned short m_PeerPort = 0;
    // Each counted by the one thread that reads or writes the connection.
    std::atomic<unsigned long long> m_BytesRead{0};
    std::atomic<unsigned long long> m_BytesWritten{0};

    CCloseUnderOwner m_Close;
};
