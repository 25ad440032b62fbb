#include "relay/ScrTCPThread.h"

#include "diag/Log.h"
#include "relay/CommManager.h"
#include "relay/MsgBuffer.h"
#include "relay/Protocol.h"

#include <limits.h>

namespace {

const char* const READ_COMMAND_FAILED = "CScrTCPThread::DoWork m_ActiveSyncScr.Read command failed";
const char* const READ_LENGTH_FAILED = "CScrTCPThread::DoWork m_ActiveSyncScr.Read scr len failed";
const char* const READ_BODY_FAILED = "CScrTCPThread::DoWork m_ActiveSyncScr.Read scr failed";
const char* const WRITE_FAILED = "CScrTCPThread::DoWork m_TCPUISocket.Write len+scr failed";

}  // namespace

DWORD CScrTCPThread::DoWork()
{
    CCommManager* const cm = m_Owner;
    // Holds one message at a time and is reused: it grows to the largest message seen,
    // so a steady run of similar messages allocates nothing.
    CMsgBuffer message(0);
    LogIfEnabled("CScrTCPThread::DoWork:Started thread");

    while (cm->m_Connected && !cm->IsStopping()) {
        const char* failure = nullptr;

        unsigned char command = 0;
        const int result = cm->m_ActiveSyncScr.ReadBytes(&command, 1);
        if (result == VT_STREAM_TIMEOUT)
            continue;  // nothing read; no message begun
        if (result == VT_STREAM_FAILED) {
            failure = READ_COMMAND_FAILED;
        } else if (!message.AppendByte(command)) {
            failure = READ_BODY_FAILED;
        } else if (IsScreenLengthCommand(command)) {
            // The length goes out as it came, in network byte order.
            unsigned char lengthField[VT_SCR_LENGTH_BYTES];
            if (cm->m_ActiveSyncScr.ReadBytes(lengthField, VT_SCR_LENGTH_BYTES) !=
                VT_STREAM_OK) {
                failure = READ_LENGTH_FAILED;
            } else if (!message.Append(lengthField, VT_SCR_LENGTH_BYTES)) {
                failure = READ_BODY_FAILED;
            } else {
                const unsigned long long length =
                    (static_cast<unsigned long long>(lengthField[0]) << 24) |
                    (static_cast<unsigned long long>(lengthField[1]) << 16) |
                    (static_cast<unsigned long long>(lengthField[2]) << 8) | lengthField[3];
                const unsigned long long body = length + VT_SCR_BODY_EXTRA;
                // A body whose size does not fit the buffer's sizes cannot be held;
                // reading it into whatever a wrapped size would give must not happen.
                // Nor is one above the limit committed to memory on a handheld's word,
                // to wait there for a body that may never come.
                if (length > m_MaxLength) {
                    LogAlways("CScrTCPThread::DoWork:Screen length %lu above the limit of %lu",
                              static_cast<unsigned long>(length), m_MaxLength);
                    failure = READ_BODY_FAILED;
                } else if (body > static_cast<unsigned long long>(INT_MAX) ||
                           !message.MakeRoom(static_cast<int>(body))) {
                    failure = READ_BODY_FAILED;
                } else {
                    const int n = static_cast<int>(body);
                    if (cm->m_ActiveSyncScr.ReadBytes(message.m_Data + message.m_Length, n) !=
                        VT_STREAM_OK)
                        failure = READ_BODY_FAILED;
                    else
                        message.m_Length += n;
                }
            }
        }

        if (!failure) {
            if (cm->IsStopping())
                break;
            // The whole message in one write: with TCP_NODELAY it leaves at once.
            if (cm->m_TCPScrSocket.Write(message.m_Data, static_cast<ULONG>(message.m_Length),
                                         nullptr) != S_OK)
                failure = WRITE_FAILED;
        }
        // A message cut short by a failed read is dropped here, never forwarded.
        message.Clear();
        if (failure) {
            cm->EndConnection(failure, false);
            break;
        }
        LogIfEnabled("CScrTCPThread: Bottom of main loop");
    }
    LogIfEnabled("CScrTCPThread::DoWork:returning");
    return 0;
}
