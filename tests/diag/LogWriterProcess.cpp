// A second program writing the same log, as another user's copy of the bridge would.
// Usage: log_writer LOG-PATH ROLL-BYTES TAG GO-EVENT READY-EVENT STOP-EVENT
// Waits for GO, then writes lines "writer TAG line N xxx..." until STOP is set, setting
// READY after its first 2,000 lines; its exit code is the number of lines it wrote.
//
// Or another program that takes the log's lock and keeps it, as any signed-in user's
// program may (the mutex lets every one wait on it):
// Usage: log_writer --hold MUTEX-NAME READY-EVENT STOP-EVENT [abandon]
// Takes the mutex, sets READY and keeps it until STOP is set (two minutes at most); then
// lets go of it and ends with 0, or with "abandon" ends without letting go (the next
// taker gets WAIT_ABANDONED). Exit code 3 when it could not take the mutex.
#include "diag/Log.h"
#include "diag/Settings.h"

#include <windows.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

namespace {

int Hold(int argc, char** argv)
{
    if (argc < 5)
        return 2;
    HANDLE mutex = OpenMutexA(SYNCHRONIZE | MUTEX_MODIFY_STATE, FALSE, argv[2]);
    if (!mutex)
        mutex = CreateMutexA(nullptr, FALSE, argv[2]);
    HANDLE ready = OpenEventA(EVENT_MODIFY_STATE, FALSE, argv[3]);
    HANDLE stop = OpenEventA(SYNCHRONIZE, FALSE, argv[4]);
    if (!mutex || !ready || !stop)
        return 3;
    const DWORD taken = WaitForSingleObject(mutex, 30000);
    if (taken != WAIT_OBJECT_0 && taken != WAIT_ABANDONED)
        return 3;
    SetEvent(ready);
    WaitForSingleObject(stop, 120000);
    if (argc > 5 && strcmp(argv[5], "abandon") == 0)
        ExitProcess(0);
    ReleaseMutex(mutex);
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc > 1 && strcmp(argv[1], "--hold") == 0)
        return Hold(argc, argv);
    if (argc < 7)
        return 2;
    InitPaths();
    snprintf(g_LogPath, sizeof g_LogPath, "%s", argv[1]);
    SetLogRollBytes(strtoull(argv[2], nullptr, 10));
    HANDLE go = OpenEventA(SYNCHRONIZE, FALSE, argv[4]);
    HANDLE ready = OpenEventA(EVENT_MODIFY_STATE, FALSE, argv[5]);
    HANDLE stop = OpenEventA(SYNCHRONIZE, FALSE, argv[6]);
    if (!go || !ready || !stop || WaitForSingleObject(go, 30000) != WAIT_OBJECT_0)
        return 3;
    char padding[61];
    memset(padding, 'x', 60);
    padding[60] = '\0';
    int lines = 0;
    // Bounded, should the test never say stop.
    while (lines < 1000000 && WaitForSingleObject(stop, 0) == WAIT_TIMEOUT) {
        LogAlways("writer %s line %d %s", argv[3], lines, padding);
        if (++lines == 2000)
            SetEvent(ready);
    }
    return lines;
}
