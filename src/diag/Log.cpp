#include "diag/Log.h"

#include "diag/Settings.h"

#include <windows.h>
#include <sddl.h>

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

// Our threads, and those of another copy of the program writing the same log (two users'
// sessions on one PC), take turns at the file. Appending is atomic on Windows for a handle
// opened for appending only, but not everywhere we run (Wine seeks to the end and then
// writes), two writers landing on the same spot would lose a line, and a roll-over must
// not copy or cut the file while another process appends to it. Kernel mutexes rather
// than a lighter lock: a relay thread that is terminated after its stop time-out may be
// inside a log call, and a mutex whose owner ended is handed to the next waiter
// (WAIT_ABANDONED) instead of blocking every later log call for the rest of the run.
// Two of them: our own threads take turns through an unnamed one, which nobody outside
// the process can hold; the named one, shared with the other copies, is waited for only
// briefly, since any signed-in user's program can take it and keep it.
// Both are held only for the open, the size check (and roll-over), the one write and the
// close.
HANDLE g_FileMutex = nullptr;
HANDLE g_OwnMutex = nullptr;

// The names tried in turn: across sessions first; when that cannot be had (another user
// made it and denies us), across our own session; last an unnamed one, which still keeps
// our own threads apart.
const char* const MUTEX_NAMES[] = {"Global\\VantrelBridge.Log", "Local\\VantrelBridge.Log"};
// Every signed-in user may wait on the mutex and release it, and nothing more: nobody but
// the system and the administrators may change its rights or take it away from the others.
// The copies of the bridge that other users run need SYNCHRONIZE, so any program of theirs
// can take it too: hence the short wait below.
const char MUTEX_RIGHTS[] = "D:(A;;0x00100001;;;AU)(A;;GA;;;SY)(A;;GA;;;BA)";
// Another copy holds the shared mutex only for one line or one roll-over. One that holds it
// longer (stopped in a debugger, or a program that took it on purpose) must not hold up our
// threads, the tray's among them: after this long the line is written without it, whole
// (our own threads still take turns), and the roll-over waits for a later line that gets
// it. Once a wait has run out, later lines only look (no wait) until one gets it again.
// (Long enough for a copy that holds it for its one line while the machine is busy: a
// line without it is one that could share its spot with another copy's.)
constexpr DWORD MUTEX_WAIT_MS = 50;
// Our own threads' turns: each holds the unnamed mutex for a few file calls (and at most
// MUTEX_WAIT_MS for the shared one). A bound all the same, for a thread stuck in the file
// system: then the line is written without our turn too.
constexpr DWORD OWN_WAIT_MS = 1000;

// Only the rights a log call uses: opening with everything (which CreateMutexA asks
// for when the mutex exists) would be refused by the rights above.
constexpr DWORD MUTEX_USE = SYNCHRONIZE | MUTEX_MODIFY_STATE;

HANDLE OpenOrCreateMutex(const char* name, SECURITY_ATTRIBUTES* rights)
{
    // Twice, for the race where another process creates it between our open and create.
    for (int attempt = 0; attempt < 2; ++attempt) {
        if (HANDLE mutex = OpenMutexA(MUTEX_USE, FALSE, name))
            return mutex;
        if (HANDLE mutex = CreateMutexA(rights, FALSE, name))
            return mutex;
        if (GetLastError() != ERROR_ACCESS_DENIED)
            return nullptr;
    }
    return nullptr;
}

HANDLE MakeFileMutex()
{
    SECURITY_ATTRIBUTES rights = {sizeof rights, nullptr, FALSE};
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (ConvertStringSecurityDescriptorToSecurityDescriptorA(MUTEX_RIGHTS, SDDL_REVISION_1,
                                                             &descriptor, nullptr))
        rights.lpSecurityDescriptor = descriptor;
    HANDLE mutex = nullptr;
    for (const char* name : MUTEX_NAMES)
        if ((mutex = OpenOrCreateMutex(name, &rights)) != nullptr)
            break;
    if (descriptor)
        LocalFree(descriptor);
    return mutex ? mutex : CreateMutexA(nullptr, FALSE, nullptr);
}

