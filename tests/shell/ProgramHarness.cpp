/*
 * Runs the real bridge executable as a child process and works on it from outside, through window
 * messages, sockets, the registry and files. A BridgeProgram is started first and then has to find
 * its main window with WaitWindow, because posts, sends and tray queries go to the handle found
 * there. Launch is the one path to a new process; it also records where the log and the debug
 * output stood, so later reads can tell this start's lines from older ones. Waits poll a condition
 * or block with a time limit, so a hung program fails a test instead of stalling the run. The
 * fixture brackets each test, clearing the product key on both sides and reporting and ending
 * leftovers.
 */
#include "ProgramHarness.h"

#include "diag/BridgeNames.h"
#include "res/resource.h"

#include <gtest/gtest.h>

#include <iphlpapi.h>
#include <tlhelp32.h>
#include <shellapi.h>
#include <ws2tcpip.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <vector>

namespace vtshell {

namespace {

using vttest::EnsureWinsock;

// The folder must come with its trailing backslash, since the search pattern and the child paths
// are made by plain concatenation. Contents go first, because RemoveDirectoryA removes only an
// empty folder. A folder that does not exist is no error: the search finds nothing and the removal
// fails unnoticed.
void DeleteTree(const std::string& dir)
{
    WIN32_FIND_DATAA found;
    HANDLE search = FindFirstFileA((dir + "*").c_str(), &found);
    if (search != INVALID_HANDLE_VALUE) {
        do {
            const std::string name = found.cFileName;
            // Without this skip the recursion would enter the same folder again or climb into the
            // parent and delete there.
            if (name == "." || name == "..")
                continue;
            const std::string path = dir + name;
            if (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)
                DeleteTree(path + "\\");
            else
                DeleteFileA(path.c_str());
        } while (FindNextFileA(search, &found));
        FindClose(search);
    }
    RemoveDirectoryA(dir.c_str());
}

// The running test's name as a folder name.
std::string TestFolderName()
{
    const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string name = info ? std::string(info->test_suite_name()) + "." + info->name() : "shell";
    // Parameterised tests have slashes in their names: "Runs/Tray.Opens/0" becomes
    // "Runs_Tray.Opens_0", one folder instead of a nested path that a single CreateDirectoryA
    // could not make.
    for (char& c : name)
        if (c == '/' || c == '\\' || c == ':')
            c = '_';
    return name;
}

UINT TrayStateMessage()
{
    // Windows gives the same number to every process that registers the same string, so no fixed
    // message id has to be shared. The static asks for it once.
    static const UINT message = RegisterWindowMessageA(VT_TRAY_STATE_QUERY);
    return message;
}

}  // namespace

void DeleteProductKey()
{
    RegDeleteTreeA(HKEY_CURRENT_USER, PRODUCT_KEY_PATH);
    // Removes the key itself should the call before have left it empty. Where the key does not
    // exist both calls fail, and that is ignored.
    RegDeleteKeyA(HKEY_CURRENT_USER, PRODUCT_KEY_PATH);
}

void PutSetting(const char* name, const std::string& text)
{
    HKEY key;
    // A failed ASSERT returns from this function only; the calling test goes on unless it checks
    // for the failure.
    ASSERT_EQ(RegCreateKeyExA(HKEY_CURRENT_USER, PRODUCT_KEY_PATH, 0, nullptr, 0, KEY_ALL_ACCESS,
                              nullptr, &key, nullptr),
              ERROR_SUCCESS);
    // The size counts the terminating NUL, as REG_SZ data should.
    RegSetValueExA(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                   static_cast<DWORD>(text.size() + 1));
    RegCloseKey(key);
}

// The caller's text is written only on success. A value of more than 511 bytes does not fit the
// buffer and gives false as well.
bool GetSetting(const char* name, std::string* text)
{
    HKEY key;
    if (RegOpenKeyExA(HKEY_CURRENT_USER, PRODUCT_KEY_PATH, 0, KEY_READ, &key) != ERROR_SUCCESS)
        return false;
    char data[512] = "";
    // One byte is held back for the NUL written below, because registry strings may be stored
    // without one. "abc" stored with its NUL gives size 4, so data[4] is set and the text still
    // ends at data[3].
    DWORD size = sizeof data - 1;
    const LONG result =
        RegQueryValueExA(key, name, nullptr, nullptr, reinterpret_cast<BYTE*>(data), &size);
    RegCloseKey(key);
    if (result != ERROR_SUCCESS)
        return false;
    data[size] = '\0';
    *text = data;
    return true;
}

bool PortListens(u_short port)
{
    // The first call only asks for the size. The table can grow before the second call, so 4096
    // spare bytes leave room for about 200 more rows of 20 bytes. If the table still cannot be
    // read, the answer is false.
    ULONG size = 0;
    GetTcpTable(nullptr, &size, FALSE);
    std::vector<char> buffer(size + 4096);
    size = static_cast<ULONG>(buffer.size());
    auto* table = reinterpret_cast<MIB_TCPTABLE*>(buffer.data());
    if (GetTcpTable(table, &size, FALSE) != NO_ERROR)
        return false;
    for (DWORD i = 0; i < table->dwNumEntries; ++i) {
        const MIB_TCPROW& row = table->table[i];
        // The port stands in network byte order in the low 16 bits, so it is cut to u_short before
        // ntohs. Port 5000 (0x1388) appears in the row as 0x8813.
        if (row.dwState == MIB_TCP_STATE_LISTEN && ntohs(u_short(row.dwLocalPort)) == port)
            return true;
    }
    return false;
}

namespace {

// Carries the filter into the EnumWindows callback and the handles back out, since a plain
// callback gets nothing but one LPARAM.
struct EnumRequest {
    DWORD processId;
    bool visibleOnly;
    std::vector<HWND> found;
};

BOOL CALLBACK CollectWindow(HWND window, LPARAM param)
{
    auto* request = reinterpret_cast<EnumRequest*>(param);
    DWORD owner = 0;
    GetWindowThreadProcessId(window, &owner);
    if (owner == request->processId && (!request->visibleOnly || IsWindowVisible(window)))
        request->found.push_back(window);
    // FALSE would end the enumeration at this window.
    return TRUE;
}

}  // namespace

std::vector<HWND> WindowsOf(DWORD processId, bool visibleOnly)
{
    EnumRequest request{processId, visibleOnly, {}};
    EnumWindows(CollectWindow, reinterpret_cast<LPARAM>(&request));
    return request.found;
}

std::string TextOf(HWND window)
{
    char text[1024] = "";
    DWORD_PTR length = 0;
    // The window may belong to a process that hangs, so the wait is bounded. Without an answer
    // length stays 0 and the text is empty.
    SendMessageTimeoutA(window, WM_GETTEXT, sizeof text, reinterpret_cast<LPARAM>(text),
                        SMTO_ABORTIFHUNG, 5000, &length);
    // The answer is the number of characters copied without the NUL, at most 1023 here. A larger
    // number is not believed, so the string never reads past the buffer.
    return std::string(text, length < sizeof text ? length : 0);
}

std::vector<std::string> ProcessesWeStarted()
{
    std::vector<std::string> found;
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (snapshot == INVALID_HANDLE_VALUE)
        return found;
    std::vector<PROCESSENTRY32> all;
    PROCESSENTRY32 entry = {};
    // Process32First fails unless the record's size is set beforehand.
    entry.dwSize = sizeof entry;
    for (BOOL more = Process32First(snapshot, &entry); more; more = Process32Next(snapshot, &entry))
        all.push_back(entry);
    CloseHandle(snapshot);
    // Ours: our children, their children, and so on; not the desktop, which we may have
    // started on purpose and which ends by itself after the last program on it.
    std::vector<DWORD> ours = {GetCurrentProcessId()};
    // The list grows while it is walked, so the loop goes by index: push_back may move the
    // elements. If we are 100, 100 started 200 and 200 started 300, the first round adds 200 and
    // the second adds 300.
    for (size_t i = 0; i < ours.size(); ++i) {
        for (const PROCESSENTRY32& p : all) {
            // Each id enters the list once, which also ends the walk if reused ids make the parent
            // links circular. A skipped explorer.exe is not added, so its children are not
            // followed through it.
            if (p.th32ParentProcessID == ours[i] && p.th32ProcessID != ours[i] &&
                lstrcmpiA(p.szExeFile, "explorer.exe") != 0 &&
                std::find(ours.begin(), ours.end(), p.th32ProcessID) == ours.end()) {
                ours.push_back(p.th32ProcessID);
                found.push_back(std::string(p.szExeFile) + " (" + std::to_string(p.th32ProcessID) + ")");
            }
        }
    }
    return found;
}

ProgramFixture::ProgramFixture()
{
    // EXPECT and not ASSERT, here and in the destructor: gtest's fatal assertions return from the
    // function, which does not compile in a constructor or destructor.
    EXPECT_TRUE(vttest::EnsureDesktop()) << "the desktop's notification area did not come up";
    DeleteProductKey();
}

// A derived fixture's members are destroyed before this base destructor runs, so programs held as
// members have already been closed by their own destructors.
ProgramFixture::~ProgramFixture()
{
    // Programs on their way out get a moment to finish.
    std::vector<std::string> left;
    WaitFor([&] { return (left = ProcessesWeStarted()).empty(); }, 10000);
    std::string names;
    for (const std::string& name : left)
        names += " " + name;
    EXPECT_TRUE(left.empty()) << "the test left processes running:" << names;
    for (const std::string& name : left) {
        // Takes the id back out of "name (id)". The last parenthesis is searched for because a
        // file name may contain one itself; strtoul stops at the closing one.
        const DWORD id = DWORD(strtoul(name.substr(name.rfind('(') + 1).c_str(), nullptr, 10));
        if (HANDLE process = OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, id)) {
            TerminateProcess(process, 99);
            WaitForSingleObject(process, 5000);
            CloseHandle(process);
        }
    }
    std::string windows;
    for (HWND w : WindowsOf(GetCurrentProcessId(), true)) {
        windows += " \"" + TextOf(w) + "\"";
        DestroyWindow(w);
    }
    EXPECT_TRUE(windows.empty()) << "the test left windows of its own showing:" << windows;
    // Asked after the processes are gone, since a process's sockets close with it; the wait covers
    // the time that takes.
    EXPECT_TRUE(WaitFor([] { return !PortListens(VIEWER_PORT); }, 10000))
        << "the viewer port still listens after the test";
    // Comes last, when no program of the test is left to write the key again.
    DeleteProductKey();
}

