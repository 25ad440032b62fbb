#include "relay/CommManager.h"

#include "diag/Log.h"
#include "diag/Settings.h"
#include "net/Sensitivity.h"
#include "relay/BridgeWindow.h"
#include "relay/Protocol.h"

#include <stdio.h>

CCommManager::CCommManager()
    : m_UIMsgBuffer(0), m_Running(false), m_HandshakeIdle(WE_MANUAL_RESET), m_Connected(false)
{
    m_ScrTCPThread.m_Owner = this;
    m_UIASyncThread.m_Owner = this;
    m_UITCPThread.m_Owner = this;
    m_ActiveSyncUI.m_pProfile = &m_Profile;
    m_ActiveSyncScr.m_pProfile = &m_Profile;
    m_HandshakeIdle.Set();
}

CCommManager::~CCommManager()
{
    m_HandshakeIdle.Close();
}

namespace {

// The settings file's entries on who may control the handheld.
const char* const SETTINGS_SECTION = "Settings";
const char* const ALLOWED_VIEWERS_KEY = "AllowedViewers";
const char* const LISTEN_ADDRESS_KEY = "ListenAddress";
// Room for a long list of ranges; a longer entry counts as malformed.
constexpr unsigned ACCESS_TEXT_SIZE = 4096;

void ShowNegotiating()
{
    if (ITrayStatus* tray = GetBridgeWindow().tray)
        tray->Animate(IDR_STATE_NEGOTIATING_1, IDR_STATE_NEGOTIATING_3);
}

std::string Peer(const CSocketComm& socket)
{
    return FormatIPv4(socket.GetPeerAddress()) + ":" + std::to_string(socket.GetPeerPort());
}

// The keep-alive times of the viewer's connections: the product's, unless a test has
// shortened them (VT_KEEPALIVE_TEST_VARIABLE, "IDLE_MS,INTERVAL_MS").
void ViewerKeepAlive(DWORD* idleMs, DWORD* intervalMs)
{
    *idleMs = VT_KEEPALIVE_IDLE_MS;
    *intervalMs = VT_KEEPALIVE_INTERVAL_MS;
    char text[64];
    const DWORD length = GetEnvironmentVariableA(VT_KEEPALIVE_TEST_VARIABLE, text, sizeof text);
    if (length == 0 || length >= sizeof text)
        return;
    unsigned long idle = 0, interval = 0;
    if (sscanf(text, "%lu,%lu", &idle, &interval) == 2 && idle > 0 && interval > 0) {
        *idleMs = idle;
        *intervalMs = interval;
    }
}

void KeepAlive(CSocketComm& connection)
{
    DWORD idle, interval;
    ViewerKeepAlive(&idle, &interval);
    connection.SetKeepAlive(idle, interval, VT_KEEPALIVE_PROBES);
}

void BreakDeviceStreams() { CRapiDll::CeRapiUninit(); }

}  // namespace

bool CCommManager::ReadAccessSettings()
{
    // Read anew at every start, so that a corrected entry needs no restart of the
    // program, only Suspend and Start.
    char text[ACCESS_TEXT_SIZE];
    std::string bad;
    if (!ReadIniText(SETTINGS_SECTION, ALLOWED_VIEWERS_KEY, text, sizeof text)) {
        m_Access.Parse("", nullptr);
        LogAlways("CM::Start:AllowedViewers is longer than %u characters, refusing every viewer",
                  ACCESS_TEXT_SIZE - 2);
        return false;
    }
    if (!m_Access.Parse(text, &bad)) {
        LogAlways("CM::Start:Malformed item \"%s\" in AllowedViewers, refusing every viewer",
                  bad.c_str());
        return false;
    }
    if (!m_Access.AllowsEveryone())
        LogIfEnabled("CM::Start:AllowedViewers=%s", text);

    m_ListenAddress = INADDR_ANY;
    if (!ReadIniText(SETTINGS_SECTION, LISTEN_ADDRESS_KEY, text, sizeof text) ||
        (text[0] != '\0' && !ParseIPv4(text, &m_ListenAddress))) {
        LogAlways("CM::Start:Malformed ListenAddress \"%s\", not listening", text);
        m_ListenAddress = INADDR_ANY;
        return false;
    }
    return true;
}