std::atomic<unsigned long long> g_RollBytes{LOG_ROLL_BYTES};
std::atomic<LogLockedHook> g_LockedHook{nullptr};

// Made on first use by whichever thread logs first; a thread that loses the race
// closes its own and takes the winner's.
HANDLE FileMutex()
{
    HANDLE mutex = static_cast<HANDLE>(InterlockedCompareExchangePointer(&g_FileMutex, nullptr, nullptr));
    if (mutex)
        return mutex;
    HANDLE fresh = MakeFileMutex();
    if (!fresh)
        return nullptr;
    mutex = static_cast<HANDLE>(InterlockedCompareExchangePointer(&g_FileMutex, fresh, nullptr));
    if (mutex) {
        CloseHandle(fresh);
        return mutex;
    }
    return fresh;
}

// The unnamed mutex of our own threads, made on first use as the shared one is.
HANDLE OwnMutex()
{
    HANDLE mutex = static_cast<HANDLE>(InterlockedCompareExchangePointer(&g_OwnMutex, nullptr, nullptr));
    if (mutex)
        return mutex;
    HANDLE fresh = CreateMutexA(nullptr, FALSE, nullptr);
    if (!fresh)
        return nullptr;
    mutex = static_cast<HANDLE>(InterlockedCompareExchangePointer(&g_OwnMutex, fresh, nullptr));
    if (mutex) {
        CloseHandle(fresh);
        return mutex;
    }
    return fresh;
}

// While another program keeps the shared mutex (from the first wait that ran out to the
// first line that gets it again): when that began and how many lines went out without it.
// Touched only by the thread that has our own turn.
bool g_Unguarded = false;
DWORD g_UnguardedSince = 0;
unsigned long g_UnguardedLines = 0;
// Lines that could not be written since the last one that was, and the last error.
unsigned long g_LostLines = 0;
DWORD g_LostError = 0;