BridgeProgram::BridgeProgram(const std::string& suffix)
{
    // As a standard user the sandbox has made the program's folder, as the package makes
    // it in Program Files: not ours to add files to.
    if (const char* installed = getenv("VT_SANDBOX_PROGRAM_DIR")) {
        m_LinuxDir = std::string(installed) + "/";
        m_Dir = WinePath(m_LinuxDir);
        return;
    }
    m_LinuxDir = std::string(VT_TESTS_DIR) + "/shell-runs/" + TestFolderName() + suffix + "/";
    m_Dir = WinePath(m_LinuxDir);
    // CreateDirectoryA makes one level only, so the parent comes first. If it exists already the
    // call fails and that does no harm.
    CreateDirectoryA(WinePath(std::string(VT_TESTS_DIR) + "/shell-runs").c_str(), nullptr);
    // An earlier run of the same test leaves its folder behind; its old log would otherwise be
    // counted with the new one.
    DeleteTree(m_Dir);
    CreateDirectoryA(m_Dir.c_str(), nullptr);
    CopyFileA(WinePath(std::string(VT_BIN_DIR) + "/VantrelBridge.exe").c_str(),
              (m_Dir + "VantrelBridge.exe").c_str(), FALSE);
    CopyFileA(WinePath(std::string(VT_STANDIN_DIR) + "/RAPI.DLL").c_str(),
              (m_Dir + "RAPI.DLL").c_str(), FALSE);
}

