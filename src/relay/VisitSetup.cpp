// The set-up of a viewer's visit: the UI connection let in, its settings byte, the
// Screen connection, the question to the person at the PC, both device channels.
#include "relay/VisitSetup.h"

#include "device/ActiveSyncStream.h"
#include "diag/EventLog.h"
#include "diag/Log.h"
#include "diag/Policy.h"
#include "diag/SettingOrder.h"
#include "net/Sensitivity.h"
#include "net/SocketComm.h"
#include "net/Ticks.h"
#include "net/ViewerAccess.h"
#include "relay/Protocol.h"
#include "relay/RelayRun.h"
#include "relay/ScrTCPThread.h"
#include "relay/SetupWaits.h"
#include "relay/UIASyncThread.h"
#include "relay/VisitLimits.h"
#include "relay/VisitRecord.h"

#include <stdio.h>

namespace {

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

}  // namespace

CVisitSetup::CVisitSetup(const Parts& parts)
    : m_Run(parts.run), m_Connected(parts.connected), m_TCPListenSocket(parts.listener),
      m_TCPUISocket(parts.uiSocket), m_TCPScrSocket(parts.screenSocket),
      m_Device(parts.device),
      m_UITCPThread(parts.uiThread), m_UIASyncThread(parts.uiReader),
      m_ScrTCPThread(parts.screenThread), m_Access(parts.access), m_Visit(parts.visit),
      m_Limits(parts.limits)
{
}

CVisitSetup::~CVisitSetup()
{
    CRefusalLimit::LogSummary(m_Refusals.Flush(true));
    CRefusalLimit::LogSummary(m_EarlyLeavers.Flush(true), RefusalKind::LeftEarly);
    CRefusalLimit::LogSummary(m_ScreenLeavers.Flush(true), RefusalKind::LeftBeforeScreen);
}

void CVisitSetup::BeforeRun()
{
    // A window of such callers that is over is told here, when the relay starts again.
    CRefusalLimit::LogSummary(m_ScreenLeavers.Flush(), RefusalKind::LeftBeforeScreen);
    // Like the list, read anew at every Start.
    m_AskFirst = GetAskBeforeConnect();
}

void CVisitSetup::AfterStop()
{
    CRefusalLimit::LogSummary(m_Refusals.Flush());
    CRefusalLimit::LogSummary(m_EarlyLeavers.Flush(), RefusalKind::LeftEarly);
    EndViewerTrace();
}

bool CVisitSetup::IsStopping() const { return m_Run.IsStopping(); }

void CVisitSetup::ReportState(RelayState state) { m_Run.ReportState(state); }

void CVisitSetup::LogRefusal(unsigned long caller, DWORD event, const char* format,
                             const char* extra)
{
    const RefusalVerdict verdict = m_Refusals.Refused(caller);
    CRefusalLimit::LogSummary(verdict);
    if (!verdict.writeLine)
        return;
    LogAlways(format, FormatIPv4(caller).c_str(), extra);
    if (extra[0])
        ReportBridgeEvent(event, {FormatIPv4(caller), extra});
    else
        ReportBridgeEvent(event, {FormatIPv4(caller)});
}

SetupResult CVisitSetup::FailSetup()
{
    // The restart that follows takes a while; a connection coming meanwhile is refused
    // now rather than accepted into the queue and reset with it.
    m_TCPListenSocket.Close();
    return SETUP_FAILED;
}

CVisitSetup::ViewerState CVisitSetup::LookAtViewer(int* error)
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

int CVisitSetup::AcceptScreenConnection(int* leftError)
{
    *leftError = 0;
    const unsigned long viewer = m_TCPUISocket.GetPeerAddress();
    const DWORD start = GetTickCount();
    const DWORD limit = SetupScreenAcceptMs();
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
                *leftError = error;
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
        // A caller that reset in the queue is not the viewer's Screen connection, nor a
        // reason to give up on it.
        if (r == SCR_TIMEOUT || r == SCR_GONE)
            continue;
        if (r != SCR_OK)
            return r;
        const unsigned long caller = m_TCPScrSocket.GetPeerAddress();
        if (caller == viewer)
            return SCR_OK;
        SayUIAccepted();
        if (!m_Access.Allows(caller))
            LogRefusal(caller, VT_EVENT_VIEWER_REFUSED,
                       // help: troubleshooting.htm
                       "CM::StartSocketNThreads:Refused viewer %s (not in AllowedViewers)");
        else
            LogRefusal(caller, VT_EVENT_SCREEN_REFUSED,
                       // help: troubleshooting.htm
                       "CM::StartSocketNThreads:Refused Screen connection from %s (the UI "
                       "connection came from %s)",
                       FormatIPv4(viewer).c_str());
        m_TCPScrSocket.Close();
    }
}

