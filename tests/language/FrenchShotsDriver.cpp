// Drives the French build of Vantrel-Bridge through its French windows for
// scripts/screenshots --fr (not a test): the splash once it draws from the library, the
// Configure dialog, the About box and the tray menu, saved as fr-*.png. Same hand-over
// as the English driver: at each stop it writes <dir>\<name>.req and goes on once the
// script has written <dir>\<name>.done. Dialogs are found by class, not caption: only
// one is open at a time.
//   language_shots <program folder, with FrenchCanada.dll>
#include "res/resource.h"

#include <windows.h>

#include <stdio.h>
#include <string.h>

#include <string>

namespace {

std::string g_Dir;
DWORD g_Pid = 0;
HWND g_Found = nullptr;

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

// A visible window of the program: a dialog ("#32770"), the popup menu ("#32768"), or
// (null class) the topmost splash.
BOOL CALLBACK FindWindowOfClass(HWND w, LPARAM lParam)
{
    const char* wanted = reinterpret_cast<const char*>(lParam);
    DWORD pid = 0;
    GetWindowThreadProcessId(w, &pid);
    char cls[32] = "";
    GetClassNameA(w, cls, sizeof cls);
    const bool match = wanted ? strcmp(cls, wanted) == 0
                              : (GetWindowLongA(w, GWL_EXSTYLE) & WS_EX_TOPMOST) &&
                                    strcmp(cls, "#32768") != 0;
    if (pid == g_Pid && IsWindowVisible(w) && match) {
        g_Found = w;
        return FALSE;
    }
    return TRUE;
}

HWND Find(const char* cls)
{
    g_Found = nullptr;
    EnumWindows(FindWindowOfClass, reinterpret_cast<LPARAM>(cls));
    return g_Found;
}

HWND Dialog() { return Find("#32770"); }
HWND Menu() { return Find("#32768"); }
HWND Splash() { return Find(nullptr); }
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
    fprintf(stderr, "language_shots: %s\n", what);
    if (FILE* f = fopen((g_Dir + "failed.txt").c_str(), "w")) {
        fputs(what, f);
        fclose(f);
    }
    return 1;
}

// Opens a dialog by its command, photographs it and closes it with closeId.
bool ShootDialog(UINT command, const char* name, int closeId)
{
    PostMessageA(MainWindow(), WM_COMMAND, command, 0);
    if (!WaitFor([] { return Dialog() != nullptr; }, 10000))
        return false;
    SetForegroundWindow(Dialog());
    Shot(name);
    PostMessageA(Dialog(), WM_COMMAND, closeId, 0);
    return WaitFor([] { return Dialog() == nullptr; }, 10000);
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 2)
        return Fail("usage: language_shots <program folder>");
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

    // The splash draws its texts whenever it paints: once the library is in, in French.
    if (!WaitFor([] { return MainWindow() != nullptr && Splash() != nullptr; }, 15000))
        return Fail("no main window or no splash");
    Sleep(300);
    RedrawWindow(Splash(), nullptr, nullptr, RDW_INVALIDATE | RDW_ERASE | RDW_UPDATENOW);
    Shot("fr-splash");
    // Then it goes: it would cover the dialogs.
    PostMessageA(Splash(), WM_LBUTTONDOWN, MK_LBUTTON, 0);
    if (!WaitFor([] { return Splash() == nullptr; }, 15000))
        return Fail("the splash stayed");
    if (Dialog())
        return Fail("a message box instead of the program (FrenchCanada.dll missing?)");

    if (!ShootDialog(ID_BRIDGE_CONFIGURE, "fr-configure", IDCANCEL))
        return Fail("no Configure dialog");
    if (!ShootDialog(ID_APP_ABOUT, "fr-about", IDOK))
        return Fail("no About box");

    // The menu opens where the mouse is: over the notification area, as after a click.
    RECT desktop;
    GetWindowRect(GetDesktopWindow(), &desktop);
    SetCursorPos(desktop.right - 40, desktop.bottom - 12);
    PostMessageA(MainWindow(), WM_TRAY_NOTIFY, IDR_TRAY, WM_RBUTTONUP);
    if (!WaitFor([] { return Menu() != nullptr; }, 10000))
        return Fail("no tray menu");
    Shot("fr-tray-menu");
    PostMessageA(MainWindow(), WM_CANCELMODE, 0, 0);
    WaitFor([] { return Menu() == nullptr; }, 5000);

    PostMessageA(MainWindow(), WM_COMMAND, ID_APP_EXIT, 0);
    if (WaitForSingleObject(process.hProcess, 30000) != WAIT_OBJECT_0)
        return Fail("the program did not end after Exit");
    if (FILE* f = fopen((g_Dir + "finished.txt").c_str(), "w"))
        fclose(f);
    return 0;
}
