#include "relay/ScrTCPThread.h"

#include "device/ActiveSyncStream.h"
#include "diag/Log.h"
#include "net/SocketComm.h"
#include "relay/BigEndian.h"
#include "relay/MsgBuffer.h"
#include "relay/Protocol.h"
#include "relay/RelayRun.h"

#include <limits.h>

namespace {

const char* const READ_COMMAND_FAILED = "CScrTCPThread::DoWork m_ActiveSyncScr.Read command failed";
const char* const READ_LENGTH_FAILED = "CScrTCPThread::DoWork m_ActiveSyncScr.Read scr len failed";
const char* const READ_BODY_FAILED = "CScrTCPThread::DoWork m_ActiveSyncScr.Read scr failed";
const char* const WRITE_FAILED = "CScrTCPThread::DoWork m_TCPUISocket.Write len+scr failed";

}  // namespace

CScrTCPThread::CScrTCPThread(IRelayRun& run, CActiveSyncStream& activeSyncScr,
                             CSocketComm& tcpScrSocket)
    : m_Run(run), m_ActiveSyncScr(activeSyncScr), m_TCPScrSocket(tcpScrSocket)
{
}

const char* CScrTCPThread::ReadMessage(CMsgBuffer& message, bool* nothing)
{
    *nothing = false;
    unsigned char command = 0;
    const int result = m_ActiveSyncScr.ReadBytes(&command, 1);
    if (result == VT_STREAM_TIMEOUT) {
        *nothing = true;  // nothing read; no message begun
        return nullptr;
    }
    if (result == VT_STREAM_FAILED)
        return READ_COMMAND_FAILED;
    if (!message.AppendByte(command))
        return READ_BODY_FAILED;
    if (!IsScreenLengthCommand(command))
        return nullptr;

    // The length goes out as it came, in network byte order.
    unsigned char lengthField[VT_SCR_LENGTH_BYTES];
    if (m_ActiveSyncScr.ReadBytes(lengthField, VT_SCR_LENGTH_BYTES) != VT_STREAM_OK)
        return READ_LENGTH_FAILED;
    if (!message.Append(lengthField, VT_SCR_LENGTH_BYTES))
        return READ_BODY_FAILED;
    const unsigned long long length = ReadBigEndian32(lengthField);
    const unsigned long long body = length + VT_SCR_BODY_EXTRA;
    // A body whose size does not fit the buffer's sizes cannot be held; reading it into
    // whatever a wrapped size would give must not happen. Nor is one above the limit
    // committed to memory on a handheld's word, to wait there for a body that may never
    // come.
    if (length > m_MaxLength) {
        LogAlways("CScrTCPThread::DoWork:Screen length %lu above the limit of %lu",
                  static_cast<unsigned long>(length), m_MaxLength);
        return READ_BODY_FAILED;
    }
    if (body > static_cast<unsigned long long>(INT_MAX) ||
        !message.MakeRoom(static_cast<int>(body)))
        return READ_BODY_FAILED;
    const int n = static_cast<int>(body);
    if (m_ActiveSyncScr.ReadBytes(message.m_Data + message.m_Length, n) != VT_STREAM_OK)
        return READ_BODY_FAILED;
    message.m_Length += n;
    return nullptr;
}

DWORD CScrTCPThread::DoWork()
{
    // Holds one message at a time and is reused: it grows to the largest message seen,
    // so a steady run of similar messages allocates nothing.
    CMsgBuffer message(0);
    LogIfEnabled("CScrTCPThread::DoWork:Started thread");

    while (m_Run.IsConnected() && !m_Run.IsStopping()) {
        bool nothing = false;
        const char* failure = ReadMessage(message, &nothing);
        if (nothing)
            continue;
        if (!failure) {
            if (m_Run.IsStopping())
                break;
            // The whole message in one write: with TCP_NODELAY it leaves at once.
            if (m_TCPScrSocket.Write(message.m_Data, static_cast<ULONG>(message.m_Length),
                                     nullptr) != S_OK)
                failure = WRITE_FAILED;
        }
        // A message cut short by a failed read is dropped here, never forwarded.
        message.Clear();
        if (failure) {
            m_Run.EndConnection(failure, false);
            break;
        }
        LogIfEnabled("CScrTCPThread: Bottom of main loop");
    }
    LogIfEnabled("CScrTCPThread::DoWork:returning");
    return 0;
}