SetupResult CVisitSetup::Run()
{
    const SetupResult accepted = AcceptUIConnection();
    if (accepted != SETUP_DONE)
        return accepted;
    const SetupResult read = ReadUISettings();
    if (read != SETUP_DONE)
        return read;
    unsigned char settings = 0;
    const SetupResult opened = OpenScreenAndChannels(&settings);
    if (opened != SETUP_DONE)
        return opened;

    // For this viewer only: Stop ends it. A policy that forces the log off outranks it.
    if (settings & VT_SETTINGS_TRACE)
        BeginViewerTrace();
    // The trace bit is never part of the sensitivity, whether it was heeded or not.
    settings &= VT_SETTINGS_SENSITIVITY;
    SetSensitivity(settings);
    LogIfEnabled("CM::Start:Accepted conns, Sensitivity=%d, Before DLL load", settings);
    return SETUP_DONE;
}

SetupResult CVisitSetup::AcceptUIConnection()
{
    SetSensitivity(VT_SETUP_SENSITIVITY);
    LogIfEnabled("CM::StartSocketNThreads:Before 1st accept");
    // No limit: the listener has just reported the connection as pending.
    const int accepted = m_TCPListenSocket.Accept(&m_TCPUISocket, 0, true, false);
    // Whoever was pending left again before we took it (on Windows a reset in the queue
    // fails the accept): nothing came, and whoever queued behind it is still there.
    if (accepted == SCR_GONE && !IsStopping())
        return SETUP_REFUSED;
    if (accepted != SCR_OK) {
        ReportState(RelayState::Negotiating);
        LogIfEnabled("CM::StartSocketNThreads:Timeout or error accepting UI socket");
        return FailSetup();
    }
    // A caller the list does not name is closed before anything is read from it or
    // shown for it, and the listener goes on as if it had never come.
    const unsigned long caller = m_TCPUISocket.GetPeerAddress();
    if (!m_Access.Allows(caller)) {
        LogRefusal(caller, VT_EVENT_VIEWER_REFUSED,
                   // help: troubleshooting.htm
                   "CM::StartSocketNThreads:Refused viewer %s (not in AllowedViewers)");
        m_TCPUISocket.Close();
        return SETUP_REFUSED;
    }
    // A caller that has gone again already (a port scan's connect, a connect-and-close)
    // is over here: nothing is shown for it, and the listener goes on.
    if (m_TCPUISocket.PeerHasLeft() && !IsStopping())
        return TurnAwayEarlyLeaver();
    KeepAlive(m_TCPUISocket);
    m_Visit.Open();
    ReportState(RelayState::Negotiating);
    m_TCPScrSocket.ResetTraffic();
    return SETUP_DONE;
}

SetupResult CVisitSetup::TurnAwayEarlyLeaver()
{
    const unsigned long caller = m_TCPUISocket.GetPeerAddress();
    const RefusalVerdict verdict = m_EarlyLeavers.Refused(caller);
    CRefusalLimit::LogSummary(verdict, RefusalKind::LeftEarly);
    if (verdict.writeLine)
        // help: troubleshooting.htm
        LogAlways("CM::StartSocketNThreads:Caller %s left before sending its settings byte",
                  Peer(m_TCPUISocket).c_str());
    m_TCPUISocket.Close();
    return SETUP_REFUSED;
}

void CVisitSetup::SayUIAccepted()
{
    if (m_UIAcceptedSaid)
        return;
    m_UIAcceptedSaid = true;
    LogAlways("CM::StartSocketNThreads:Viewer %s UI connection accepted",
              Peer(m_TCPUISocket).c_str());
}

