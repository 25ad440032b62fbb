#include "shell/SelfRestart.h"

#include "diag/Log.h"

#include <ctype.h>
#include <errno.h>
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

// As the product key is named in the log.
constexpr const char* USER_PRODUCT_KEY_NAME = "HKCU\\Software\\Ostrevan\\Vantrel-Bridge";

const char* TypeName(DWORD type)
{
    switch (type) {
    case REG_EXPAND_SZ: return "REG_EXPAND_SZ";
    case REG_MULTI_SZ: return "REG_MULTI_SZ";
    case REG_DWORD: return "REG_DWORD";
    case REG_QWORD: return "REG_QWORD";
    case REG_BINARY: return "REG_BINARY";
    default: return "another type";
    }
}

// The whole value, however long: a record cut to a reader's buffer would count as fewer
// restarts than it holds. Only "not found" (key or value) means no record.
bool ReadRecord(std::string* text, std::string* why)
{
    text->clear();
    HKEY key;
    LONG result = RegOpenKeyExA(HKEY_CURRENT_USER, USER_PRODUCT_KEY, 0, KEY_QUERY_VALUE, &key);
    if (result == ERROR_FILE_NOT_FOUND)
        return true;
    if (result != ERROR_SUCCESS) {
        *why = "cannot be read (error " + std::to_string(result) + ")";
        return false;
    }
    std::string data(256, '\0');
    DWORD type = REG_NONE;
    for (int tries = 0;; ++tries) {
        DWORD size = DWORD(data.size());
        result = RegQueryValueExA(key, VT_STUCK_RESTARTS_VALUE, nullptr, &type,
                                  reinterpret_cast<BYTE*>(&data[0]), &size);
        if (result == ERROR_MORE_DATA && tries < 4) {
            // Room for what it holds now (it may grow meanwhile: asked again).
            data.assign(size_t(size) + 2, '\0');
            continue;
        }
        if (result == ERROR_SUCCESS)
            data.resize(size);
        break;
    }
    RegCloseKey(key);
    if (result == ERROR_FILE_NOT_FOUND)
        return true;
    if (result != ERROR_SUCCESS) {
        *why = "cannot be read (error " + std::to_string(result) + ")";
        return false;
    }
    if (type != REG_SZ) {
        *why = std::string(TypeName(type)) + " where a REG_SZ belongs";
        return false;
    }
    // One NUL may end the text; one anywhere else would hide what follows it.
    if (!data.empty() && data.back() == '\0')
        data.pop_back();
    if (data.find('\0') != std::string::npos) {
        *why = "a NUL character inside the text";
        return false;
    }
    *text = data;
    return true;
}

void WriteRecord(const std::string& text)
{
    // Once a process: a key that refuses us refuses every time.
    static bool told = false;
    HKEY key;
    LONG result = RegCreateKeyExA(HKEY_CURRENT_USER, USER_PRODUCT_KEY, 0, nullptr, 0,
                                  KEY_SET_VALUE, nullptr, &key, nullptr);
    if (result == ERROR_SUCCESS) {
        result = RegSetValueExA(key, VT_STUCK_RESTARTS_VALUE, 0, REG_SZ,
                                reinterpret_cast<const BYTE*>(text.c_str()),
                                DWORD(text.size() + 1));
        RegCloseKey(key);
    }
    if (result != ERROR_SUCCESS && !told) {
        told = true;
        // help: troubleshooting.htm
        LogAlways("SelfRestart:Could not write %s in %s (error %ld): this restart is not "
                  "counted",
                  VT_STUCK_RESTARTS_VALUE, USER_PRODUCT_KEY_NAME, static_cast<long>(result));
    }
}