BridgeProgram::~BridgeProgram()
{
    if (m_Process.hProcess) {
        if (Running()) {
            // A dialog left open would hold the program in its modal loop: cancel it.
            for (HWND w : WindowsOf(m_Process.dwProcessId, true)) {
                char cls[32] = "";
                GetClassNameA(w, cls, sizeof cls);
                if (strcmp(cls, "#32770") == 0)
                    PostMessageA(w, WM_COMMAND, IDCANCEL, 0);
            }
            if (!Close(30000))
                TerminateProcess(m_Process.hProcess, 99);
        }
        // TerminateProcess only starts the end of a process. Waiting for it lets a later start or
        // the fixture's check find the process really gone.
        WaitForSingleObject(m_Process.hProcess, 10000);
        CloseHandle(m_Process.hProcess);
        CloseHandle(m_Process.hThread);
    }
}

void BridgeProgram::WriteFile(const std::string& name, const std::string& content)
{
    // Binary mode keeps the content byte for byte; text mode would turn "\n" into "\r\n".
    FILE* file = fopen((m_Dir + name).c_str(), "wb");
    ASSERT_NE(file, nullptr) << m_Dir + name;
    fwrite(content.data(), 1, content.size(), file);
    fclose(file);
}

namespace {

// Read while the program may be writing it.
std::string ReadWholeFile(const std::string& path)
{
    std::string content;
    // Without write sharing the open fails while another process has the file open for writing;
    // without delete sharing this read could stop that process from renaming or deleting it.
    HANDLE file = CreateFileA(path.c_str(), GENERIC_READ,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING, 0, nullptr);
    // A missing file reads like an empty one, so LogCount gives 0 before the program has made its
    // log.
    if (file == INVALID_HANDLE_VALUE)
        return content;
    char buffer[4096];
    DWORD got = 0;
    while (::ReadFile(file, buffer, sizeof buffer, &got, nullptr) && got > 0)
        content.append(buffer, got);
    CloseHandle(file);
    return content;
}

}  // namespace