SetupResult CVisitSetup::TurnAwayScreenLeaver(int error)
{
    const RefusalVerdict verdict = m_ScreenLeavers.Refused(m_TCPUISocket.GetPeerAddress());
    CRefusalLimit::LogSummary(verdict, RefusalKind::LeftBeforeScreen);
    if (verdict.writeLine) {
        SayUIAccepted();
        if (error)
            // help: troubleshooting.htm
            LogAlways("CM::StartSocketNThreads:Viewer %s reset its UI connection before "
                      "opening its Screen connection (error %d)",
                      Peer(m_TCPUISocket).c_str(), error);
        else
            // help: troubleshooting.htm
            LogAlways("CM::StartSocketNThreads:Viewer %s closed its UI connection before "
                      "opening its Screen connection",
                      Peer(m_TCPUISocket).c_str());
    }
    m_TCPUISocket.Close();
    m_Visit.Drop();
    ReportState(RelayState::Waiting);
    return SETUP_REFUSED;
}

SetupResult CVisitSetup::ReadUISettings()
{
    // Waited for as Read waits for it, and looked at before it is read: a caller that
    // leaves without its byte costs its accept and its close, and no restart.
    const DWORD waitMs = SetupSettingsWaitMs();
    timeval limit = {static_cast<long>(waitMs / 1000), static_cast<long>(waitMs % 1000) * 1000};
    const int ready = m_TCPUISocket.SetForRead(&limit);
    if (ready == SCR_OK && !IsStopping() && m_TCPUISocket.PeerHasLeft()) {
        m_Visit.Drop();
        ReportState(RelayState::Waiting);
        return TurnAwayEarlyLeaver();
    }
    // The UI connection's settings byte is read only to get it out of the way.
    m_UIAcceptedSaid = false;
    unsigned char settings = 0;
    ULONG got = 0;
    if (ready != SCR_OK || m_TCPUISocket.Read(&settings, 1, &got) != S_OK) {
        // Gone while its byte was read (a reset): still nothing but a caller at the door.
        if (ready == SCR_OK && !IsStopping() && m_TCPUISocket.PeerHasLeft()) {
            m_Visit.Drop();
            ReportState(RelayState::Waiting);
            return TurnAwayEarlyLeaver();
        }
        SayUIAccepted();
        // help: troubleshooting.htm
        LogAlways("CM::StartSocketNThreads:Error reading sensitivity");
        return FailSetup();
    }
    // Written now unless a caller that leaves before its Screen connection would not get
    // its lines written (many have, lately): then it waits for the Screen connection or
    // for the line that says how the set-up ended, and goes with it.
    if (m_ScreenLeavers.WouldWrite(m_TCPUISocket.GetPeerAddress()))
        SayUIAccepted();
    return SETUP_DONE;
}

