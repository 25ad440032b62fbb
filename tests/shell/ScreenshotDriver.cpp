// Drives Vantrel-Bridge through each window worth a screenshot, for scripts/screenshots.
// Runs on the same Wine desktop as the program (started through explorer /desktop) and
// hands over to the script at each stop: it writes <dir>\<name>.req, and goes on once
// the script has written <dir>\<name>.done after taking the picture.
//   shell_shots <program folder>
#include "res/resource.h"

#include <windows.h>

#include <commctrl.h>

#include <stdio.h>
#include <string.h>

#include <string>

namespace {

std::string g_Dir;
DWORD g_Pid = 0;

bool WaitFor(bool (*condition)(), DWORD timeoutMs)
{
    const DWORD start = GetTickCount();
    while (!condition()) {
        if (GetTickCount() - start > timeoutMs)
            return false;
        Sleep(50);
    }
    return true;
}

HWND g_Found = nullptr;
const char* g_Caption = nullptr;

BOOL CALLBACK FindDialog(HWND w, LPARAM)
{
    DWORD pid = 0;
    GetWindowThreadProcessId(w, &pid);
    char cls[32] = "", text[128] = "";
    GetClassNameA(w, cls, sizeof cls);
    GetWindowTextA(w, text, sizeof text);
    if (pid == g_Pid && IsWindowVisible(w) && strcmp(cls, "#32770") == 0 && strcmp(text, g_Caption) == 0) {
        g_Found = w;
        return FALSE;
    }
    return TRUE;
}

BOOL CALLBACK FindTopmost(HWND w, LPARAM lParam)
{
    DWORD pid = 0;
    GetWindowThreadProcessId(w, &pid);
    char cls[32] = "";
    GetClassNameA(w, cls, sizeof cls);
    if (pid == g_Pid && IsWindowVisible(w) && (GetWindowLongA(w, GWL_EXSTYLE) & WS_EX_TOPMOST) &&
        (strcmp(cls, "#32768") == 0) == (lParam != 0)) {
        g_Found = w;
        return FALSE;
    }
    return TRUE;
}

HWND Dialog(const char* caption)
{
    g_Caption = caption;
    g_Found = nullptr;
    EnumWindows(FindDialog, 0);
    return g_Found;
}

// The splash (menu false) or the open popup menu (menu true).
HWND Topmost(bool menu)
{
    g_Found = nullptr;
    EnumWindows(FindTopmost, menu ? 1 : 0);
    return g_Found;
}

HWND MainWindow() { return FindWindowA(nullptr, "VTBRIDGE WINDOW NAME:MAIN"); }

void Shot(const char* name)
{
    const std::string req = g_Dir + name + ".req", done = g_Dir + name + ".done";
    Sleep(700);  // let it paint
    if (FILE* f = fopen(req.c_str(), "w"))
        fclose(f);
    for (int i = 0; i < 600 && GetFileAttributesA(done.c_str()) == INVALID_FILE_ATTRIBUTES; ++i)
        Sleep(100);
}

int Fail(const char* what)
{
    fprintf(stderr, "shell_shots: %s\n", what);
    if (FILE* f = fopen((g_Dir + "failed.txt").c_str(), "w")) {
        fputs(what, f);
        fclose(f);
    }
    return 1;
}

BOOL CALLBACK AddTreeItems(HWND child, LPARAM total)
{
    char cls[32] = "";
    GetClassNameA(child, cls, sizeof cls);
    if (strcmp(cls, "SysTreeView32") == 0)
        *reinterpret_cast<LRESULT*>(total) += SendMessageA(child, TVM_GETCOUNT, 0, 0);
    return TRUE;
}

// Entries in the help viewer's contents pane.
LRESULT HelpContentsEntries()
{
    LRESULT total = 0;
    if (HWND help = FindWindowA(nullptr, "Vantrel-Bridge Help"))
        EnumChildWindows(help, AddTreeItems, reinterpret_cast<LPARAM>(&total));
    return total;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 2)
        return Fail("usage: shell_shots <program folder>");
    g_Dir = argv[1];
    if (g_Dir.back() != '\\')
        g_Dir += '\\';

