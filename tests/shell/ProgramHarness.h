// What the program tests run Vantrel-Bridge with: the real VantrelBridge.exe started in
// a folder of its own (a copy of the program beside the stand-in RAPI.DLL, so each test
// owns its VantrelBridge.ini and log), driven by window messages as the tray menu and
// the shell would drive it, and observed through its window, its log, the registry, its
// tray state and the viewer port.
#pragma once

#include "diag/BridgeNames.h"

#include "TestDesktop.h"
#include "WineTest.h"

#include <gtest/gtest.h>

#include <winsock2.h>
#include <windows.h>

#include <functional>
#include <string>
#include <vector>

namespace vtshell {

constexpr const char* PRODUCT_KEY_PATH = "Software\\Ostrevan\\Vantrel-Bridge";

using vttest::WaitFor;
using vttest::WinePath;

// The product key's values under HKEY_CURRENT_USER.
void DeleteProductKey();
void PutSetting(const char* name, const std::string& text);
// False when the value does not exist.
bool GetSetting(const char* name, std::string* text);

// True while some socket listens on the port (any address).
bool PortListens(u_short port);

// Top-level windows of a process, visible ones only when asked.
std::vector<HWND> WindowsOf(DWORD processId, bool visibleOnly);
std::string TextOf(HWND window);

// Processes started by this test program, and by those, that still run: "name (id)".
std::vector<std::string> ProcessesWeStarted();

// Runs vtctl with the arguments and returns what it printed (line ends as "\n"); "" when
// it could not be started, "(vtctl did not end)" when it outlived the time.
std::string RunVtctl(const std::string& arguments, DWORD* exitCode, DWORD timeoutMs);

// The base of every program test's fixture. Before the test: the desktop is up and the
// product key is gone. After it, once the fixture's programs have been ended: the test
// has left the prefix, the display and the port as it found them: no process of ours
// runs, no window of ours shows, nobody listens on the viewer port and the product key
// is gone. What is left is said, and ended, so that the next test starts clean.
class ProgramFixture : public ::testing::Test {
protected:
    ProgramFixture();
    ~ProgramFixture() override;
};

class BridgeProgram {
public:
    // A fresh folder named after the running test (and suffix, for a second program in
    // one test), holding the program and the stand-in. Run as the sandbox's standard
    // user, the folder the sandbox made instead (VT_SANDBOX_PROGRAM_DIR), whatever the
    // suffix: it holds what the test's VT_SANDBOX_INSTALL named.
    explicit BridgeProgram(const std::string& suffix = "");
    // Closes the program (any dialog first) and, if it does not end, terminates it.
    ~BridgeProgram();
    BridgeProgram(const BridgeProgram&) = delete;
    BridgeProgram& operator=(const BridgeProgram&) = delete;

    const std::string& Dir() const { return m_Dir; }  // Windows path, trailing backslash
    void WriteFile(const std::string& name, const std::string& content);
    std::string ReadFile(const std::string& name) const;
    std::string Log() const { return ReadFile("VTBridge.log"); }
    // How often text stands in the log.
    size_t LogCount(const std::string& text) const;

    // Starts the program (from exeDir, default the test's folder, which is always its
    // current directory) with the given handheld address for the stand-in; false if it
    // cannot be started. A program that has ended can be started again.
    bool Start(const std::string& handheld = "127.0.0.1:1", const std::string& exeDir = "");
    // From the next start on, the program runs with WINEDEBUG set to these channels
    // ("+eventlog", say); WineDebug returns what Wine has printed since its last start
    // (with the test program's own output between). Only in a sandbox, which keeps the
    // output in a file (VT_SANDBOX_OUTPUT): false elsewhere.
    bool CaptureWineDebug(const std::string& channels);
    std::string WineDebug() const;
    // The same, with arguments on its command line (after the program's name), as Windows
    // gives them to a program it starts again.
    bool StartWithArguments(const std::string& arguments,
                            const std::string& handheld = "127.0.0.1:1");
    // The same, with the program's first thread held before its first instruction until
    // Resume: programs resumed together start at the same moment.
    bool StartHeld(const std::string& handheld = "127.0.0.1:1");
    void Resume() const;
    // Waits for its main window; null on time-out.
    HWND WaitWindow(DWORD timeoutMs = 15000);
    HWND Window() const { return m_Window; }
    DWORD ProcessId() const { return m_Process.dwProcessId; }
    bool WaitExit(DWORD timeoutMs);
    bool Running() const;
    DWORD ExitCode() const;