// What the log of a copy that shows no splash says, both when it started itself again
// and when Windows did after an update.
const char NO_SPLASH[] = ", no splash";

std::string BridgeProgram::ReadFile(const std::string& name) const
{
    return ReadWholeFile(m_Dir + name);
}

bool BridgeProgram::Start(const std::string& handheld, const std::string& exeDir)
{
    return Launch(handheld, exeDir, 0);
}

bool BridgeProgram::StartWithArguments(const std::string& arguments, const std::string& handheld)
{
    return Launch(handheld, "", 0, arguments);
}

bool BridgeProgram::StartHeld(const std::string& handheld)
{
    return Launch(handheld, "", CREATE_SUSPENDED);
}

void BridgeProgram::Resume() const
{
    if (m_Process.hThread)
        ResumeThread(m_Process.hThread);
}

// Every start comes through here. It lets go of the previous run, sets the environment the child
// is to inherit, creates the process and puts the environment back.
bool BridgeProgram::Launch(const std::string& handheld, const std::string& exeDir, DWORD flags,
                           const std::string& arguments)
{
    // A previous run gets ten seconds to finish before its handles are closed; after that this
    // object can no longer watch or end it.
    if (m_Process.hProcess) {
        WaitForSingleObject(m_Process.hProcess, 10000);
        CloseHandle(m_Process.hProcess);
        CloseHandle(m_Process.hThread);
        m_Process = {};
    }
    // The old handle must not outlive its process: messages would go to a dead window, and
    // WaitWindow would return it on a time-out.
    m_Window = nullptr;
    const std::string dir = exeDir.empty() ? m_Dir : exeDir;
    const std::string exe = dir + "VantrelBridge.exe";
    // A child gets its copy of the environment when it is created, so the variable can be removed
    // right after CreateProcessA, even for a start held suspended.
    SetEnvironmentVariableA("VT_HANDHELD", handheld.c_str());
    STARTUPINFOA startup = {};
    startup.cb = sizeof startup;
    char ownDebug[256] = "";
    if (!m_DebugChannels.empty()) {
        GetEnvironmentVariableA("WINEDEBUG", ownDebug, sizeof ownDebug);
        SetEnvironmentVariableA("WINEDEBUG", m_DebugChannels.c_str());
        // Taken before the program exists, so WineDebug can cut off what the file held earlier.
        m_DebugStart = ReadWholeFile(m_DebugPath).size();
    }
    // Also taken before the start, so that a line the new copy writes at once counts as new.
    m_NoSplashLinesAtStart = LogCount(NO_SPLASH);
    std::string commandLine = "\"" + exe + "\"";
    if (!arguments.empty())
        commandLine += " " + arguments;
    // CreateProcess takes the command line as a writable buffer, hence &commandLine[0] and not
    // c_str().
    const BOOL ok = CreateProcessA(exe.c_str(), &commandLine[0], nullptr, nullptr, FALSE, flags,
                                   nullptr, m_Dir.c_str(), &startup, &m_Process);
    SetEnvironmentVariableA("VT_HANDHELD", nullptr);
    if (!m_DebugChannels.empty())
        SetEnvironmentVariableA("WINEDEBUG", ownDebug[0] ? ownDebug : nullptr);
    // With the record zeroed, Running gives false and WaitExit true, as for a program never
    // started.
    if (!ok)
        m_Process = {};
    return ok != FALSE;
}