    std::string exe = g_Dir + "VantrelBridge.exe";
    STARTUPINFOA startup = {};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process = {};
    std::string commandLine = "\"" + exe + "\"";
    if (!CreateProcessA(exe.c_str(), &commandLine[0], nullptr, nullptr, FALSE, 0, nullptr,
                        g_Dir.c_str(), &startup, &process))
        return Fail("cannot start VantrelBridge.exe");
    g_Pid = process.dwProcessId;

    if (!WaitFor([] { return Topmost(false) != nullptr; }, 15000))
        return Fail("no splash");
    Shot("splash");
    if (HWND splash = Topmost(false))
        PostMessageA(splash, WM_LBUTTONDOWN, MK_LBUTTON, 0);
    if (!WaitFor([] { return MainWindow() != nullptr && Topmost(false) == nullptr; }, 15000))
        return Fail("no main window, or the splash stayed");
    HWND frame = MainWindow();

    PostMessageA(frame, WM_COMMAND, ID_BRIDGE_CONFIGURE, 0);
    if (!WaitFor([] { return Dialog("Configure") != nullptr; }, 10000))
        return Fail("no Configure dialog");
    SetForegroundWindow(Dialog("Configure"));
    Shot("configure");
    PostMessageA(Dialog("Configure"), WM_COMMAND, IDCANCEL, 0);
    WaitFor([] { return Dialog("Configure") == nullptr; }, 10000);

    PostMessageA(frame, WM_COMMAND, ID_APP_ABOUT, 0);
    if (!WaitFor([] { return Dialog("About Vantrel-Bridge") != nullptr; }, 10000))
        return Fail("no About box");
    SetForegroundWindow(Dialog("About Vantrel-Bridge"));
    Shot("about");
    PostMessageA(Dialog("About Vantrel-Bridge"), WM_COMMAND, IDOK, 0);
    WaitFor([] { return Dialog("About Vantrel-Bridge") == nullptr; }, 10000);

    // The menu opens where the mouse is: over the notification area, as after a click.
    RECT desktop;
    GetWindowRect(GetDesktopWindow(), &desktop);
    SetCursorPos(desktop.right - 40, desktop.bottom - 12);
    PostMessageA(frame, WM_TRAY_NOTIFY, IDR_TRAY, WM_RBUTTONUP);
    if (!WaitFor([] { return Topmost(true) != nullptr; }, 10000))
        return Fail("no tray menu");
    Shot("tray-menu");
    PostMessageA(frame, WM_CANCELMODE, 0, 0);
    WaitFor([] { return Topmost(true) == nullptr; }, 5000);

    // Help opens the guide's table of contents in the HTML Help viewer.
    PostMessageA(frame, WM_COMMAND, ID_HELP, 0);
    if (!WaitFor([] { return FindWindowA(nullptr, "Vantrel-Bridge Help") != nullptr; }, 30000))
        return Fail("no help viewer");
    // Let the contents pane fill in and the viewer paint before the picture is taken.
    WaitFor([] { return HelpContentsEntries() >= 5; }, 15000);
    Sleep(2000);
    Shot("help");
    PostMessageA(FindWindowA(nullptr, "Vantrel-Bridge Help"), WM_CLOSE, 0, 0);
    WaitFor([] { return FindWindowA(nullptr, "Vantrel-Bridge Help") == nullptr; }, 10000);

    PostMessageA(frame, WM_COMMAND, ID_APP_EXIT, 0);
    if (WaitForSingleObject(process.hProcess, 30000) != WAIT_OBJECT_0)
        return Fail("the program did not end after Exit");
    if (FILE* f = fopen((g_Dir + "finished.txt").c_str(), "w"))
        fclose(f);
    return 0;
}
