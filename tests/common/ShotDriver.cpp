/*
 * Drives the running program from outside: it finds windows by process id, posts them the messages
 * a user's clicks would cause, and pauses at each picture until a marker file appears. Start has
 * to come first, because the other steps build on the folder and process it stores. A step that
 * fails records its reason through Problem and returns false, and Fail later reports that reason.
 * Waits for windows and pictures have time limits, so something that never shows ends in a failure
 * and not in a hang.
 */
#include "ShotDriver.h"

#include "diag/BridgeNames.h"
#include "res/resource.h"

#include <stdio.h>
#include <string.h>

namespace vtshots {

namespace {

// How long a window may take to show or go on a loaded machine.
constexpr DWORD kWindowMs = 10000;
// How long the script may take over a picture.
constexpr DWORD kPictureMs = 60000;
// The program's end after Exit.
constexpr DWORD kExitMs = 30000;

// Carries the criteria into Match and the result back out, since EnumWindows hands its callback a
// single LPARAM. Find fills it by position, so the order of the fields matters.
struct Query {
    DWORD pid;
    const char* cls;      // null: any class but the popup menu's
    const char* caption;  // null: any
    bool topmost;         // only WS_EX_TOPMOST windows
    HWND found;
};

// FALSE stops the enumeration at the first window that meets all the criteria. When none does,
// found keeps the null Find put there.
BOOL CALLBACK Match(HWND w, LPARAM lParam)
{
    Query& q = *reinterpret_cast<Query*>(lParam);
    DWORD pid = 0;
    GetWindowThreadProcessId(w, &pid);
    if (pid != q.pid || !IsWindowVisible(w))
        return TRUE;
    // A longer title is cut to 127 characters, so a caption beyond that length would never match.
    char cls[32] = "", text[128] = "";
    GetClassNameA(w, cls, sizeof cls);
    GetWindowTextA(w, text, sizeof text);
    const bool classOk = q.cls ? strcmp(cls, q.cls) == 0 : strcmp(cls, "#32768") != 0;
    const bool captionOk = !q.caption || strcmp(text, q.caption) == 0;
    const bool topmostOk = !q.topmost || (GetWindowLongA(w, GWL_EXSTYLE) & WS_EX_TOPMOST);
    if (classOk && captionOk && topmostOk) {
        q.found = w;
        return FALSE;
    }
    return TRUE;
}

void Touch(const std::string& path)
{
    if (FILE* f = fopen(path.c_str(), "w"))
        fclose(f);
}

}  // namespace

ShotDriver::~ShotDriver()
{
    // m_Process stays zeroed until a program was started. Closing the handles does not end that
    // program; Exit does.
    if (m_Process.hProcess) {
        CloseHandle(m_Process.hThread);
        CloseHandle(m_Process.hProcess);
    }
}

bool ShotDriver::Start(int argc, char** argv)
{
    if (argc < 2)
        return Problem(std::string("usage: ") + m_Tool + " <program folder>");
    m_Dir = argv[1];
    if (m_Dir.back() != '\\')
        m_Dir += '\\';
    const std::string exe = m_Dir + "VantrelBridge.exe";
    STARTUPINFOA startup = {};
    startup.cb = sizeof startup;
    // The quotes keep a folder name with spaces in one argument. The string is not const because
    // CreateProcess takes a writable buffer.
    std::string commandLine = "\"" + exe + "\"";
    if (!CreateProcessA(exe.c_str(), &commandLine[0], nullptr, nullptr, FALSE, 0, nullptr,
                        m_Dir.c_str(), &startup, &m_Process))
        return Problem("cannot start VantrelBridge.exe");
    return true;
}

HWND ShotDriver::Find(const char* cls, const char* caption, bool topmost) const
{
    Query q = {m_Process.dwProcessId, cls, caption, topmost, nullptr};
    EnumWindows(Match, reinterpret_cast<LPARAM>(&q));
    return q.found;
}

HWND ShotDriver::Dialog(const char* caption) const { return Find("#32770", caption, false); }
HWND ShotDriver::Menu() const { return Find("#32768", nullptr, false); }
HWND ShotDriver::Splash() const { return Find(nullptr, nullptr, true); }
// Searches by title alone, without Find's checks of process and visibility, so a hidden main
// window is found too.
HWND ShotDriver::MainWindow() { return FindWindowA(nullptr, MAIN_WINDOW_NAME); }

bool ShotDriver::Shot(const char* name)
{
    const std::string req = m_Dir + name + ".req", done = m_Dir + name + ".done";
    // Nothing tells when Wine has put the last paint on the screen: give it a moment.
    Sleep(700);
    // Written only after the pause, as the script may take its picture as soon as this appears.
    // Use each name for one stop: a .done already there ends the wait at once.
    Touch(req);
    if (!vttest::WaitFor([&] { return GetFileAttributesA(done.c_str()) != INVALID_FILE_ATTRIBUTES; },
                         kPictureMs))
        return Problem(std::string("the script took no picture of ") + name);
    return true;
}

bool ShotDriver::ShootDialog(UINT command, const char* caption, const char* name, int closeId)
{
    // Posted, not sent: with a modal dialog, SendMessage would not return until the dialog closed.
    PostMessageA(MainWindow(), WM_COMMAND, command, 0);
    if (!vttest::WaitFor([&] { return Dialog(caption) != nullptr; }, kWindowMs))
        return Problem(std::string("no ") + name + " dialog");
    SetForegroundWindow(Dialog(caption));
    if (!Shot(name))
        return false;
    PostMessageA(Dialog(caption), WM_COMMAND, closeId, 0);
    // Once it is gone, a later Dialog call without a caption cannot pick up this one.
    if (!vttest::WaitFor([&] { return Dialog(caption) == nullptr; }, kWindowMs))
        return Problem(std::string("the ") + name + " dialog did not close");
    return true;
}

bool ShotDriver::ShootTrayMenu(const char* name)
{
    // The menu opens where the mouse is: over the notification area, as after a click.
    RECT desktop;
    GetWindowRect(GetDesktopWindow(), &desktop);
    // On a 1024 by 768 desktop this is the point (984, 756).
    SetCursorPos(desktop.right - 40, desktop.bottom - 12);
    // Has the form of the shell's own callback: the icon's id in wParam, the mouse message in
    // lParam.
    PostMessageA(MainWindow(), WM_TRAY_NOTIFY, IDR_TRAY, WM_RBUTTONUP);
    if (!vttest::WaitFor([&] { return Menu() != nullptr; }, kWindowMs))
        return Problem("no tray menu");
    if (!Shot(name))
        return false;
    // An open menu runs its own message loop; this ends it without choosing a command.
    PostMessageA(MainWindow(), WM_CANCELMODE, 0, 0);
    if (!vttest::WaitFor([&] { return Menu() == nullptr; }, kWindowMs))
        return Problem("the tray menu did not close");
    return true;
}

// The caller owns the sockets and closes them after a failure too, so it must pass both in as
// INVALID_SOCKET.
bool ShotDriver::ConnectViewer(SOCKET (&connections)[2])
{
    vttest::EnsureWinsock();
    // The two connections of a viewer, each with its settings byte: the set-up is done
    // and the program asks.
    for (SOCKET& s : connections) {
        sockaddr_in address = {};
        address.sin_family = AF_INET;
        address.sin_port = htons(VIEWER_PORT);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        const char settings = 0x02;
        // After an earlier visit the bridge listens again a moment later.
        const bool connected = vttest::WaitFor(
            [&] {
                // Each try gets a fresh socket, because one whose connect failed is not to be
                // relied on for another.
                s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
                if (s != INVALID_SOCKET &&
                    connect(s, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0)
                    return true;
                if (s != INVALID_SOCKET)
                    closesocket(s);
                // Keeps the caller from closing the same socket a second time after a time-out.
                s = INVALID_SOCKET;
                return false;
            },
            kWindowMs);
        if (!connected || send(s, &settings, 1, 0) != 1)
            return Problem("could not connect as a viewer");
    }
    return true;
}

HWND ShotDriver::WaitQuestion() const
{
    HWND question = nullptr;
    vttest::WaitFor(
        [&] {
            HWND dialog = Dialog();
            // Dialog may return some other dialog box, so the text control decides whether this is
            // the question.
            if (dialog && GetDlgItem(dialog, IDC_ASK_TEXT))
                question = dialog;
            return question != nullptr;
        },
        kWindowMs);
    return question;
}

bool ShotDriver::ShootQuestion(const char* name)
{
    SOCKET connections[2] = {INVALID_SOCKET, INVALID_SOCKET};
    bool ok = ConnectViewer(connections);
    HWND question = ok ? WaitQuestion() : nullptr;
    if (ok)
        ok = question ? Shot(name) : Problem("no question about the viewer");
    // Answered even when the picture failed, so the question does not stay open.
    if (question)
        PostMessageA(question, WM_COMMAND, IDCANCEL, 0);
    // Here ok implies that a question was found, so the handle is not null.
    if (ok && !vttest::WaitFor([&] { return !IsWindow(question); }, kWindowMs))
        ok = Problem("the question did not go");
    for (SOCKET s : connections)
        if (s != INVALID_SOCKET)
            closesocket(s);
    return ok;
}

bool ShotDriver::ShootVisitBar(const char* name)
{
    SOCKET connections[2] = {INVALID_SOCKET, INVALID_SOCKET};
    bool ok = ConnectViewer(connections);
    HWND question = ok ? WaitQuestion() : nullptr;
    if (ok && !question)
        ok = Problem("no question about the viewer");
    if (question)
        PostMessageA(question, WM_COMMAND, IDOK, 0);
    // The bar: the program's window with the bar's Disconnect button.
    HWND bar = nullptr;
    if (ok && !vttest::WaitFor(
                  [&] {
                      // Another topmost window may be found first, so the button decides. After a
                      // time-out bar can still hold such a window, which is why the later steps
                      // depend on ok.
                      bar = Find(nullptr, nullptr, true);
                      return bar && GetDlgItem(bar, IDC_BAR_DISCONNECT);
                  },
                  30000))
        ok = Problem("no bar naming the viewer (is the emulated handheld there?)");
    if (ok)
        ok = Shot(name);
    if (ok) {
        PostMessageA(bar, WM_COMMAND, IDC_BAR_DISCONNECT, 0);
        if (!vttest::WaitFor([&] { return !IsWindow(bar); }, kWindowMs))
            ok = Problem("the bar stayed after its Disconnect");
    }
    for (SOCKET s : connections)
        if (s != INVALID_SOCKET)
            closesocket(s);
    return ok;
}

int ShotDriver::Exit()
{
    PostMessageA(MainWindow(), WM_COMMAND, ID_APP_EXIT, 0);
    // The process handle is signalled when the program ends, so finished.txt appears only after
    // that.
    if (WaitForSingleObject(m_Process.hProcess, kExitMs) != WAIT_OBJECT_0)
        return Fail("the program did not end after Exit");
    Touch(m_Dir + "finished.txt");
    return 0;
}

bool ShotDriver::Problem(const std::string& why)
{
    m_Why = why;
    return false;
}

int ShotDriver::Fail(const std::string& what) const
{
    fprintf(stderr, "%s: %s\n", m_Tool, what.c_str());
    // If Start stopped for want of an argument, m_Dir is still empty and failed.txt goes to the
    // current directory.
    if (FILE* f = fopen((m_Dir + "failed.txt").c_str(), "w")) {
        fputs(what.c_str(), f);
        fclose(f);
    }
    return 1;
}

}  // namespace vtshots
