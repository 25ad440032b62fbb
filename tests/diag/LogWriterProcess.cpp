// A second program writing the same log, as another user's copy of the bridge would.
// Usage: log_writer LOG-PATH ROLL-BYTES TAG GO-EVENT READY-EVENT STOP-EVENT
// Waits for GO, then writes lines "writer TAG line N xxx..." until STOP is set, setting
// READY after its first 2,000 lines; its exit code is the number of lines it wrote.
#include "diag/Log.h"
#include "diag/Settings.h"

#include <windows.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

int main(int argc, char** argv)
{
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
