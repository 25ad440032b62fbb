#include "diag/Log.h"

#include <windows.h>

#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

char g_LogPath[LOG_PATH_SIZE] = "VantrelBridge.log";
std::atomic<int> g_LogEnabled{0};

namespace {

// Messages up to this size (NUL included) never touch the heap.
constexpr int FIRST_BUFFER = 2500;
// Longer ones get a heap buffer in steps of this size, so that any length fits whole.
constexpr int HEAP_STEP = 3000;
// Room for the date, time, counter and thread id in front of the message.
constexpr int LINE_EXTRA = 500;

// Our own threads take turns at the file. Appending is atomic on Windows for a handle
// opened for appending only, but not everywhere we run (Wine seeks to the end and then
// writes), and two threads landing on the same spot would lose a line. A kernel mutex
// rather than a lighter lock: a relay thread that is terminated after its stop time-out
// may be inside a log call, and a mutex whose owner ended is handed to the next waiter
// (WAIT_ABANDONED) instead of blocking every later log call for the rest of the run.
// Held only for the open, the size check (and roll-over), the one write and the close.
HANDLE g_FileMutex = nullptr;

std::atomic<unsigned long long> g_RollBytes{LOG_ROLL_BYTES};
std::atomic<LogLockedHook> g_LockedHook{nullptr};

// Made on first use by whichever thread logs first; a thread that loses the race
// closes its own and takes the winner's.
HANDLE FileMutex()
{
    HANDLE mutex = static_cast<HANDLE>(InterlockedCompareExchangePointer(&g_FileMutex, nullptr, nullptr));
    if (mutex)
        return mutex;
    HANDLE fresh = CreateMutexA(nullptr, FALSE, nullptr);
    if (!fresh)
        return nullptr;
    mutex = static_cast<HANDLE>(InterlockedCompareExchangePointer(&g_FileMutex, fresh, nullptr));
    if (mutex) {
        CloseHandle(fresh);
        return mutex;
    }
    return fresh;
}

HANDLE OpenForAppend()
{
    return CreateFileA(g_LogPath, FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                       OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
}

// When the line would take the file past the limit, the file becomes "<name>.1" (an
// older one of that name goes) and the line starts a new file. A line longer than the
// limit on its own still goes whole into a file of its own. When the file cannot be
// renamed (another program holds it open without sharing deletion), the line is
// appended all the same and the next line tries again.
HANDLE RollIfFull(HANDLE file, size_t lineSize)
{
    const unsigned long long limit = g_RollBytes.load(std::memory_order_relaxed);
    LARGE_INTEGER size;
    if (!GetFileSizeEx(file, &size) || size.QuadPart <= 0 ||
        static_cast<unsigned long long>(size.QuadPart) + lineSize <= limit)
        return file;
    char old[LOG_PATH_SIZE + 2];
    if (snprintf(old, sizeof old, "%s.1", g_LogPath) >= static_cast<int>(sizeof old))
        return file;
    CloseHandle(file);
    MoveFileExA(g_LogPath, old, MOVEFILE_REPLACE_EXISTING);
    return OpenForAppend();
}

// Appends one line to the log file with CR LF line ends, as a text-mode file would.
// Opened for appending only, so that lines of other programs writing the same file
// land after ours rather than over them; opened and closed per line, so that the file
// is complete even if we are killed; others may read and write it meanwhile.
void WriteLine(const char* line, size_t length)
{
    size_t newlines = 0;
    for (size_t i = 0; i < length; ++i)
        newlines += line[i] == '\n';
    const size_t size = length + newlines;
    char stackText[FIRST_BUFFER + LINE_EXTRA];
    char* text = size <= sizeof stackText ? stackText : static_cast<char*>(malloc(size));
    if (!text)
        return;
    size_t at = 0;
    for (size_t i = 0; i < length; ++i) {
        if (line[i] == '\n')
            text[at++] = '\r';
        text[at++] = line[i];
    }
    HANDLE mutex = FileMutex();
    // Abandoned counts as ours: the thread that held it is gone, and its line either
    // went out whole in its one write or not at all.
    // Without a mutex (none could be made) the line is still written, unguarded: a
    // line that may share its spot with another beats a log that stays silent.
    const DWORD waited = mutex ? WaitForSingleObject(mutex, INFINITE) : WAIT_FAILED;
    const bool owned = waited == WAIT_OBJECT_0 || waited == WAIT_ABANDONED;
    if (LogLockedHook hook = g_LockedHook.load(std::memory_order_relaxed))
        hook();
    HANDLE file = OpenForAppend();
    if (file != INVALID_HANDLE_VALUE)
        file = RollIfFull(file, size);
    if (file != INVALID_HANDLE_VALUE) {
        DWORD written = 0;
        WriteFile(file, text, static_cast<DWORD>(size), &written, nullptr);
        CloseHandle(file);
    }
    if (owned)
        ReleaseMutex(mutex);
    if (text != stackText)
        free(text);
}

void AppendLine(const char* message, size_t messageBufferSize)
{
    SYSTEMTIME now;
    GetLocalTime(&now);
    const DWORD threadId = GetCurrentThreadId();

    const size_t lineSize = messageBufferSize + LINE_EXTRA;
    char stackLine[FIRST_BUFFER + LINE_EXTRA];
    char* line = stackLine;
    if (lineSize > sizeof stackLine) {
        line = static_cast<char*>(malloc(lineSize));
        if (!line)
            return;  // no memory for a huge line: it is dropped, the caller goes on
    }
    const int length = FormatLogLine(line, lineSize, now, GetTickCount(), threadId, message);
    if (length > 0)
        WriteLine(line, static_cast<size_t>(length) < lineSize ? static_cast<size_t>(length)
                                                               : lineSize - 1);
    if (line != stackLine)
        free(line);
}

void FormatAndAppend(const char* format, va_list args)
{
    char first[FIRST_BUFFER];
    va_list again;
    va_copy(again, args);
    const int needed = vsnprintf(first, sizeof first, format, args);
    if (needed < 0) {
        va_end(again);
        return;  // an invalid format: nothing sensible to write
    }
    if (needed < FIRST_BUFFER) {
        va_end(again);
        AppendLine(first, FIRST_BUFFER);
        return;
    }
    // The smallest multiple of the step that holds the message and its NUL.
    const size_t size = (static_cast<size_t>(needed) / HEAP_STEP + 1) * HEAP_STEP;
    char* heap = static_cast<char*>(malloc(size));
    if (heap) {
        vsnprintf(heap, size, format, again);
        AppendLine(heap, size);
        free(heap);
    }
    va_end(again);
}

}  // namespace

int FormatLogLine(char* line, size_t size, const SYSTEMTIME& time, unsigned long tick,
                  unsigned long threadId, const char* message)
{
    // The counter is the tick count taken as unsigned, so it stays three digits however
    // long the computer has been up.
    const unsigned counter = static_cast<unsigned>(static_cast<DWORD>(tick) % 1000u);
    return snprintf(line, size, "%04d/%02d/%02d %02d:%02d:%02d.%03u(0x%08lx): %s\n",
                    time.wYear, time.wMonth, time.wDay, time.wHour, time.wMinute,
                    time.wSecond, counter, threadId, message);
}

void SetLogRollBytes(unsigned long long bytes)
{
    g_RollBytes.store(bytes ? bytes : LOG_ROLL_BYTES, std::memory_order_relaxed);
}

void SetLogLockedHook(LogLockedHook hook) { g_LockedHook.store(hook, std::memory_order_relaxed); }

void LogAlways(const char* format, ...)
{
    InitPaths();
    va_list args;
    va_start(args, format);
    FormatAndAppend(format, args);
    va_end(args);
}

void LogIfEnabled(const char* format, ...)
{
    InitPaths();
    if (!g_LogEnabled.load(std::memory_order_relaxed))
        return;
    va_list args;
    va_start(args, format);
    FormatAndAppend(format, args);
    va_end(args);
}
