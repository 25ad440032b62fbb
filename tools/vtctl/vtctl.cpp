// vtctl: drives a running Vantrel-Bridge from a script, the way its tray menu would.
//   vtctl wait [seconds]     wait until the bridge's main window exists
//   vtctl exit               the Exit command (remembers whether the relay was started)
//   vtctl start | suspend    the Start and Suspend commands
//   vtctl configure | about | help   open the Configure dialog, the About box, the help
//   vtctl close              WM_CLOSE, as another program or the system would send it
//   vtctl taskbar-created    the shell's "TaskbarCreated" broadcast, to the bridge only
//   vtctl gone [seconds]     wait until the bridge's main window has gone
// With --desktop NAME first, the bridge is looked for on that desktop (a bridge started
// with `explorer /desktop=NAME,...` runs there, out of sight of the default desktop).
// Exit code 0 on success, 1 when the bridge is not running (or did not come/go in time),
// 2 for a usage error.
#include "res/resource.h"

#include <windows.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

namespace {

const char* const MAIN_WINDOW_NAME = "VTBRIDGE WINDOW NAME:MAIN";

HWND FindBridge() { return FindWindowA(nullptr, MAIN_WINDOW_NAME); }

bool WaitFor(bool present, int seconds)
{
    for (int i = 0; i < seconds * 10; ++i) {
        if ((FindBridge() != nullptr) == present)
            return true;
        Sleep(100);
    }
    return (FindBridge() != nullptr) == present;
}

int Usage()
{
    fprintf(stderr,
            "usage: vtctl [--desktop NAME] wait [seconds] | gone [seconds] | exit | start |\n"
            "             suspend | configure | about | help | close | taskbar-created\n");
    return 2;
}

int Post(UINT message, WPARAM wParam, LPARAM lParam)
{
    HWND bridge = FindBridge();
    if (!bridge) {
        fprintf(stderr, "vtctl: Vantrel-Bridge is not running\n");
        return 1;
    }
    if (!PostMessageA(bridge, message, wParam, lParam)) {
        fprintf(stderr, "vtctl: could not post to the bridge (error %lu)\n", GetLastError());
        return 1;
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc >= 3 && strcmp(argv[1], "--desktop") == 0) {
        HDESK desktop = OpenDesktopA(argv[2], 0, FALSE, GENERIC_ALL);
        if (!desktop || !SetThreadDesktop(desktop)) {
            fprintf(stderr, "vtctl: cannot use desktop %s (error %lu)\n", argv[2],
                    GetLastError());
            return 1;
        }
        argc -= 2;
        argv += 2;
    }
    if (argc < 2)
        return Usage();
    const char* verb = argv[1];
    const int seconds = argc > 2 ? atoi(argv[2]) : 30;
    if (strcmp(verb, "wait") == 0)
        return WaitFor(true, seconds) ? 0 : 1;
    if (strcmp(verb, "gone") == 0)
        return WaitFor(false, seconds) ? 0 : 1;
    if (strcmp(verb, "exit") == 0)
        return Post(WM_COMMAND, ID_APP_EXIT, 0);
    if (strcmp(verb, "start") == 0)
        return Post(WM_COMMAND, ID_BRIDGE_START, 0);
    if (strcmp(verb, "suspend") == 0)
        return Post(WM_COMMAND, ID_BRIDGE_SUSPEND, 0);
    if (strcmp(verb, "configure") == 0)
        return Post(WM_COMMAND, ID_BRIDGE_CONFIGURE, 0);
    if (strcmp(verb, "about") == 0)
        return Post(WM_COMMAND, ID_APP_ABOUT, 0);
    if (strcmp(verb, "help") == 0)
        return Post(WM_COMMAND, ID_HELP, 0);
    if (strcmp(verb, "close") == 0)
        return Post(WM_CLOSE, 0, 0);
    if (strcmp(verb, "taskbar-created") == 0)
        return Post(RegisterWindowMessageA("TaskbarCreated"), 0, 0);
    return Usage();
}
