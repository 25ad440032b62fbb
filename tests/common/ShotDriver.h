// What the screenshot drivers for scripts/screenshots share (not tests): starting the
// program from its folder, finding its windows, the hand-over with the script, and the
// walk through a dialog, the tray menu and the Exit command.
//
// The hand-over: at each stop the driver writes <dir>\<name>.req and goes on once the
// script has written <dir>\<name>.done after taking the picture. At the end it writes
// finished.txt, or failed.txt with the reason when something did not show.
#pragma once

// The drivers wait with its WaitFor; it also brings Winsock in before windows.h.
#include "WineTest.h"

#include <string>

namespace vtshots {

class ShotDriver {
public:
    // tool names the driver in its messages ("shell_shots").
    explicit ShotDriver(const char* tool) : m_Tool(tool) {}
    ~ShotDriver();
    ShotDriver(const ShotDriver&) = delete;
    ShotDriver& operator=(const ShotDriver&) = delete;

    // Takes the program folder from the command line and starts VantrelBridge.exe there.
    bool Start(int argc, char** argv);

    // Visible top-level windows of the program. Dialog: a dialog box with that caption
    // (null: any, for drivers that keep one open at a time). Menu: the open popup menu.
    // Splash: the topmost window that is not a menu.
    HWND Dialog(const char* caption = nullptr) const;
    HWND Menu() const;
    HWND Splash() const;
    static HWND MainWindow();

    // Announces a stop and waits until the script has taken the picture.
    bool Shot(const char* name);
    // Opens a dialog with its command, photographs it and closes it with closeId.
    bool ShootDialog(UINT command, const char* caption, const char* name, int closeId);
    // Opens the tray menu where a click on the notification area would, photographs it
    // and closes it again.
    bool ShootTrayMenu(const char* name);
    // Connects as a viewer and photographs the question about it (the program's settings
    // file must ask first), then denies it.
    bool ShootQuestion(const char* name);
    // Connects as a viewer, allows it at the question (the program's settings file must ask
    // first) and photographs the bar that names it while it is in control (the program's
    // handheld must be there: VT_HANDHELD); then the bar's Disconnect ends the visit.
    bool ShootVisitBar(const char* name);
    // Ends the program with its Exit command and writes finished.txt; the exit code.
    int Exit();

    // Says why the driver stops (stderr and failed.txt); the exit code.
    int Fail(const std::string& what) const;
    // The failure the last call above found, for Fail.
    const std::string& Why() const { return m_Why; }
    int Fail() const { return Fail(m_Why); }

    const std::string& Dir() const { return m_Dir; }

private:
    bool Problem(const std::string& why);
    HWND Find(const char* cls, const char* caption, bool topmost) const;
    // A viewer's two connections, each with its settings byte; false when either failed.
    bool ConnectViewer(SOCKET (&connections)[2]);
    // The question about a viewer once it shows; null when it does not.
    HWND WaitQuestion() const;

    const char* m_Tool;
    std::string m_Dir;
    std::string m_Why;
    PROCESS_INFORMATION m_Process = {};
};

}  // namespace vtshots
