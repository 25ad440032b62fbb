#include "shell/SelfRestart.h"

#include <ctype.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

namespace {

constexpr unsigned long long HOUR_MS = 60ULL * 60 * 1000;
constexpr size_t CALL_NAME_MAX = 64;

unsigned long long SystemClockMs()
{
    FILETIME now;
    GetSystemTimeAsFileTime(&now);
    ULARGE_INTEGER value;
    value.LowPart = now.dwLowDateTime;
    value.HighPart = now.dwHighDateTime;
    return value.QuadPart / 10000;
}

// The user's own product key, whatever root the settings use (RegLocal=1 puts them under
// HKEY_LOCAL_MACHINE, which a standard user may not write: the count would be lost, and
// with it the bound).
constexpr const char* USER_PRODUCT_KEY = "Software\\Ostrevan\\Vantrel-Bridge";

std::string ReadRecord()
{
    HKEY key;
    if (RegOpenKeyExA(HKEY_CURRENT_USER, USER_PRODUCT_KEY, 0, KEY_QUERY_VALUE, &key) != ERROR_SUCCESS)
        return std::string();
    char data[256] = "";
    DWORD type = 0, size = sizeof data - 1;
    const LONG result = RegQueryValueExA(key, VT_STUCK_RESTARTS_VALUE, nullptr, &type,
                                         reinterpret_cast<BYTE*>(data), &size);
    RegCloseKey(key);
    if (result != ERROR_SUCCESS || type != REG_SZ)
        return std::string();
    data[size < sizeof data ? size : sizeof data - 1] = '\0';
    return data;
}

void WriteRecord(const std::string& text)
{
    HKEY key;
    if (RegCreateKeyExA(HKEY_CURRENT_USER, USER_PRODUCT_KEY, 0, nullptr, 0, KEY_SET_VALUE,
                        nullptr, &key, nullptr) != ERROR_SUCCESS)
        return;
    RegSetValueExA(key, VT_STUCK_RESTARTS_VALUE, 0, REG_SZ,
                   reinterpret_cast<const BYTE*>(text.c_str()), DWORD(text.size() + 1));
    RegCloseKey(key);
}

bool CallNameChar(char c)
{
    return isalnum(static_cast<unsigned char>(c)) || c == ':' || c == '_';
}

}  // namespace

DWORD StuckRestartSeconds()
{
    char text[32] = "";
    const DWORD length = GetEnvironmentVariableA("VT_STUCK_RESTART_S", text, sizeof text);
    if (length == 0 || length >= sizeof text)
        return VT_STUCK_RESTART_DEFAULT_S;
    char* end = nullptr;
    const unsigned long seconds = strtoul(text, &end, 10);
    if (end == text || *end != '\0' || seconds < 1 || seconds > 86400)
        return VT_STUCK_RESTART_DEFAULT_S;
    return DWORD(seconds);
}

CSelfRestart::CSelfRestart(DWORD stuckMs, Clock clock, Record record)
    : m_StuckMs(stuckMs), m_Clock(std::move(clock)), m_Record(std::move(record))
{
}

CSelfRestart CSelfRestart::ForThisProgram()
{
    Record record;
    record.read = &ReadRecord;
    record.write = &WriteRecord;
    return CSelfRestart(StuckRestartSeconds() * 1000, &SystemClockMs, record);
}

std::vector<unsigned long long> CSelfRestart::Recent(unsigned long long now)
{
    std::vector<unsigned long long> times;
    const std::string text = m_Record.read ? m_Record.read() : std::string();
    const char* p = text.c_str();
    while (*p) {
        char* end = nullptr;
        const unsigned long long t = strtoull(p, &end, 10);
        if (end == p)
            break;  // not ours: what can be read counts
        // Within the hour; one "in the future" (a clock set back) counts too, so that a
        // clock cannot buy more restarts.
        if (t + HOUR_MS > now)
            times.push_back(t);
        p = end;
        while (*p == ',' || *p == ' ')
            ++p;
    }
    return times;
}