SetupResult CVisitSetup::OpenScreenAndChannels(unsigned char* settings)
{
    LogIfEnabled("CM::StartSocketNThreads:Before 2nd accept");
    int leftError = 0;
    const int screen = AcceptScreenConnection(&leftError);
    // Only the UI connection is open (the question to the person at the PC and the
    // device channels come after the Screen connection): a caller gone by now costs its
    // close and the next accept, not a restart of the relay.
    if (screen == SCR_CLOSED && !IsStopping())
        return TurnAwayScreenLeaver(leftError);
    SayUIAccepted();
    if (screen == SCR_CLOSED)
        return FailSetup();
    if (screen != SCR_OK) {
        // help: troubleshooting.htm
        LogAlways("CM::StartSocketNThreads:Timeout or error accepting Screen socket");
        return FailSetup();
    }
    LogAlways("CM::StartSocketNThreads:Viewer %s Screen connection accepted",
              Peer(m_TCPScrSocket).c_str());
    m_TCPScrSocket.RaiseSendBuffer(VT_SCREEN_SEND_BUFFER);
    KeepAlive(m_TCPScrSocket);
    // Only this byte takes effect.
    ULONG got = 0;
    if (m_TCPScrSocket.Read(settings, 1, &got) != S_OK) {
        // help: troubleshooting.htm
        LogAlways("CM::StartSocketNThreads:Error reading 2nd sensitivity");
        return FailSetup();
    }
    // The person at the PC decides before anything of the handheld is opened.
    if (m_AskFirst && !AskThePerson())
        return FailSetup();

    // The device library stays loaded for this visit's threads until Stop has seen every
    // one of them end (FinishStop): this very thread when a channel fails to start, a
    // viewer's UI write stuck in a stream that Stop breaks, a handheld gone mid-visit.
    if (!m_Device.OpenChannels()) {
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
    // The visit begins here: the handheld's streams are open and the relay starts.
    // Whoever got less far was refused, denied or left during the set-up, each with a
    // line of its own, and controlled nothing.
    m_Visit.Begin();
    // help: troubleshooting.htm
    LogAlways("CM::StartSocketNThreads:Viewer %s controls the handheld: both streams are open",
              Peer(m_TCPUISocket).c_str());
    ReportBridgeEvent(VT_EVENT_VIEWER_ACCEPTED,
                      {FormatIPv4(m_TCPUISocket.GetPeerAddress()),
                       std::to_string(m_TCPUISocket.GetPeerPort())});
    // The limits are read once for each visit, when it begins.
    m_Limits.Begin(GetTickCount(), FormatIPv4(m_TCPUISocket.GetPeerAddress()),
                   m_TCPUISocket.GetPeerPort(), IdleMinutes(), MaxVisitMinutes());
    m_UIASyncThread.Start();
    m_ScrTCPThread.Start();
    m_TCPListenSocket.Close();
    return SETUP_DONE;
}

bool CVisitSetup::AskThePerson()
{
    const std::string viewer = FormatIPv4(m_TCPUISocket.GetPeerAddress());
    // The person's time to answer, read for each question; the question shows it
    // counting down.
    const DWORD answerMs = SetupAnswerMs(AskTimeoutSeconds());
    // help: troubleshooting.htm
    LogAlways("CM::StartSocketNThreads:Asking the person at the PC whether viewer %s may take "
              "control",
              viewer.c_str());
    // Woken by Stop's request to this thread: Suspend, Exit and log-off answer at once.
    // A viewer that leaves meanwhile takes its question with it.
    const auto viewerLeft = [this] {
        return m_TCPUISocket.PeerHasLeft() || m_TCPScrSocket.PeerHasLeft();
    };
    switch (m_Question.Ask(m_TCPUISocket.GetPeerAddress(), m_UITCPThread.m_StopEvent.GetHandle(),
                           answerMs, viewerLeft)) {
    case QuestionAnswer::Allowed:
        // help: troubleshooting.htm
        LogAlways("CM::StartSocketNThreads:Viewer %s allowed at the PC", viewer.c_str());
        ReportBridgeEvent(VT_EVENT_VIEWER_ALLOWED, {viewer});
        return true;
    case QuestionAnswer::Denied:
        // help: troubleshooting.htm
        LogAlways("CM::StartSocketNThreads:Viewer %s denied at the PC, closing it", viewer.c_str());
        ReportBridgeEvent(VT_EVENT_VIEWER_DENIED, {viewer, EventText(VT_REASON_DENIED)});
        return false;
    case QuestionAnswer::Unanswered:
        // help: troubleshooting.htm
        LogAlways("CM::StartSocketNThreads:Viewer %s denied: no answer at the PC within %lu s, "
                  "closing it",
                  viewer.c_str(), static_cast<unsigned long>((answerMs + 999) / 1000));
        ReportBridgeEvent(VT_EVENT_VIEWER_DENIED, {viewer, EventText(VT_REASON_UNANSWERED)});
        return false;
    case QuestionAnswer::Left:
        // help: troubleshooting.htm
        LogAlways("CM::StartSocketNThreads:Viewer %s left before the person at the PC answered",
                  viewer.c_str());
        ReportBridgeEvent(VT_EVENT_VIEWER_DENIED, {viewer, EventText(VT_REASON_LEFT)});
        return false;
    case QuestionAnswer::Stopped:
        break;
    }
    // help: troubleshooting.htm
    LogAlways("CM::StartSocketNThreads:Viewer %s denied: the relay was stopped during the "
              "question, closing it",
              viewer.c_str());
    ReportBridgeEvent(VT_EVENT_VIEWER_DENIED, {viewer, EventText(VT_REASON_STOPPED)});
    return false;
}