bool BridgeProgram::CaptureWineDebug(const std::string& channels)
{
    // Wine gives a program the Unix standard error of the one that started it, whatever
    // its start-up record says: the bridge's lines go where the test program's own
    // output goes, the sandbox's file.
    const char* output = getenv("VT_SANDBOX_OUTPUT");
    if (!output)
        return false;
    m_DebugChannels = channels;
    m_DebugPath = WinePath(output);
    return true;
}

// Before the first start with channels set the offset is 0, and the whole file comes back.
std::string BridgeProgram::WineDebug() const
{
    return m_DebugPath.empty() ? std::string() : ReadWholeFile(m_DebugPath).substr(m_DebugStart);
}

HWND BridgeProgram::WaitWindow(DWORD timeoutMs)
{
    WaitFor(
        [this] {
            // The title is searched on the whole desktop, so another running bridge may be found
            // instead. The process id rejects it and the search is repeated.
            HWND w = FindWindowA(nullptr, MAIN_WINDOW_NAME);
            DWORD owner = 0;
            if (w)
                GetWindowThreadProcessId(w, &owner);
            if (w && owner == m_Process.dwProcessId) {
                m_Window = w;
                return true;
            }
            // Ends the wait early when the program has exited; m_Window then stays null, and that
            // is what the caller sees.
            return !Running();
        },
        timeoutMs);
    return m_Window;
}

bool BridgeProgram::WaitExit(DWORD timeoutMs)
{
    // A program that was never started counts as ended.
    return !m_Process.hProcess || WaitForSingleObject(m_Process.hProcess, timeoutMs) == WAIT_OBJECT_0;
}

bool BridgeProgram::Running() const
{
    // A wait of zero time only looks. The exit code would be ambiguous, as a program may itself
    // end with 259, the value of STILL_ACTIVE.
    return m_Process.hProcess && WaitForSingleObject(m_Process.hProcess, 0) == WAIT_TIMEOUT;
}

DWORD BridgeProgram::ExitCode() const
{
    DWORD code = STILL_ACTIVE;
    if (m_Process.hProcess)
        GetExitCodeProcess(m_Process.hProcess, &code);
    return code;
}

void BridgeProgram::Command(UINT id) const { Post(WM_COMMAND, id, 0); }

void BridgeProgram::Post(UINT message, WPARAM wParam, LPARAM lParam) const
{
    // Needs a window found by WaitWindow: with a null handle PostMessageA posts to the calling
    // thread's own queue, not to the program.
    PostMessageA(m_Window, message, wParam, lParam);
}

int BridgeProgram::TrayState() const
{
    DWORD_PTR state = 0;
    if (!m_Window || !SendMessageTimeoutA(m_Window, TrayStateMessage(), 0, 0, SMTO_ABORTIFHUNG,
                                          2000, &state))
        return -1;
    return static_cast<int>(state);
}

bool BridgeProgram::WaitTrayState(int id, DWORD timeoutMs) const
{
    return WaitFor([&] { return TrayState() == id; }, timeoutMs);
}

bool BridgeProgram::Send(UINT message, WPARAM wParam, LPARAM lParam) const
{
    DWORD_PTR result = 0;
    // Only whether an answer came counts. The program's own result is dropped, so a handler that
    // returns 0 still gives true.
    return m_Window && SendMessageTimeoutA(m_Window, message, wParam, lParam, SMTO_ABORTIFHUNG,
                                           10000, &result) != 0;
}

namespace {

// The program's icon as the shell knows it: its window and the tray icon's id.
NOTIFYICONDATAA ShellRecord(HWND window)
{
    NOTIFYICONDATAA record = {};
    record.cbSize = NOTIFYICONDATAA_V1_SIZE;
    record.hWnd = window;
    record.uID = IDR_TRAY;
    // No flag set means no field is offered as a change, which lets NIM_MODIFY serve as a mere
    // question.
    record.uFlags = 0;
    return record;
}

}  // namespace

