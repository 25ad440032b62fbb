// Keeps the main window's relay commands (Start, Suspend, a restart, a policy change,
// Disconnect) one at a time. A command that updates the tray waits in Shell_NotifyIcon for
// the shell, and a thread that waits in a SendMessage handles the messages that other
// programs send to its windows meanwhile: a second command arriving so would run inside
// the first, and the first would go on as if nothing had come (start a relay that the
// second one suspended). Such a command is kept here and run once the first is over; the
// first's Start, decided before its wait, is then decided again (CMainFrame::StartRelay).
#pragma once

#include <functional>
#include <string>
#include <utility>
#include <vector>

class CRelayCommands {
public:
    // A command runs inside Enter/Leave; one that comes meanwhile is kept (Defer).
    bool Busy() const { return m_Depth != 0; }
    void Enter()
    {
        ++m_Depth;
        ++m_Entered;
    }
    // How many commands have begun so far: a caller that compares two counts learns
    // whether a command ran in between (inside a shell call of its own, say).
    unsigned Entered() const { return m_Entered; }
    // True when the outermost command is over and the kept ones may run now.
    bool Leave() { return --m_Depth == 0 && !m_Running; }
    // Keeps a command for after the one under way. One of the same kind kept already goes:
    // the later one decides (a Suspend, then a Start, is a Start), at its later place.
    void Defer(const std::string& kind, std::function<void()> run)
    {
        for (auto it = m_Kept.begin(); it != m_Kept.end(); ++it) {
            if (it->first == kind) {
                m_Kept.erase(it);
                break;
            }
        }
        m_Kept.emplace_back(kind, std::move(run));
    }
    bool HasKept() const { return !m_Kept.empty(); }
    // Runs the kept commands in the order they came, each as a command of its own (those
    // that come while one of them waits are kept and run after it, here).
    void RunKept()
    {
        m_Running = true;
        while (!m_Kept.empty()) {
            std::function<void()> next = std::move(m_Kept.front().second);
            m_Kept.erase(m_Kept.begin());
            next();
        }
        m_Running = false;
    }

private:
    int m_Depth = 0;
    unsigned m_Entered = 0;
    bool m_Running = false;
    std::vector<std::pair<std::string, std::function<void()>>> m_Kept;
};
