#include "relay/ListenFailures.h"

#include "diag/BridgeNames.h"
#include "diag/EventLog.h"
#include "diag/Log.h"
#include "net/Ticks.h"
#include "net/ViewerList.h"
#include "relay/Protocol.h"

#include <string>

CListenFailures::CListenFailures(TickSource clock) : m_Clock(clock ? clock : &GetTickCount) {}

void CListenFailures::Failed(unsigned long address, CSocketComm::ListenStep step, int error)
{
    // One failure of a series is written, with the socket layer's own lines: the first,
    // and again when the address (a ListenAddress changed meanwhile) or the cause changes.
    if (SameSeries(address) && step == m_ListenFailStep && error == m_ListenFailError)
        return;
    if (!m_ListenFailing)
        m_ListenFailStart = m_Clock();
    m_ListenFailing = true;
    m_ListenFailAddress = address;
    m_ListenFailStep = step;
    m_ListenFailError = error;
    LogListenFailure(address, step, error);
}

void CListenFailures::Listening(unsigned long address)
{
    if (!m_ListenFailing)
        return;
    m_ListenFailing = false;
    const DWORD spent = TickElapsed(m_ListenFailStart, m_Clock());
    LogAlways("CM::Start:Listening on %s:%u after %lu s of trying", FormatIPv4(address).c_str(),
              static_cast<unsigned>(VIEWER_PORT), static_cast<unsigned long>(spent / 1000));
    ReportBridgeEvent(VT_EVENT_LISTENING_AGAIN, {FormatIPv4(address), std::to_string(VIEWER_PORT),
                                                 FormatEventNumber(spent / 1000)});
}

void CListenFailures::LogListenFailure(unsigned long address, CSocketComm::ListenStep step,
                                       int error)
{
    const unsigned long every = static_cast<unsigned long>(VT_LISTEN_RETRY_MS / 1000);
    if (step == CSocketComm::LISTEN_INSTALL)
        // help: troubleshooting.htm
        LogAlways("CM::Start:The listener is still in use by another thread, trying again every "
                  "%lu s",
                  every);
    else if (step == CSocketComm::LISTEN_SOCKET || step == CSocketComm::LISTEN_EVENT)
        // help: troubleshooting.htm
        LogAlways("CM::Start:Could not make a socket to listen with (error %d), trying again "
                  "every %lu s",
                  error, every);
    // With the settings' address the socket layer has said why; on every address the
    // likely cause is another program on our port (a copy in another desktop session).
    else if (address == INADDR_ANY)
        // help: troubleshooting.htm
        LogAlways("CM::Start:Port %u could not be taken (another program may listen "
                  "on it), trying again every %lu s",
                  static_cast<unsigned>(VIEWER_PORT), every);
    else
        // help: troubleshooting.htm
        LogAlways("CM::Start:Could not listen on %s:%u (error %d), trying again every "
                  "%lu s",
                  FormatIPv4(address).c_str(), static_cast<unsigned>(VIEWER_PORT), error, every);
    ReportBridgeEvent(VT_EVENT_NOT_LISTENING, {FormatIPv4(address), std::to_string(VIEWER_PORT),
                                               std::to_string(error), FormatEventNumber(every)});
}
