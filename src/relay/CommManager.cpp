#include "relay/CommManager.h"

#include "diag/Log.h"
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

bool CCommManager::Start()
{
    if (!m_UITCPThread.m_Started) {
        // Set here, before the thread exists, rather than by the thread when it begins:
        // a Stop that comes right after Start must find the relay running so that its
        // clearing of the flag is the last word. (The worker's Start clears a stop
        // request left over from the last run, and its Stop stops a thread that has not
        // begun to run yet.)
        m_Running = true;
        m_UITCPThread.Start();
    }
    LogIfEnabled("CM::Start:returning");
    return true;
}

bool CCommManager::FailSetup()
{
    m_HandshakeIdle.Set();
    return false;
}

bool CCommManager::StartSocketNThreads()
{
    if (!m_UITCPThread.m_Listening)
        return false;
    m_HandshakeIdle.Reset();

    g_Sensitivity = VT_SETUP_SENSITIVITY;
    LogIfEnabled("CM::StartSocketNThreads:Before 1st accept");
    // No limit: the listener has just reported the connection as pending.
    if (m_TCPListenSocket.Accept(&m_TCPUISocket, 0, true, false) != SCR_OK) {
        LogIfEnabled("CM::StartSocketNThreads:Timeout or error accepting UI socket");
        return FailSetup();
    }
    // The UI connection's settings byte is read only to get it out of the way.
    unsigned char settings = 0;
    ULONG got = 0;
    if (m_TCPUISocket.Read(&settings, 1, &got) != S_OK) {
        LogAlways("CM::StartSocketNThreads:Error reading sensitivity");
        return FailSetup();
    }
    LogIfEnabled("CM::StartSocketNThreads:Before 2nd accept");
    if (m_TCPListenSocket.Accept(&m_TCPScrSocket, VT_SCREEN_ACCEPT_SECONDS, true, false) !=
        SCR_OK) {
        LogAlways("CM::StartSocketNThreads:Timeout or error accepting Screen socket");
        return FailSetup();
    }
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
    return true;
}

void CCommManager::EndConnection(const char* message, bool force)
{
    if (message)
        LogAlways("%s", message);
    // Several threads notice one end at once (the viewer leaves, both streams fail):
    // only the one that finds the viewer still connected asks for the restart.
    const bool wasConnected = m_Connected.exchange(false);
    if (!force && !wasConnected)
        return;
    m_Running = false;
    const BridgeWindow window = GetBridgeWindow();
    if (window.hwnd)
        PostMessageA(window.hwnd, WM_BRIDGE_RESTART, 0, 0);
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
    return true;
}