unsigned CSelfRestart::RestartsInLastHour()
{
    return unsigned(Recent(m_Clock()).size());
}

CSelfRestart::Verdict CSelfRestart::Look(const char* call, bool served)
{
    const unsigned long long now = m_Clock();
    if (!call) {
        m_Armed = false;
        m_GaveUp = false;
        return SELF_WAIT;
    }
    m_Call = call;
    if (!m_Armed || now < m_Since) {
        m_Armed = true;
        m_Since = now;
    }
    if (m_GaveUp || served || now - m_Since < m_StuckMs)
        return SELF_WAIT;
    std::vector<unsigned long long> times = Recent(now);
    if (times.size() >= VT_STUCK_RESTARTS_PER_HOUR) {
        m_GaveUp = true;
        return SELF_GIVE_UP;
    }
    times.push_back(now);
    std::string text;
    for (unsigned long long t : times)
        text += (text.empty() ? "" : ",") + std::to_string(t);
    if (m_Record.write)
        m_Record.write(text);
    // Counted again from now should the copy not start.
    m_Since = now;
    return SELF_RESTART;
}

std::string StuckRestartArguments(const char* call, DWORD oldProcess)
{
    return std::string(VT_RESTARTED_STUCK_SWITCH) + call + ":" + std::to_string(oldProcess);
}

bool StartedAgainWhenStuck(const char* commandLine, std::string* call, DWORD* oldProcess)
{
    if (!commandLine)
        return false;
    while (*commandLine == ' ' || *commandLine == '\t')
        ++commandLine;
    const size_t length = sizeof VT_RESTARTED_STUCK_SWITCH - 1;
    if (_strnicmp(commandLine, VT_RESTARTED_STUCK_SWITCH, length) != 0)
        return false;
    const char* start = commandLine + length;
    const char* end = start;
    while (CallNameChar(*end))
        ++end;
    if (*end != '\0' && !isspace(static_cast<unsigned char>(*end)))
        return false;
    const std::string word(start, end);
    const size_t colon = word.rfind(':');
    if (colon == std::string::npos || colon == 0 || colon > CALL_NAME_MAX ||
        colon + 1 == word.size())
        return false;
    const std::string id = word.substr(colon + 1);
    for (char c : id)
        if (!isdigit(static_cast<unsigned char>(c)))
            return false;
    if (call)
        *call = word.substr(0, colon);
    if (oldProcess)
        *oldProcess = DWORD(strtoul(id.c_str(), nullptr, 10));
    return true;
}

bool StartFreshCopy(const char* call, DWORD* error)
{
    char path[MAX_PATH + 1] = "";
    const DWORD length = GetModuleFileNameA(nullptr, path, MAX_PATH);
    if (length == 0 || length >= MAX_PATH) {
        if (error)
            *error = length == 0 ? GetLastError() : ERROR_INSUFFICIENT_BUFFER;
        return false;
    }
    std::string commandLine = std::string("\"") + path + "\" " +
                              StuckRestartArguments(call, GetCurrentProcessId());
    STARTUPINFOA startup = {};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process = {};
    // Our environment and current folder, as the Run entry gave them to us.
    if (!CreateProcessA(path, &commandLine[0], nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                        &startup, &process)) {
        if (error)
            *error = GetLastError();
        return false;
    }
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    return true;
}

bool WaitForEarlierCopy(DWORD processId, DWORD timeoutMs)
{
    if (processId == 0 || processId == GetCurrentProcessId())
        return true;
    HANDLE process = OpenProcess(SYNCHRONIZE, FALSE, processId);
    if (!process)
        return true;  // gone already (or an id reused by somebody we may not see)
    const bool ended = WaitForSingleObject(process, timeoutMs) == WAIT_OBJECT_0;
    CloseHandle(process);
    return ended;
}
