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
// writes), and two threads landing on the same spot would lose a line. Held only for
// the open, the one write and the close.
SRWLOCK g_FileLock = SRWLOCK_INIT;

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
    AcquireSRWLockExclusive(&g_FileLock);
    HANDLE file = CreateFileA(g_LogPath, FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE,
                              nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file != INVALID_HANDLE_VALUE) {
        DWORD written = 0;
        WriteFile(file, text, static_cast<DWORD>(size), &written, nullptr);
        CloseHandle(file);
    }
    ReleaseSRWLockExclusive(&g_FileLock);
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
