// A thread left inside the device library for good strands an unattended PC: every
// viewer is refused until somebody ends the program. When such a thread has been inside
// for a while (VT_STUCK_RESTART_S, 60 s) and no viewer is served, the main window starts
// a fresh copy of the program and ends; the copy, started with /RestartedStuck:<call>:<id>,
// waits for the old process to be gone before it takes the single-copy mutex and the port.
// At most VT_STUCK_RESTARTS_PER_HOUR such restarts in an hour, counted in the value
// "StuckRestarts" of HKEY_CURRENT_USER\Software\Ostrevan\Vantrel-Bridge (the user's own
// key even with RegLocal=1, where the next copy of the same user finds it): past that
// the bridge stays up, refusing viewers, and says so. This class decides; the main window
// and the application carry it out.
#pragma once

#include <windows.h>

#include <functional>
#include <string>
#include <vector>

constexpr unsigned VT_STUCK_RESTARTS_PER_HOUR = 3;
constexpr DWORD VT_STUCK_RESTART_DEFAULT_S = 60;
// How long the fresh copy waits for the old process to end before it goes on anyway
// (then the single-copy checks decide: a copy that still has its window ends it).
constexpr DWORD VT_STUCK_OLD_COPY_WAIT_MS = 30000;
// How long a fresh copy that finds the single-copy mutex held, and no bridge window,
// tries again for it before it says that it cannot run and ends.
constexpr DWORD VT_STUCK_MUTEX_RETRY_MS = 5000;
// A restart time ahead of the clock by more than this is none of the last hour (a clock
// put right, a value somebody wrote): counted, it would forbid restarts until that future
// came. Within it, the clocks of one PC.
constexpr unsigned long long VT_STUCK_TIME_AHEAD_MS = 60000;
// How long a WM_QUERYENDSESSION holds restarts off while its WM_ENDSESSION does not come.
constexpr DWORD VT_SESSION_END_WAIT_DEFAULT_S = 30;
// The product key's value that holds the restarts' times.
constexpr const char* VT_STUCK_RESTARTS_VALUE = "StuckRestarts";
// The switch of a copy started so: /RestartedStuck:<call>:<old process id>.
constexpr char VT_RESTARTED_STUCK_SWITCH[] = "/RestartedStuck:";

// Seconds a thread may stay inside the device library before the restart: the
// environment's VT_STUCK_RESTART_S (1 to 86400; a setting for tests), else 60. Read here only.
DWORD StuckRestartSeconds();
// Seconds a WM_QUERYENDSESSION holds restarts off: the environment's VT_SESSION_END_WAIT_S
// (1 to 3600; a setting for tests), else 30. Read here only.
DWORD SessionEndWaitSeconds();

class CSelfRestart {
public:
    // Milliseconds of the wall clock (since 1601, UTC): the restarts' times outlive the
    // process, and tick counts do not survive a reboot.
    using Clock = std::function<unsigned long long()>;
    // Where the times of the restarts are kept between copies: read and written whole.
    // read puts the record's text in *text (empty: no record) and answers false, with why,
    // when a record is there but cannot be taken whole (another type, a read that fails).
    struct Record {
        std::function<bool(std::string* text, std::string* why)> read;
        std::function<void(const std::string&)> write;
    };
    CSelfRestart(DWORD stuckMs, Clock clock, Record record);
    // The program's own: StuckRestartSeconds, the system's clock, the product key.
    static CSelfRestart ForThisProgram();

    enum Verdict {
        SELF_WAIT,     // nothing to do (nothing stuck, not for long enough, a viewer served)
        SELF_RESTART,  // start a fresh copy and end now; Started() counts it once it runs
        SELF_GIVE_UP,  // restarts used up for this hour: stay up and say so (once)
    };
    // Called about once a second: call is what a thread is left inside (null: nothing),
    // served whether a viewer is being served.
    Verdict Look(const char* call, bool served);
    // The fresh copy of the last SELF_RESTART has started: the restart is written to the
    // record (a copy that could not start is no restart, and is tried again after the
    // stuck time).
    void Started();
    // The number of the restart last decided (SELF_RESTART), or the restarts of the hour
    // that made it give up (SELF_GIVE_UP).
    unsigned Number() const { return m_Number; }
    // Given up, until the thread comes out.
    bool GaveUp() const { return m_GaveUp; }
    const std::string& Call() const { return m_Call; }
    DWORD StuckSeconds() const { return m_StuckMs / 1000; }
    // The restarts the record holds within the last hour (the one just decided included).
    unsigned RestartsInLastHour();

private:
    // The record's times within the last hour (a record that cannot be read, or is not a
    // list of times, counts as all restarts of the hour but one, as of now: one restart
    // more, which writes it anew). Says so in the log.
    std::vector<unsigned long long> Recent(unsigned long long now);

    DWORD m_StuckMs;
    Clock m_Clock;
    Record m_Record;
    bool m_Armed = false;
    unsigned long long m_Since = 0;
    bool m_GaveUp = false;
    std::string m_Call;
    // What Started() writes.
    std::string m_Pending;
    unsigned m_Number = 0;
};

// Between WM_QUERYENDSESSION and WM_ENDSESSION no fresh copy is started into a session
// that may be ending. Windows sends the second within seconds; any program of the desktop
// may send the first alone, and restarts must not wait for ever for an end that never
// comes. Ticks of the caller's clock (GetTickCount).
class CSessionEndWait {
public:
    explicit CSessionEndWait(DWORD limitMs) : m_LimitMs(limitMs) {}
    void Asked(DWORD now);  // WM_QUERYENDSESSION
    void Answered();        // WM_ENDSESSION, TRUE or FALSE
    enum Hold {
        HOLD_NONE,     // no end asked: restarts may come
        HOLD_WAITING,  // asked within the limit: no restart
        HOLD_LAPSED,   // asked, and the limit has just passed without an answer (once)
    };
    Hold Look(DWORD now);
    DWORD LimitSeconds() const { return m_LimitMs / 1000; }

private:
    DWORD m_LimitMs;
    bool m_Asked = false;
    DWORD m_Since = 0;
};

// The arguments of the fresh copy.
std::string StuckRestartArguments(const char* call, DWORD oldProcess);
// Whether commandLine (the program's arguments) is a fresh copy's; then the call and the
// old process's id. A call name is letters, digits, ':' and '_' only.
bool StartedAgainWhenStuck(const char* commandLine, std::string* call, DWORD* oldProcess);
// Starts the program again with StuckRestartArguments; false with the error otherwise.
bool StartFreshCopy(const char* call, DWORD* error);
// Waits at most timeoutMs for the process to be gone; true when it is (or never was).
bool WaitForEarlierCopy(DWORD processId, DWORD timeoutMs);