bool BridgeProgram::ShellHasIcon() const
{
    NOTIFYICONDATAA record = ShellRecord(m_Window);
    return m_Window && Shell_NotifyIconA(NIM_MODIFY, &record);
}

bool BridgeProgram::DeleteIconFromShell() const
{
    NOTIFYICONDATAA record = ShellRecord(m_Window);
    return m_Window && Shell_NotifyIconA(NIM_DELETE, &record);
}

HWND BridgeProgram::WaitDialog(const char* caption, DWORD timeoutMs) const
{
    HWND dialog = nullptr;
    WaitFor(
        [&] {
            for (HWND w : WindowsOf(m_Process.dwProcessId, true)) {
                char cls[32] = "";
                GetClassNameA(w, cls, sizeof cls);
                // "#32770" is the system's dialog class. It is checked first so that TextOf, which
                // can wait five seconds on a hung window, is asked of dialogs only.
                if (strcmp(cls, "#32770") == 0 && TextOf(w) == caption) {
                    dialog = w;
                    return true;
                }
            }
            return false;
        },
        timeoutMs);
    return dialog;
}

bool BridgeProgram::Close(DWORD timeoutMs)
{
    // A test may close the program before waiting for its window, and WM_CLOSE needs one to go to.
    if (!m_Window && Running())
        WaitWindow(10000);
    if (m_Window)
        PostMessageA(m_Window, WM_CLOSE, 0, 0);
    return WaitExit(timeoutMs);
}

HWND BridgeProgram::SplashNow() const
{
    for (HWND w : WindowsOf(m_Process.dwProcessId, true)) {
        char cls[32] = "";
        GetClassNameA(w, cls, sizeof cls);
        // An open popup menu ("#32768") is topmost too and would otherwise be taken for the
        // splash.
        if ((GetWindowLongA(w, GWL_EXSTYLE) & WS_EX_TOPMOST) && strcmp(cls, "#32768") != 0)
            return w;
    }
    return nullptr;
}

HWND BridgeProgram::WaitSplash(DWORD timeoutMs) const
{
    HWND splash = nullptr;
    WaitFor([&] { return (splash = SplashNow()) != nullptr; }, timeoutMs);
    return splash;
}

void BridgeProgram::DismissSplash() const
{
    // The splash thread may show it only after the main window and its first state are
    // there: wait for it, or it comes over what the test opens next. A copy started
    // again says in its log that it shows none as it starts; ten seconds of waiting for a
    // splash that never comes were most of what such a start cost a test.
    HWND splash = nullptr;
    // The log may hold such lines from earlier starts, so the number is compared with the one
    // Launch took: with two at the start, only a third ends the wait. The splash then stays null
    // and nothing is clicked.
    WaitFor([&] { return (splash = SplashNow()) != nullptr ||
                         LogCount(NO_SPLASH) > m_NoSplashLinesAtStart; }, 10000);
    if (splash) {
        PostMessageA(splash, WM_LBUTTONDOWN, MK_LBUTTON, 0);
        // Until the window is gone, not just hidden (without a window manager Wine frees
        // it two seconds later): while it exists it is still a popup of the main window,
        // and a close during a command's dialog sends its Cancel to the last active popup.
        WaitFor([&] { return !IsWindow(splash); }, 10000);
    }
}

HWND BridgeProgram::PopupMenu() const
{
    for (HWND w : WindowsOf(m_Process.dwProcessId, true)) {
        char cls[32] = "";
        GetClassNameA(w, cls, sizeof cls);
        if (strcmp(cls, "#32768") == 0)
            return w;
    }
    return nullptr;
}

size_t BridgeProgram::LogCount(const std::string& text) const
{
    const std::string log = Log();
    size_t n = 0;
    // Going on one character after each hit counts overlapping ones too: "aa" stands twice in
    // "aaa", at 0 and at 1.
    for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1))
        ++n;
    return n;
}