    void Command(UINT id) const;  // a tray menu command, posted
    void Post(UINT message, WPARAM wParam = 0, LPARAM lParam = 0) const;
    // The tray icon's state id as the program reports it, 0 for none, -1 on no answer.
    int TrayState() const;
    bool WaitTrayState(int id, DWORD timeoutMs = 10000) const;
    // Sends a message and returns once the program has handled it; false on no answer.
    bool Send(UINT message, WPARAM wParam = 0, LPARAM lParam = 0) const;

    // The notification area's own view of the program's icon, not the program's record:
    // a modify that changes nothing succeeds only for an icon the shell holds.
    bool ShellHasIcon() const;
    // Takes the program's icon out of the notification area behind its back, as an
    // Explorer restart does; false when the shell did not hold it.
    bool DeleteIconFromShell() const;

    // A dialog of the program by its caption; null on time-out.
    HWND WaitDialog(const char* caption, DWORD timeoutMs = 10000) const;
    // Ends the program: WM_CLOSE, then a wait.
    bool Close(DWORD timeoutMs = 30000);

    // The splash window: a visible topmost window of the program; null if there is none
    // within the time.
    HWND WaitSplash(DWORD timeoutMs) const;
    // Takes the splash away (a click on it) once it shows, so that it covers no other
    // window and is no popup of the main window any more. A copy whose log says, since
    // its start, that it shows none (started again by itself or by Windows) is not
    // waited for.
    void DismissSplash() const;
    // The program's open popup menu window, or null.
    HWND PopupMenu() const;
    // Opens the tray menu and picks an item by its key, as a user would: a greyed item is
    // not carried out. Returns once the menu has closed.
    void PickFromMenu(char key) const;

private:
    HWND SplashNow() const;
    bool Launch(const std::string& handheld, const std::string& exeDir, DWORD flags,
                const std::string& arguments = "");

    std::string m_Dir;
    std::string m_LinuxDir;
    std::string m_DebugChannels;
    std::string m_DebugPath;
    size_t m_DebugStart = 0;
    // The log's lines saying that a copy shows no splash, as they stood at the last start.
    size_t m_NoSplashLinesAtStart = 0;
    PROCESS_INFORMATION m_Process = {};
    HWND m_Window = nullptr;
};

// A viewer: the UI connection, its settings byte, then the Screen connection and its byte.
class TestViewer {
public:
    TestViewer();
    ~TestViewer() { Close(); }
    bool Connect(unsigned char settings = 0x02);
    // Half a viewer: the UI connection and its byte only; the set-up then waits.
    bool ConnectUIOnly(unsigned char settings = 0x02);
    // A caller that connects and says nothing.
    bool ConnectSilent();
    // Sends on the UI connection (blocking); false once it fails.
    bool SendUI(const std::string& bytes);
    // The Screen connection, closed again before its byte.
    bool ConnectScreenAndLeave();
    // Waits until the bridge has closed the UI connection (its end or a reset comes);
    // false when it is still open after the time.
    bool WaitClosedByBridge(DWORD timeoutMs);
    void Close();

private:
    SOCKET m_UI = INVALID_SOCKET;
    SOCKET m_Screen = INVALID_SOCKET;
};

// The emulated handheld on a free port, for the visits of a viewer.
class Handheld {
public:
    // options: more of the emulated handheld's options ("--stop-reading ui", say).
    explicit Handheld(const std::string& options = "");
    ~Handheld();
    const std::string& Address() const { return m_Address; }  // "127.0.0.1:port", "" if failed
    // What it has reported so far (one line per event, e.g. "UI END received=N closebyte=yes").
    std::string Output() const;

private:
    PROCESS_INFORMATION m_Process = {};
    HANDLE m_Output = nullptr;
    std::string m_OutputPath;
    std::string m_Address;
};

}  // namespace vtshell