bool CCommManager::Start()
{
    // A run whose listener could not be made (another program holds the port) has ended
    // by itself and left the relay idle: Start tries again with a fresh thread.
    HANDLE thread = m_UITCPThread.m_Thread.GetHandle();
    if (m_UITCPThread.m_ListenerFailed && thread &&
        WaitForSingleObject(thread, 0) == WAIT_OBJECT_0)
        m_UITCPThread.Stop(VT_THREAD_STOP_MS);

    if (!m_UITCPThread.m_Started && !m_UITCPThread.m_Thread.GetHandle()) {
        m_StartRefused = !ReadAccessSettings();
        if (!m_StartRefused) {
            // Set here, before the thread exists, rather than by the thread when it
            // begins: a Stop that comes right after Start must find the relay running so
            // that its clearing of the flag is the last word. (The worker's Start clears a
            // stop request left over from the last run, and its Stop stops a thread that
            // has not begun to run yet.)
            m_Running = true;
            ++m_Run;
            m_UITCPThread.m_ListenerReported.Reset();
            m_UITCPThread.m_ListenerFailed = false;
            // The thread's first step, opening the listener, is waited for, so that the
            // caller shows Suspended rather than Waiting when nothing listens: an address
            // of the settings file this PC does not have, or a port another program
            // holds (another desktop session's copy, say).
            if (m_UITCPThread.Start() &&
                WaitForSingleObject(m_UITCPThread.m_ListenerReported.GetHandle(),
                                    VT_LISTENER_REPORT_MS) == WAIT_OBJECT_0 &&
                m_UITCPThread.m_ListenerFailed)
                m_StartRefused = true;
        }
    }
    LogIfEnabled("CM::Start:returning");
    return !m_StartRefused;
}

SetupResult CCommManager::FailSetup()
{
    // The restart that follows takes a while; a connection coming meanwhile is refused
    // now rather than accepted into the queue and reset with it.
    m_TCPListenSocket.Close();
    m_HandshakeIdle.Set();
    return SETUP_FAILED;
}

CCommManager::ViewerState CCommManager::LookAtViewer(int* error)
{
    *error = 0;
    if (m_TCPUISocket.GetState() != SC_STATE_CONNECTED)
        return VIEWER_GONE;
    // The connection is non-blocking (it has its event): a look that finds nothing
    // returns at once. Peeking leaves any byte for the relay, and re-arms its event.
    char byte;
    const int n = recv(m_TCPUISocket.GetSocket(), &byte, 1, MSG_PEEK);
    if (n > 0)
        return VIEWER_SENDING;
    if (n == 0)
        return VIEWER_GONE;
    const int code = WSAGetLastError();
    if (code == WSAEWOULDBLOCK)
        return VIEWER_WAITING;
    *error = code;
    return VIEWER_GONE;
}

int CCommManager::AcceptScreenConnection()
{
    const unsigned long viewer = m_TCPUISocket.GetPeerAddress();
    const DWORD start = GetTickCount();
    const DWORD limit = VT_SCREEN_ACCEPT_SECONDS * 1000;
    // A viewer that sends on its UI connection is there: from then on only the
    // listener is waited on.
    bool watching = true;
    for (;;) {
        int error = 0;
        // Looked at before the listener, and again once a connection is pending: when
        // the viewer left just before the next viewer's first connection came, that
        // connection is not taken for the Screen connection of the one who left.
        if (watching) {
            const ViewerState state = LookAtViewer(&error);
            if (state == VIEWER_SENDING)
                watching = false;
            if (state == VIEWER_GONE) {
                if (error)
                    LogAlways("CM::StartSocketNThreads:Viewer %s reset its UI connection before "
                              "opening its Screen connection (error %d)",
                              Peer(m_TCPUISocket).c_str(), error);
                else
                    LogAlways("CM::StartSocketNThreads:Viewer %s closed its UI connection before "
                              "opening its Screen connection",
                              Peer(m_TCPUISocket).c_str());
                return SCR_CLOSED;
            }
        }
        const DWORD spent = TickElapsed(start, GetTickCount());
        if (spent >= limit)
            return SCR_TIMEOUT;
        DWORD slice = limit - spent;
        if (watching && slice > VT_SETUP_SLICE_MS)
            slice = VT_SETUP_SLICE_MS;
        timeval wait = {static_cast<long>(slice / 1000), static_cast<long>(slice % 1000) * 1000};
        int r = m_TCPListenSocket.SetForRead(&wait);
        if (r == SCR_TIMEOUT)
            continue;
        if (r != SCR_OK)
            return r;
        if (watching && LookAtViewer(&error) == VIEWER_GONE)
            continue;  // said and ended at the top
        // Pending now; the second's limit only covers a caller that gave up meanwhile.
        r = m_TCPListenSocket.Accept(&m_TCPScrSocket, 1, true, false);
        if (r == SCR_TIMEOUT)
            continue;
        if (r != SCR_OK)
            return r;
        const unsigned long caller = m_TCPScrSocket.GetPeerAddress();
        if (caller == viewer)
            return SCR_OK;
        if (!m_Access.Allows(caller))
            LogAlways("CM::StartSocketNThreads:Refused viewer %s (not in AllowedViewers)",
                      FormatIPv4(caller).c_str());
        else
            LogAlways("CM::StartSocketNThreads:Refused Screen connection from %s (the UI "
                      "connection came from %s)",
                      FormatIPv4(caller).c_str(), FormatIPv4(viewer).c_str());
        m_TCPScrSocket.Close();
    }
}