HANDLE OpenForAppend()
{
    return CreateFileA(g_LogPath, FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                       OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
}

// The rights the roll-over asks for, and no more: the package lets Users read the log
// files and write their contents, and nothing else. GENERIC_WRITE would also ask for the
// right to write attributes and extended attributes, and Windows would refuse the open.
// SetEndOfFile needs the right to write data only.
constexpr DWORD ROLL_LOG_RIGHTS = FILE_READ_DATA | FILE_WRITE_DATA | SYNCHRONIZE;
constexpr DWORD ROLL_OLD_RIGHTS = FILE_WRITE_DATA | SYNCHRONIZE;

bool Truncate(HANDLE file)
{
    return SetFilePointer(file, 0, nullptr, FILE_BEGIN) == 0 && SetEndOfFile(file);
}

// Copies what from holds, from its start, to the end of to.
bool CopyContent(HANDLE from, HANDLE to)
{
    if (SetFilePointer(from, 0, nullptr, FILE_BEGIN) != 0)
        return false;
    char buffer[4096];
    for (;;) {
        DWORD got = 0, written = 0;
        if (!ReadFile(from, buffer, sizeof buffer, &got, nullptr))
            return false;
        if (got == 0)
            return true;
        if (!WriteFile(to, buffer, got, &written, nullptr) || written != got)
            return false;
    }
}

// The full log's content goes into "<name>.1" (replacing what that held) and the log is
// emptied. Both files already exist where a standard user runs us (the package makes
// them), and such a user may write them but not add, rename or delete files in the
// program's folder, nor open a file so as to replace it (CREATE_ALWAYS and
// TRUNCATE_EXISTING need more than the right to write): so no rename, only handles on
// the two files opened as they are, and SetEndOfFile to cut them. When the old copy
// cannot be written the log is cut all the same, losing its oldest lines rather than
// growing past the limit; without copy the old copy is left alone and the log is only
// cut. False when the log itself could not be cut.
bool RollOver(bool copy)
{
    HANDLE log = CreateFileA(g_LogPath, ROLL_LOG_RIGHTS,
                             FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                             FILE_ATTRIBUTE_NORMAL, nullptr);
    if (log == INVALID_HANDLE_VALUE)
        return false;
    char oldPath[LOG_PATH_SIZE + 2];
    if (copy &&
        snprintf(oldPath, sizeof oldPath, "%s.1", g_LogPath) < static_cast<int>(sizeof oldPath)) {
        HANDLE old = CreateFileA(oldPath, ROLL_OLD_RIGHTS, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                 nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (old != INVALID_HANDLE_VALUE) {
            if (Truncate(old))
                CopyContent(log, old);
            CloseHandle(old);
        }
    }
    const bool cut = Truncate(log);
    CloseHandle(log);
    return cut;
}

// Past this much more than twice the limit a log holds more than we ever write into it
// (twice the limit without the shared mutex, then one line): another program filled it,
// and copying all that would hold up the line's caller for as long as it took.
constexpr unsigned long long HUGE_SLACK = 64 * 1024;

enum class Room { Made, Emptied, Full };

// When the line would take the log past the limit, the log rolls over first and the
// line starts it anew; a line longer than the limit on its own still goes whole into a
// log of its own. Without the shared mutex the roll-over waits for a later line that
// has it, unless the log would pass twice the limit. A log far larger than that is
// emptied without a copy (Emptied, with its size in *hugeSize). Full when the log is
// full and could not be cut: the line is then dropped, so that the log never grows past
// the limit.
Room MakeRoomFor(HANDLE file, size_t lineSize, bool owned, unsigned long long* hugeSize)
{
    const unsigned long long limit = g_RollBytes.load(std::memory_order_relaxed);
    LARGE_INTEGER size;
    if (!GetFileSizeEx(file, &size) || size.QuadPart <= 0)
        return Room::Made;
    const unsigned long long now = static_cast<unsigned long long>(size.QuadPart);
    if (now + lineSize <= (owned ? limit : 2 * limit))
        return Room::Made;
    if (now > 2 * limit + HUGE_SLACK) {
        *hugeSize = now;
        return RollOver(false) ? Room::Emptied : Room::Full;
    }
    return RollOver(true) ? Room::Made : Room::Full;
}

// One line of the log's own, as LogAlways would lay it out, CR LF at its end, in text
// (size bytes); returns its length, 0 when it did not fit.
size_t FormatNotice(char* text, size_t size, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
size_t FormatNotice(char* text, size_t size, const char* format, ...)
{
    char message[400];
    va_list args;
    va_start(args, format);
    const int length = vsnprintf(message, sizeof message, format, args);
    va_end(args);
    if (length < 0 || length >= static_cast<int>(sizeof message))
        return 0;
    SYSTEMTIME now;
    GetLocalTime(&now);
    const int lineLength = FormatLogLine(text, size - 1, now, GetTickCount(),
                                         GetCurrentThreadId(), message);
    if (lineLength <= 0 || static_cast<size_t>(lineLength) >= size - 1)
        return 0;
    // The line ends "\n": make it "\r\n".
    text[lineLength - 1] = '\r';
    text[lineLength] = '\n';
    text[lineLength + 1] = '\0';
    return static_cast<size_t>(lineLength) + 1;
}

bool Owns(DWORD waited) { return waited == WAIT_OBJECT_0 || waited == WAIT_ABANDONED; }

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
    // Abandoned counts as ours, for both mutexes: the thread that held it is gone, and
    // its line either went out whole in its one write or not at all; a roll-over it left
    // half done left the log uncut, and the next line's roll-over copies it again.
    HANDLE own = OwnMutex();
    const bool ourTurn = own && Owns(WaitForSingleObject(own, OWN_WAIT_MS));
    // Without the shared mutex (none could be made, or another program keeps it) the line
    // is still written: a line that may share its spot with another program's beats a
    // log that stays silent, or a caller that waits for somebody else.
    // Without an unnamed mutex (none could be made) the shared one keeps our threads
    // apart as before, each waiting its MUTEX_WAIT_MS; after a turn of ours that ran out,
    // and while another program keeps the shared one, it is only looked at.
    HANDLE mutex = FileMutex();
    const bool mayWait = own ? ourTurn && !g_Unguarded : true;
    const DWORD waited =
        mutex ? WaitForSingleObject(mutex, mayWait ? MUTEX_WAIT_MS : 0) : WAIT_FAILED;
    const bool owned = Owns(waited);
    if (LogLockedHook hook = g_LockedHook.load(std::memory_order_relaxed))
        hook();
    // What the first line without the shared mutex, and the first with it again, say
    // first.
    char notice[600];
    size_t noticeSize = 0;
    if (ourTurn && owned && g_Unguarded) {
        g_Unguarded = false;
        // help: troubleshooting.htm
        noticeSize = FormatNotice(notice, sizeof notice, "LG::Write:The log's lock is free again "
                                  "after %lu ms, %lu lines were written without it",
                                  static_cast<unsigned long>(GetTickCount() - g_UnguardedSince),
                                  g_UnguardedLines);
    } else if (ourTurn && !owned && waited == WAIT_TIMEOUT && !g_Unguarded) {
        g_Unguarded = true;
        g_UnguardedSince = GetTickCount();
        g_UnguardedLines = 0;
        // help: troubleshooting.htm
        noticeSize = FormatNotice(notice, sizeof notice, "LG::Write:Another program holds the "
                                  "log's lock, lines are written without it and the log rolls "
                                  "over only at twice its size until it is free again");
    }
    // Lines lost since the last one that went out (the log could not be opened: another
    // program opened it without sharing, say; or a write or the cut failed): counted, and
    // said before the next line that goes out.
    char lost[300];
    size_t lostSize = 0;
    if (ourTurn && g_LostLines > 0)
        // help: troubleshooting.htm
        lostSize = FormatNotice(lost, sizeof lost, "LG::Write:%lu line(s) could not be "
                                "written into the log (error %lu)",
                                g_LostLines, g_LostError);
    bool wrote = false;
    // The append handle stays open across a roll-over: it writes at the end of the file,
    // wherever the cut has put that.
    HANDLE file = OpenForAppend();
    if (file != INVALID_HANDLE_VALUE) {
        DWORD written = 0;
        unsigned long long hugeSize = 0;
        const Room room = MakeRoomFor(file, size + noticeSize + lostSize, owned, &hugeSize);
        if (room == Room::Emptied) {
            char emptied[600];
            // help: troubleshooting.htm
            const size_t emptiedSize = FormatNotice(emptied, sizeof emptied, "LG::Roll:The log had "
                                                    "grown to %llu bytes, more than the bridge "
                                                    "writes into it: it was emptied without a copy",
                                                    hugeSize);
            WriteFile(file, emptied, static_cast<DWORD>(emptiedSize), &written, nullptr);
        }
        if (room != Room::Full) {
            if (lostSize &&
                WriteFile(file, lost, static_cast<DWORD>(lostSize), &written, nullptr))
                g_LostLines = 0;
            if (noticeSize)
                WriteFile(file, notice, static_cast<DWORD>(noticeSize), &written, nullptr);
            wrote = WriteFile(file, text, static_cast<DWORD>(size), &written, nullptr) &&
                    written == size;
            if (ourTurn && !owned && g_Unguarded)
                ++g_UnguardedLines;
        }
        if (!wrote && ourTurn)
            g_LostError = GetLastError();
        CloseHandle(file);
    } else if (ourTurn) {
        g_LostError = GetLastError();
    }
    if (ourTurn && !wrote)
        ++g_LostLines;
    if (owned)
        ReleaseMutex(mutex);
    if (ourTurn)
        ReleaseMutex(own);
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
