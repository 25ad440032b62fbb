#include "relay/CommManager.h"

#include "diag/Log.h"
#include "diag/Settings.h"
#include "net/Sensitivity.h"
#include "relay/BridgeWindow.h"
#include "relay/Protocol.h"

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
    m_HandshakeIdle.Set();
    return SETUP_FAILED;
}

int CCommManager::AcceptScreenConnection()
{
    const unsigned long viewer = m_TCPUISocket.GetPeerAddress();
    const DWORD start = GetTickCount();
    for (;;) {
        const DWORD spent = TickElapsed(start, GetTickCount());
        const DWORD limit = VT_SCREEN_ACCEPT_SECONDS * 1000;
        if (spent >= limit)
            return SCR_TIMEOUT;
        // Whole seconds, rounded up: a stranger turned away late in the wait still
        // leaves the viewer the rest of it.
        const ULONG seconds = (limit - spent + 999) / 1000;
        const int r = m_TCPListenSocket.Accept(&m_TCPScrSocket, seconds, true, false);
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
    if (AcceptScreenConnection() != SCR_OK) {
        LogAlways("CM::StartSocketNThreads:Timeout or error accepting Screen socket");
        return FailSetup();
    }
    LogAlways("CM::StartSocketNThreads:Viewer %s Screen connection accepted",
              Peer(m_TCPScrSocket).c_str());
    m_TCPScrSocket.RaiseSendBuffer(VT_SCREEN_SEND_BUFFER);
    if (m_TCPScrSocket.Read(&settings, 1, &got) != S_OK) {
        LogAlways("CM::StartSocketNThreads:Error reading 2nd sensitivity");
        return FailSetup();
    }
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

bool CCommManager::Stop()
{
    // Give a set-up in progress the chance to finish; after that, close under it.
    WaitForSingleObject(m_HandshakeIdle.GetHandle(), VT_HANDSHAKE_WAIT_MS);
    m_Running = false;
    m_Connected = false;

    // Take away what the threads block on before stopping them, so that they leave by
    // themselves. RAPI is ended while the screen channel is still open: that breaks
    // its reader's blocked read.
    m_ActiveSyncUI.Close();
    // Ending RAPI breaks every stream, so the screen channel's own close below could no
    // longer reach the handheld: its close byte goes first. (Its reader may be blocked
    // in a read meanwhile; a write beside a read is what the UI stream does all along.)
    m_ActiveSyncScr.SendCloseByte();
    CRapiDll::CeRapiUninit();
    m_TCPUISocket.Close();
    m_TCPListenSocket.Close();
    m_UITCPThread.Stop(VT_THREAD_STOP_MS);

    // The UI TCP thread may have opened the listener just after it was closed above,
    // and a set-up that outlasted the wait may have accepted the UI connection or
    // opened the UI stream; that thread has ended now, so close them again (a no-op
    // when they stayed closed).
    m_TCPUISocket.Close();
    m_TCPListenSocket.Close();
    if (m_ActiveSyncUI.m_bActive) {
        m_ActiveSyncUI.Close();
        CRapiDll::CeRapiUninit();
    }

    m_UIASyncThread.Stop(VT_THREAD_STOP_MS);
    m_ActiveSyncScr.Close();
    m_TCPScrSocket.Close();
    m_ScrTCPThread.Stop(VT_THREAD_STOP_MS);

    // No relay thread is left, so no lock.
    m_UIMsgBuffer.Clear();
    EndVisit();
    return true;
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