SetupResult CCommManager::StartSocketNThreads()
{
    if (!m_UITCPThread.m_Listening)
        return SETUP_FAILED;
    m_HandshakeIdle.Reset();

    g_Sensitivity = VT_SETUP_SENSITIVITY;
    LogIfEnabled("CM::StartSocketNThreads:Before 1st accept");
    // No limit: the listener has just reported the connection as pending.
    if (m_TCPListenSocket.Accept(&m_TCPUISocket, 0, true, false) != SCR_OK) {
        ShowNegotiating();
        LogIfEnabled("CM::StartSocketNThreads:Timeout or error accepting UI socket");
        return FailSetup();
    }
    // A caller the list does not name is closed before anything is read from it or
    // shown for it, and the listener goes on as if it had never come.
    const unsigned long caller = m_TCPUISocket.GetPeerAddress();
    if (!m_Access.Allows(caller)) {
        LogAlways("CM::StartSocketNThreads:Refused viewer %s (not in AllowedViewers)",
                  FormatIPv4(caller).c_str());
        m_TCPUISocket.Close();
        m_HandshakeIdle.Set();
        return SETUP_REFUSED;
    }
    KeepAlive(m_TCPUISocket);
    ShowNegotiating();
    m_VisitStart = GetTickCount();
    m_VisitEnded = false;
    m_VisitOpen = true;
    m_TCPScrSocket.ResetTraffic();
    LogAlways("CM::StartSocketNThreads:Viewer %s UI connection accepted",
              Peer(m_TCPUISocket).c_str());

    // The UI connection's settings byte is read only to get it out of the way.
    unsigned char settings = 0;
    ULONG got = 0;
    if (m_TCPUISocket.Read(&settings, 1, &got) != S_OK) {
        LogAlways("CM::StartSocketNThreads:Error reading sensitivity");
        return FailSetup();
    }
    LogIfEnabled("CM::StartSocketNThreads:Before 2nd accept");
    const int screen = AcceptScreenConnection();
    if (screen == SCR_CLOSED)
        return FailSetup();  // the viewer left; said where it was seen
    if (screen != SCR_OK) {
        LogAlways("CM::StartSocketNThreads:Timeout or error accepting Screen socket");
        return FailSetup();
    }
    LogAlways("CM::StartSocketNThreads:Viewer %s Screen connection accepted",
              Peer(m_TCPScrSocket).c_str());
    m_TCPScrSocket.RaiseSendBuffer(VT_SCREEN_SEND_BUFFER);
    KeepAlive(m_TCPScrSocket);
    if (m_TCPScrSocket.Read(&settings, 1, &got) != S_OK) {
        LogAlways("CM::StartSocketNThreads:Error reading 2nd sensitivity");
        return FailSetup();
    }
    // The channels give their loads back when their streams end, which can be long
    // before the threads that loaded or used the library end: this very thread when a
    // channel fails to start, a viewer's UI write stuck in a stream that Stop breaks, a
    // handheld that goes away mid-visit. So the visit holds the library from its load
    // on, and Stop gives it back once every relay thread has ended.
    CRapiDll::HoldFromLoad();
    if (!m_ActiveSyncUI.Start(false)) {
        LogAlways("CM::StartSocketNThreads:Error startting vantrel");
        return FailSetup();
    }
    if (!m_ActiveSyncScr.Start(true)) {
        LogAlways("CM::StartSocketNThreads:Error startting vantrel");
        return FailSetup();
    }

    // A Stop that gave up waiting for this set-up may already have closed what it could
    // see; starting the readers now would leave them on streams nobody closes. Stop
    // clears m_Running before m_Connected, so testing m_Running after setting
    // m_Connected leaves m_Connected false whichever of the two came first.
    m_Connected = true;
    if (IsStopping()) {
        m_Connected = false;
        LogIfEnabled("CM::StartSocketNThreads:Stopped during set-up");
        return FailSetup();
    }
    m_UIASyncThread.Start();
    m_ScrTCPThread.Start();
    m_TCPListenSocket.Close();

    if (settings & VT_SETTINGS_TRACE) {
        // For this viewer only: Stop switches it back.
        m_ViewerTrace = true;
        g_LogEnabled = 1;
        settings &= VT_SETTINGS_SENSITIVITY;
    }
    g_Sensitivity = settings;
    LogIfEnabled("CM::Start:Accepted conns, Sensitivity=%d, Before DLL load", settings);
    m_HandshakeIdle.Set();
    return SETUP_DONE;
}

