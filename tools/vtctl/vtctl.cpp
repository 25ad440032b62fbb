// vtctl: drives a running Vantrel-Bridge from a script, the way its tray menu would.
//   vtctl wait [seconds]     wait until the bridge's main window exists
//   vtctl exit               the Exit command (remembers whether the relay was started)
//   vtctl start | suspend    the Start and Suspend commands
//   vtctl disconnect         the Disconnect viewer command (ends the visit under way)
//   vtctl configure | about | help   open the Configure dialog, the About box, the help
//   vtctl close              WM_CLOSE, as another program or the system would send it
//   vtctl taskbar-created    the shell's "TaskbarCreated" broadcast, to the bridge only
//   vtctl gone [seconds]     wait until the bridge's main window has gone
//   vtctl state              print the tray state the bridge shows (its id and name)
//   vtctl tip                print the tray icon's tooltip text
//   vtctl balloon            print the title and text of the last notification the
//                            bridge showed, a tab between; an empty line when none was
// The three questions wait at most 5 seconds for the answer: a bridge that hangs makes
// them fail rather than hang the script.
// With --desktop NAME first, the bridge is looked for on that desktop (a bridge started
// with `explorer /desktop=NAME,...` runs there, out of sight of the default desktop).
// Exit code 0 on success, 1 when the bridge is not running (or did not come/go in time),
// 2 for a usage error.
#include "diag/BridgeNames.h"
#include "res/resource.h"

#include <windows.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

namespace {

constexpr UINT ANSWER_WAIT_MS = 5000;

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
            "             suspend | disconnect | configure | about | help | close |\n"
            "             taskbar-created | state | tip | balloon\n");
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

const char* StateName(DWORD_PTR id)
{
    switch (id) {
    case 0: return "none";
    case IDR_STATE_CONNECTED: return "Connected";
    case IDR_STATE_WAITING: return "Waiting";
    case IDR_STATE_SUSPENDED: return "Suspended";
    case IDR_STATE_RETRYING: return "Retrying";
    case IDR_STATE_STRANDED: return "Stranded";
    case IDR_STATE_NEGOTIATING_1:
    case IDR_STATE_NEGOTIATING_2:
    case IDR_STATE_NEGOTIATING_3: return "Negotiating";
    default: return "unknown";
    }
}

// Asks the bridge, with a time-out: a hung bridge must not hang the script.
bool Ask(UINT message, WPARAM wParam, DWORD_PTR* answer)
{
    HWND bridge = FindBridge();
    if (!bridge) {
        fprintf(stderr, "vtctl: Vantrel-Bridge is not running\n");
        return false;
    }
    if (!SendMessageTimeoutA(bridge, message, wParam, 0, SMTO_ABORTIFHUNG, ANSWER_WAIT_MS,
                             answer)) {
        fprintf(stderr, "vtctl: the bridge did not answer within %u ms\n", ANSWER_WAIT_MS);
        return false;
    }
    return true;
}

int PrintState()
{
    DWORD_PTR state = 0;
    if (!Ask(RegisterWindowMessageA(VT_TRAY_STATE_QUERY), 0, &state))
        return 1;
    printf("%lu %s\n", static_cast<unsigned long>(state), StateName(state));
    return 0;
}

// The answer text comes as WM_COPYDATA to a window of ours while the question is out.
std::string g_Answer;
bool g_AnswerCame = false;

LRESULT CALLBACK TipWindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam)
{
    if (message == WM_COPYDATA) {
        const auto* data = reinterpret_cast<const COPYDATASTRUCT*>(lParam);
        if (data && data->lpData && data->cbData > 0) {
            const char* text = static_cast<const char*>(data->lpData);
            g_Answer.assign(text, strnlen(text, data->cbData));
            g_AnswerCame = true;
        }
        return TRUE;
    }
    return DefWindowProcA(window, message, wParam, lParam);
}

// Asks one of the questions whose answer is a text, and prints it with its line breaks
// as the two characters a script can match.
int PrintText(const char* query, const char* what)
{
    WNDCLASSA wc = {};
    wc.lpfnWndProc = TipWindowProc;
    wc.hInstance = GetModuleHandleA(nullptr);
    wc.lpszClassName = "vtctl text answer";
    RegisterClassA(&wc);
    HWND window = CreateWindowExA(0, wc.lpszClassName, "", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                                  wc.hInstance, nullptr);
    if (!window) {
        fprintf(stderr, "vtctl: no window for the answer (error %lu)\n", GetLastError());
        return 1;
    }
    DWORD_PTR told = 0;
    const bool asked = Ask(RegisterWindowMessageA(query), WPARAM(window), &told);
    DestroyWindow(window);
    if (!asked)
        return 1;
    if (!told || !g_AnswerCame) {
        fprintf(stderr, "vtctl: the bridge sent no %s\n", what);
        return 1;
    }
    std::string shown;
    for (char c : g_Answer)
        shown += c == '\n' ? std::string("\\n") : std::string(1, c);
    printf("%s\n", shown.c_str());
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
    if (strcmp(verb, "state") == 0)
        return PrintState();
    if (strcmp(verb, "tip") == 0)
        return PrintText(VT_TRAY_TIP_QUERY, "tooltip");
    if (strcmp(verb, "balloon") == 0)
        return PrintText(VT_BALLOON_QUERY, "notification");
    if (strcmp(verb, "disconnect") == 0)
        return Post(WM_COMMAND, ID_BRIDGE_DISCONNECT, 0);
    if (strcmp(verb, "taskbar-created") == 0)
        return Post(RegisterWindowMessageA("TaskbarCreated"), 0, 0);
    return Usage();
}
