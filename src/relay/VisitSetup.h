// The set-up of a viewer's visit, run on the UI TCP thread when the listener reports a
// connection: the UI connection let in (AllowedViewers) and its settings byte, the Screen
// connection from the same address, the question to the person at the PC, both device
// channels, and the Screen connection's settings byte put into effect. Refused and
// vanished callers are written within rate limits of their own.
#pragma once

#include "device/DeviceLink.h"
#include "relay/RefusalLimit.h"
#include "relay/RelayStatus.h"
#include "relay/UITCPThread.h"
#include "relay/ViewerQuestion.h"

#include <windows.h>

#include <atomic>

class CActiveSyncStream;
class CScrTCPThread;
class CSocketComm;
class CUIASyncThread;
class CViewerAccess;
class CVisitLimits;
class CVisitRecord;
class IRelayRun;

class CVisitSetup {
public:
    // What the set-up takes from its run: the run's flags and reports, the listener and
    // the viewer's two connections, the device channels, the threads it starts (and the
    // one it runs on, whose stop event ends the question), the list of who may connect
    // and the record of the visit.
    struct Parts {
        IRelayRun& run;
        std::atomic<bool>& connected;
        CSocketComm& listener;
        CSocketComm& uiSocket;
        CSocketComm& screenSocket;
        CDeviceLink& device;
        CUITCPThread& uiThread;
        CUIASyncThread& uiReader;
        CScrTCPThread& screenThread;
        const CViewerAccess& access;
        CVisitRecord& visit;
        CVisitLimits& limits;
    };
    explicit CVisitSetup(const Parts& parts);
    // What the rate limits still hold is told before the program ends.
    ~CVisitSetup();
    CVisitSetup(const CVisitSetup&) = delete;
    CVisitSetup& operator=(const CVisitSetup&) = delete;

    // The set-up itself, from the pending UI connection to the relay's start.
    SetupResult Run();

    // Start, before the run's thread exists: the summary of a window of callers that
    // left before their Screen connection, if it is over, and whether to ask the person
    // at the PC ("AskBeforeConnect").
    void BeforeRun();
    // Stop, once the run's threads have been waited for: the summaries of the windows of
    // refused and early-leaving callers that are over, and tracing back to what the
    // settings say when this visit's viewer had switched it on.
    void AfterStop();

    // The question to the person at the PC, answered from the main window's thread.
    CViewerQuestion& Question() { return m_Question; }
    const CViewerQuestion& Question() const { return m_Question; }

private:
    SetupResult FailSetup();
    // The set-up's three steps: the UI connection taken from the listener and let in,
    // its settings byte, then the Screen connection and both device channels.
    SetupResult AcceptUIConnection();
    SetupResult ReadUISettings();
    // A caller that left before its settings byte: closed, and written within the rate
    // limit of such callers; the listener goes on (SETUP_REFUSED).
    SetupResult TurnAwayEarlyLeaver();
    // A caller whose UI connection ended (error: its reset's, else 0) before its Screen
    // connection came: nothing of the handheld is open yet, so it is closed and written
    // within a rate limit of its own, and the listener goes on (SETUP_REFUSED).
    SetupResult TurnAwayScreenLeaver(int error);
    // The UI connection's "accepted" line, once per set-up: held until the caller shows
    // itself a viewer (its Screen connection) or something else about it is written.
    void SayUIAccepted();
    SetupResult OpenScreenAndChannels(unsigned char* settings);
    // With "AskBeforeConnect" on, asks the person at the PC whether the viewer of the
    // set-up may take control, and says how that went; true: allowed.
    bool AskThePerson();
    // Writes a refused caller's line (format takes the address, then extra) and reports
    // the event (its strings: the address, then extra if it has one) unless the rate
    // limit holds them back.
    void LogRefusal(unsigned long caller, DWORD event, const char* format, const char* extra = "");
    // Accepts the Screen connection from the UI connection's address within the
    // set-up's time; callers from anywhere else are turned away meanwhile. SCR_CLOSED:
    // the viewer left first (*leftError: its reset's error, else 0), nothing said yet.
    int AcceptScreenConnection(int* leftError);
    // Whether the viewer is still on its UI connection while the set-up waits.
    enum ViewerState { VIEWER_WAITING, VIEWER_SENDING, VIEWER_GONE };
    ViewerState LookAtViewer(int* error);

    bool IsStopping() const;
    void ReportState(RelayState state);

    IRelayRun& m_Run;
    std::atomic<bool>& m_Connected;
    CSocketComm& m_TCPListenSocket;
    CSocketComm& m_TCPUISocket;
    CSocketComm& m_TCPScrSocket;
    CDeviceLink& m_Device;
    CUITCPThread& m_UITCPThread;
    CUIASyncThread& m_UIASyncThread;
    CScrTCPThread& m_ScrTCPThread;
    const CViewerAccess& m_Access;
    CVisitRecord& m_Visit;
    CVisitLimits& m_Limits;

    CRefusalLimit m_Refusals;
    // Callers that left before their settings byte, limited as the refusals are.
    CRefusalLimit m_EarlyLeavers;
    // Callers that sent their settings byte and left before their Screen connection.
    CRefusalLimit m_ScreenLeavers;
    bool m_UIAcceptedSaid = false;  // this set-up's "UI connection accepted" is written
    // Set by Start on the main thread before the UI TCP thread runs; used by it.
    bool m_AskFirst = false;
    CViewerQuestion m_Question;
};