void CCommManager::EndConnection(const char* message, bool force)
{
    if (message)
        LogAlways("%s", message);
    // The visit is over when its end is first noticed, not when Stop has cleared up.
    if (m_VisitOpen && !m_VisitEnded.exchange(true))
        m_VisitEnd = GetTickCount();
    // Several threads notice one end at once (the viewer leaves, both streams fail):
    // only the one that finds the viewer still connected asks for the restart.
    const bool wasConnected = m_Connected.exchange(false);
    if (!force && !wasConnected)
        return;
    m_Running = false;
    // The request names its run: a Suspend that has stopped this run by the time the
    // main window reads the request must not see it undone.
    const BridgeWindow window = GetBridgeWindow();
    if (window.hwnd)
        PostMessageA(window.hwnd, WM_BRIDGE_RESTART, WPARAM(m_Run.load()), 0);
}

bool CCommManager::Stop(DWORD setupWaitMs)
{
    // Give a set-up in progress the chance to finish; after that, close under it.
    WaitForSingleObject(m_HandshakeIdle.GetHandle(), setupWaitMs);
    m_Running = false;
    m_Connected = false;
    // No connection is accepted while we stop: a caller is refused, not queued and reset.
    m_TCPListenSocket.Close();

    // Take away what the threads block on before stopping them, so that they leave by
    // themselves. Both channels' close bytes go out together and share one pause; then
    // RAPI is ended, which breaks every stream: the readers blocked in them, and a writer
    // stuck in a stream the handheld no longer reads, come free at once.
    CloseChannels();
    m_TCPUISocket.Close();
    m_UITCPThread.Stop(VT_THREAD_STOP_MS);

    // The UI TCP thread may have opened the listener just after it was closed above,
    // and a set-up that outlasted the wait may have accepted the UI connection or
    // opened a channel (or been ended in the middle of opening one); that thread has
    // ended now, so close them again (a no-op when they stayed closed).
    m_TCPUISocket.Close();
    m_TCPListenSocket.Close();
    m_ActiveSyncUI.ReclaimAbandonedStart();
    m_ActiveSyncScr.ReclaimAbandonedStart();
    if (m_ActiveSyncUI.m_bActive || m_ActiveSyncScr.m_bActive)
        CloseChannels();

    m_UIASyncThread.Stop(VT_THREAD_STOP_MS);
    m_TCPScrSocket.Close();
    m_ScrTCPThread.Stop(VT_THREAD_STOP_MS);
    // Every thread that called into RAPI.DLL has ended: now it may go.
    CRapiDll::ReleaseHoldFromLoad();

    // No relay thread is left, so no lock.
    m_UIMsgBuffer.Clear();
    if (m_ViewerTrace.exchange(false))
        g_LogEnabled = GetLog() ? 1 : 0;
    EndVisit();
    return true;
}

void CCommManager::CloseChannels()
{
    CActiveSyncStream* const channels[] = {&m_ActiveSyncUI, &m_ActiveSyncScr};
    CActiveSyncStream::CloseTogether(channels, 2, &BreakDeviceStreams);
}

void CCommManager::EndVisit()
{
    if (!m_VisitOpen)
        return;
    // A Suspend or Exit during the visit ends it here.
    if (!m_VisitEnded.exchange(true))
        m_VisitEnd = GetTickCount();
    m_VisitOpen = false;
    // Every byte of both connections, settings bytes included; the counts and the peer
    // outlive the sockets, which are closed by now.
    const DWORD length = TickElapsed(m_VisitStart, m_VisitEnd);
    const unsigned long long fromViewer =
        m_TCPUISocket.GetBytesRead() + m_TCPScrSocket.GetBytesRead();
    const unsigned long long toViewer =
        m_TCPUISocket.GetBytesWritten() + m_TCPScrSocket.GetBytesWritten();
    LogAlways("CM::Stop:Viewer %s left after %lu.%03lu s, %llu bytes from viewer, %llu bytes "
              "to viewer",
              Peer(m_TCPUISocket).c_str(), static_cast<unsigned long>(length / 1000),
              static_cast<unsigned long>(length % 1000), fromViewer, toViewer);
}
