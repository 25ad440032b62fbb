// vtstat: what the processes of one program hold, as a long run sees it from outside.
//   vtstat NAME          one line per process whose executable is NAME (say
//                        VantrelBridge.exe): pid, handle count, threads, private bytes
//                        and working set
//   vtstat --end NAME    ends those processes (a run that found one hung starts it anew)
// Only the processes of this Windows session (under Wine: of this wineserver) are seen.
// Exit code 0 when at least one process was found (and, with --end, ended), 1 when none
// was or a figure could not be read, 2 for a usage error.
#include <windows.h>
#include <psapi.h>
#include <tlhelp32.h>

#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <vector>

namespace {

// The system's handle table, as NtQuerySystemInformation (class 16) gives it. Used for
// the handle count because Wine answers GetProcessHandleCount for another process
// with 0; the table holds every handle of every process, so the count is ours to make.
struct HandleEntry {
    ULONG ownerPid;
    BYTE objectType;
    BYTE flags;
    USHORT value;
    PVOID object;
    ULONG access;
};
struct HandleTable {
    ULONG count;
    HandleEntry entries[1];
};
typedef LONG(WINAPI* QuerySystemInformation)(ULONG, PVOID, ULONG, PULONG);
constexpr ULONG kSystemHandleInformation = 16;
constexpr LONG kInfoLengthMismatch = static_cast<LONG>(0xC0000004L);

// Handles of process pid in the system's table; -1 when the table cannot be read.
long CountHandles(DWORD pid)
{
    const auto query = reinterpret_cast<QuerySystemInformation>(reinterpret_cast<void (*)()>(
        GetProcAddress(GetModuleHandleA("ntdll.dll"), "NtQuerySystemInformation")));
    if (!query)
        return -1;
    std::vector<char> buffer(1 << 16);
    for (int tries = 0; tries < 16; ++tries) {
        ULONG needed = 0;
        const LONG status = query(kSystemHandleInformation, buffer.data(),
                                  static_cast<ULONG>(buffer.size()), &needed);
        if (status == kInfoLengthMismatch) {
            buffer.resize(std::max<size_t>(buffer.size() * 2, needed + 4096));
            continue;
        }
        if (status < 0)
            return -1;
        const HandleTable* table = reinterpret_cast<const HandleTable*>(buffer.data());
        long n = 0;
        for (ULONG i = 0; i < table->count; ++i)
            n += table->entries[i].ownerPid == pid;
        return n;
    }
    return -1;
}

struct Found {
    DWORD pid;
    DWORD threads;
};

std::vector<Found> FindProcesses(const char* name)
{
    std::vector<Found> found;
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS | TH32CS_SNAPTHREAD, 0);
    if (snapshot == INVALID_HANDLE_VALUE)
        return found;
    PROCESSENTRY32 process = {};
    process.dwSize = sizeof process;
    for (BOOL more = Process32First(snapshot, &process); more; more = Process32Next(snapshot, &process))
        if (_stricmp(process.szExeFile, name) == 0)
            found.push_back({process.th32ProcessID, 0});
    // The thread list, not cntThreads: it is what is there now, counted one by one.
    THREADENTRY32 thread = {};
    thread.dwSize = sizeof thread;
    for (BOOL more = Thread32First(snapshot, &thread); more; more = Thread32Next(snapshot, &thread))
        for (Found& f : found)
            if (f.pid == thread.th32OwnerProcessID)
                ++f.threads;
    CloseHandle(snapshot);
    return found;
}

}  // namespace

int main(int argc, char** argv)
{
    const bool end = argc == 3 && strcmp(argv[1], "--end") == 0;
    if (argc != 2 && !end) {
        fprintf(stderr, "usage: vtstat [--end] NAME.exe\n");
        return 2;
    }
    const char* name = argv[argc - 1];
    const std::vector<Found> found = FindProcesses(name);
    if (found.empty()) {
        fprintf(stderr, "vtstat: no process runs %s\n", name);
        return 1;
    }
    int status = 0;
    for (const Found& f : found) {
        HANDLE process = OpenProcess(PROCESS_QUERY_INFORMATION | PROCESS_VM_READ |
                                         (end ? PROCESS_TERMINATE | SYNCHRONIZE : 0),
                                     FALSE, f.pid);
        if (!process) {
            fprintf(stderr, "vtstat: cannot open process %lu (error %lu)\n", f.pid, GetLastError());
            status = 1;
            continue;
        }
        if (end) {
            const bool ended = TerminateProcess(process, 1) &&
                               WaitForSingleObject(process, 10000) == WAIT_OBJECT_0;
            printf("pid=%lu ended=%s\n", f.pid, ended ? "yes" : "no");
            if (!ended)
                status = 1;
            CloseHandle(process);
            continue;
        }
        DWORD counted = 0;
        const long table = CountHandles(f.pid);
        const bool haveHandles = GetProcessHandleCount(process, &counted) != 0 || table >= 0;
        // Windows counts; Wine leaves the count at 0 for another process, so the larger.
        const unsigned long handles = std::max<unsigned long>(counted, table < 0 ? 0 : table);
        PROCESS_MEMORY_COUNTERS_EX memory = {};
        memory.cb = sizeof memory;
        const bool haveMemory = GetProcessMemoryInfo(
            process, reinterpret_cast<PROCESS_MEMORY_COUNTERS*>(&memory), sizeof memory) != 0;
        if (!haveHandles || !haveMemory) {
            fprintf(stderr, "vtstat: cannot read the figures of process %lu (error %lu)\n", f.pid,
                    GetLastError());
            status = 1;
        }
        // Under Wine the memory figures of another process may read 0: take the Wine
        // process's own /proc figures then.
        printf("pid=%lu handles=%lu threads=%lu private_bytes=%llu working_set=%llu\n", f.pid,
               haveHandles ? handles : 0UL, f.threads,
               static_cast<unsigned long long>(haveMemory ? memory.PrivateUsage : 0),
               static_cast<unsigned long long>(haveMemory ? memory.WorkingSetSize : 0));
        CloseHandle(process);
    }
    fflush(stdout);
    return status;
}
