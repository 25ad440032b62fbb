#include "diag/Log.h"

#include <windows.h>

#include <share.h>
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
    FormatLogLine(line, lineSize, now, GetTickCount(), threadId, message);

    // Text mode gives CR LF line ends; other programs may read and write meanwhile.
    // Opened and closed per line so that the file is complete even if we are killed.
    if (FILE* file = _fsopen(g_LogPath, "at", _SH_DENYNO)) {
        fputs(line, file);
        fflush(file);
        fclose(file);
    }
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