// The record's times: numbers of milliseconds, separated by commas (blanks around them
// allowed); false for anything else, a sign included (strtoull would take "-1" as a time
// just short of the largest).
bool ParseTimes(const std::string& text, std::vector<unsigned long long>* times)
{
    times->clear();
    size_t i = 0;
    auto blanks = [&] {
        while (i < text.size() && (text[i] == ' ' || text[i] == '\t'))
            ++i;
    };
    blanks();
    if (i == text.size())
        return true;  // no restarts
    for (;;) {
        blanks();
        const size_t start = i;
        while (i < text.size() && text[i] >= '0' && text[i] <= '9')
            ++i;
        if (i == start || i - start > 20)
            return false;
        errno = 0;
        const unsigned long long t = strtoull(text.substr(start, i - start).c_str(), nullptr, 10);
        if (errno == ERANGE)
            return false;
        times->push_back(t);
        blanks();
        if (i == text.size())
            return true;
        if (text[i] != ',')
            return false;
        ++i;
    }
}

// At most this much of a record that is not ours goes into the log.
constexpr size_t QUOTED_RECORD_MAX = 64;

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

DWORD SessionEndWaitSeconds()
{
    char text[32] = "";
    const DWORD length = GetEnvironmentVariableA("VT_SESSION_END_WAIT_S", text, sizeof text);
    if (length == 0 || length >= sizeof text)
        return VT_SESSION_END_WAIT_DEFAULT_S;
    char* end = nullptr;
    const unsigned long seconds = strtoul(text, &end, 10);
    if (end == text || *end != '\0' || seconds < 1 || seconds > 3600)
        return VT_SESSION_END_WAIT_DEFAULT_S;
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
    if (!m_Record.read)
        return times;
    std::string text, why;
    std::vector<unsigned long long> all;
    if (m_Record.read(&text, &why) && !ParseTimes(text, &all)) {
        why = "\"" + text.substr(0, QUOTED_RECORD_MAX) +
              (text.size() > QUOTED_RECORD_MAX ? "...\"" : "\"") + " is not a list of times";
    }
    if (!why.empty()) {
        // Counted as none, a record nobody can read would let the bridge restart for ever;
        // counted as the limit, one bad value would strand an unattended PC for the hour.
        // One restart more, which writes the record anew, and the bound holds after it.
        times.assign(VT_STUCK_RESTARTS_PER_HOUR - 1, now);
        // help: troubleshooting.htm
        LogAlways("SelfRestart:Malformed value %s in %s: %s, counted as %u restarts just now",
                  VT_STUCK_RESTARTS_VALUE, USER_PRODUCT_KEY_NAME, why.c_str(),
                  unsigned(times.size()));
        return times;
    }
    unsigned ahead = 0;
    for (unsigned long long t : all) {
        if (t > now + VT_STUCK_TIME_AHEAD_MS)
            ++ahead;  // the next write leaves it out
        else if (t + HOUR_MS > now)
            times.push_back(t);
    }
    if (ahead)
        // help: troubleshooting.htm
        LogAlways("SelfRestart:%u restart times in %s are more than %u s ahead of the clock, "
                  "not counted",
                  ahead, VT_STUCK_RESTARTS_VALUE, unsigned(VT_STUCK_TIME_AHEAD_MS / 1000));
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
        m_Number = unsigned(times.size());
        m_Pending.clear();
        return SELF_GIVE_UP;
    }
    times.push_back(now);
    m_Pending.clear();
    for (unsigned long long t : times)
        m_Pending += (m_Pending.empty() ? "" : ",") + std::to_string(t);
    m_Number = unsigned(times.size());
    // Counted again from now should the copy not start.
    m_Since = now;
    return SELF_RESTART;
}

void CSelfRestart::Started()
{
    if (m_Pending.empty())
        return;
    if (m_Record.write)
        m_Record.write(m_Pending);
    m_Pending.clear();
}

void CSessionEndWait::Asked(DWORD now)
{
    m_Asked = true;
    m_Since = now;
}

void CSessionEndWait::Answered() { m_Asked = false; }

CSessionEndWait::Hold CSessionEndWait::Look(DWORD now)
{
    if (!m_Asked)
        return HOLD_NONE;
    if (now - m_Since < m_LimitMs)
        return HOLD_WAITING;
    m_Asked = false;
    return HOLD_LAPSED;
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
