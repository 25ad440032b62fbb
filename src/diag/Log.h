// The diagnostic log: one plain-text file beside the executable, one line per call.
#pragma once

#include <atomic>
#include <cstddef>

// Path of the log file (one Windows path and its NUL). Starts as the bare name
// "VantrelBridge.log"; InitPaths puts the program directory in front of it, and the
// main frame later points it at "VTBridge.log".
constexpr int LOG_PATH_SIZE = 260;
extern char g_LogPath[LOG_PATH_SIZE];

// Trace switch read by every thread without a lock: 0 suppresses LogIfEnabled.
extern std::atomic<int> g_LogEnabled;

// Before a line would take the log file past this size, its content is copied into the
// file of its name followed by ".1" (replacing what that held) and the log is emptied, so
// that a bridge left running for months keeps at most twice this much on disk.
constexpr unsigned long long LOG_ROLL_BYTES = 10ull * 1024 * 1024;
// Tests use a small size here; 0 restores LOG_ROLL_BYTES.
void SetLogRollBytes(unsigned long long bytes);

// Called by each log call while it holds the file's lock, before it opens the file.
// Tests make a writer stop there to end its thread with the lock held; null (the
// default) calls nothing.
typedef void (*LogLockedHook)();
void SetLogLockedHook(LogLockedHook hook);

// Errors and milestones: always written.
void LogAlways(const char* format, ...) __attribute__((format(printf, 1, 2)));
// Traces: written only while g_LogEnabled is on; costs two flag tests when it is off.
void LogIfEnabled(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Lays out one line: local time, tick-count field, thread id, message and line end.
// Returns what snprintf returns. Apart from the entry points so that the fields can be
// checked with any tick count and thread id.
int FormatLogLine(char* line, size_t size, const struct _SYSTEMTIME& time, unsigned long tick,
                  unsigned long threadId, const char* message);