void BridgeProgram::PickFromMenu(char key) const
{
    // The message has the form the shell uses for a tray icon: the icon's id in wParam, the mouse
    // message in lParam.
    Post(WM_TRAY_NOTIFY, IDR_TRAY, WM_RBUTTONUP);
    HWND menu = nullptr;
    ASSERT_TRUE(WaitFor([&] { return (menu = PopupMenu()) != nullptr; }, 10000))
        << "the menu did not open";
    // The cast keeps a key above 127 from being sign-extended where char is signed: '\xE4' goes
    // out as 0xE4.
    PostMessageA(menu, WM_CHAR, static_cast<unsigned char>(key), 0);
    EXPECT_TRUE(WaitFor([&] { return PopupMenu() == nullptr; }, 10000)) << "the menu stayed open";
}

// Winsock has to be started before the first socket call, which fails without it.
TestViewer::TestViewer() { EnsureWinsock(); }

namespace {

// A connection to the viewer port; with a byte to send, that byte follows.
bool OpenViewerConnection(SOCKET& s, const unsigned char* byte)
{
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_port = htons(VIEWER_PORT);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Stored in the caller's member at once, so a socket whose connect or send fails is still
    // closed by TestViewer::Close.
    s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (s == INVALID_SOCKET || connect(s, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
        return false;
    return !byte || send(s, reinterpret_cast<const char*>(byte), 1, 0) == 1;
}

}  // namespace

bool TestViewer::Connect(unsigned char settings)
{
    // The && keeps the order, UI before Screen, and opens no Screen connection once the UI one has
    // failed.
    return OpenViewerConnection(m_UI, &settings) && OpenViewerConnection(m_Screen, &settings);
}

bool TestViewer::ConnectUIOnly(unsigned char settings)
{
    return OpenViewerConnection(m_UI, &settings);
}

bool TestViewer::ConnectSilent()
{
    return OpenViewerConnection(m_UI, nullptr);
}

bool TestViewer::SendUI(const std::string& bytes)
{
    return m_UI != INVALID_SOCKET &&
           send(m_UI, bytes.data(), static_cast<int>(bytes.size()), 0) == static_cast<int>(bytes.size());
}

bool TestViewer::WaitClosedByBridge(DWORD timeoutMs)
{
    if (m_UI == INVALID_SOCKET)
        return false;
    const DWORD start = GetTickCount();
    for (;;) {
        // Unsigned subtraction stays right when the tick count wraps: from 0xFFFFFFF0 to 0x10 is
        // 0x20, 32 ms. Working out the rest anew each round keeps arriving bytes from extending
        // the limit.
        const DWORD spent = GetTickCount() - start;
        if (spent >= timeoutMs)
            return false;
        const DWORD left = timeoutMs - spent;
        // select rewrites the set it is given, so it is filled again for each round.
        fd_set readable;
        FD_ZERO(&readable);
        FD_SET(m_UI, &readable);
        // Whole seconds and the remainder in microseconds: 1500 ms gives 1 and 500000.
        timeval wait = {long(left / 1000), long(left % 1000) * 1000};
        if (select(0, &readable, nullptr, nullptr, &wait) <= 0)
            return false;
        char byte;
        // 0 is an orderly close and a negative result a reset; both count as closed. A byte
        // received is dropped and the wait goes on.
        if (recv(m_UI, &byte, 1, 0) <= 0)
            return true;  // what the bridge sent before its close is not asked about
    }
}

bool TestViewer::ConnectScreenAndLeave()
{
    const bool ok = OpenViewerConnection(m_Screen, nullptr);
    // The socket is closed even when the connect failed, and the member reset so that Close does
    // not close it twice.
    if (m_Screen != INVALID_SOCKET) {
        closesocket(m_Screen);
        m_Screen = INVALID_SOCKET;
    }
    return ok;
}

void TestViewer::Close()
{
    // Each closed socket is marked invalid, so Close can be called again, as the destructor does.
    for (SOCKET* s : {&m_UI, &m_Screen}) {
        if (*s != INVALID_SOCKET) {
            closesocket(*s);
            *s = INVALID_SOCKET;
        }
    }
}

Handheld::Handheld(const std::string& options)
{
    const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string name = info ? info->name() : "handheld";
    for (char& c : name)
        if (c == '/')
            c = '_';
    const std::string outputPath =
        WinePath(std::string(VT_TESTS_DIR) + "/shell-runs/handheld-" + name + ".txt");
    m_OutputPath = outputPath;
    // A fixture may make its handheld before any program of the test (and so the first
    // test of a fresh build before anything made the folder).
    CreateDirectoryA(WinePath(std::string(VT_TESTS_DIR) + "/shell-runs").c_str(), nullptr);
    // The child can write to the file only if the handle is inheritable and CreateProcessA is also
    // told to pass handles on; both are set here.
    SECURITY_ATTRIBUTES inherit = {sizeof inherit, nullptr, TRUE};
    // CREATE_ALWAYS empties the file of an earlier run, so an old LISTENING line cannot be taken
    // for this start's address. Sharing lets the file be read while the handheld writes it.
    m_Output = CreateFileA(outputPath.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                           &inherit, CREATE_ALWAYS, 0, nullptr);
    if (m_Output == INVALID_HANDLE_VALUE) {
        fprintf(stderr, "the emulated handheld's output %s cannot be made (error %lu)\n",
                outputPath.c_str(), GetLastError());
        // The destructor tests for null, which INVALID_HANDLE_VALUE is not.
        m_Output = nullptr;
        return;
    }
    STARTUPINFOA startup = {};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdOutput = m_Output;
    startup.hStdError = m_Output;
    startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    const std::string exe = WinePath(std::string(VT_TOOLS_DIR) + "/handheld-emu.exe");
    // Port 0 lets the system choose a free port; the real one is learned from the LISTENING line.
    std::string commandLine = "\"" + exe + "\" --listen 127.0.0.1:0";
    if (!options.empty())
        commandLine += " " + options;
    if (!CreateProcessA(exe.c_str(), &commandLine[0], nullptr, nullptr, TRUE, CREATE_NO_WINDOW,
                        nullptr, nullptr, &startup, &m_Process)) {
        m_Process = {};
        return;
    }
    WaitFor(
        [&] {
            FILE* file = fopen(outputPath.c_str(), "rb");
            if (!file)
                return false;
            char line[256];
            while (fgets(line, sizeof line, file)) {
                if (strncmp(line, "LISTENING ", 10) == 0) {
                    m_Address = line + 10;
                    while (!m_Address.empty() && (m_Address.back() == '\n' || m_Address.back() == '\r'))
                        m_Address.pop_back();
                }
            }
            fclose(file);
            return !m_Address.empty();
        },
        30000);
    // A start missed under load says what the emulator did, for the failure that follows.
    if (m_Address.empty()) {
        DWORD code = 0;
        GetExitCodeProcess(m_Process.hProcess, &code);
        if (code == STILL_ACTIVE)
            fprintf(stderr, "the emulated handheld, still running, said no LISTENING within 30 s");
        else
            fprintf(stderr, "the emulated handheld ended with exit code %lu", code);
        fprintf(stderr, "; it printed:\n%s\n", Output().c_str());
    }
}

std::string Handheld::Output() const
{
    std::string content;
    FILE* file = fopen(m_OutputPath.c_str(), "rb");
    if (!file)
        return content;
    char buffer[4096];
    size_t got;
    while ((got = fread(buffer, 1, sizeof buffer, file)) > 0)
        content.append(buffer, got);
    fclose(file);
    return content;
}

Handheld::~Handheld()
{
    if (m_Process.hProcess) {
        TerminateProcess(m_Process.hProcess, 0);
        // Waits for the real end, so that ProgramFixture does not find the handheld among the
        // processes left running.
        WaitForSingleObject(m_Process.hProcess, 5000);
        CloseHandle(m_Process.hProcess);
        CloseHandle(m_Process.hThread);
    }
    if (m_Output)
        CloseHandle(m_Output);
}

std::string RunVtctl(const std::string& arguments, DWORD* exitCode, DWORD timeoutMs)
{
    std::string captured;
    const std::string program = WinePath(std::string(VT_TOOLS_DIR) + "/vtctl.exe");
    const vttest::RunOutcome outcome =
        vttest::RunCaptured(program, arguments, timeoutMs, &captured, exitCode);
    if (outcome == vttest::RUN_NOT_STARTED)
        return "";
    // What was captured before the time-out is dropped, so partial output is not mistaken for a
    // complete answer.
    if (outcome == vttest::RUN_TIMED_OUT)
        return "(vtctl did not end)";
    std::string output;
    for (char c : captured)
        if (c != '\r')
            output += c;
    return output;
}

}  // namespace vtshell
