#include "diag/Policy.h"

#include "diag/EventLog.h"
#include "diag/ListText.h"
#include "diag/Log.h"
#include "diag/Settings.h"

#include <windows.h>

#include <string.h>

#include <vector>

std::atomic<int> g_PolicyLog{-1};

namespace {

struct Place {
    HKEY root;
    const char* key;
    REGSAM view;  // 0: the program's own
    const char* name;
};

// Highest first: the machine's values win over the user's.
// Windows (and this Wine) show one key in both views; where the views differ, a value
// found only in the 64-bit one is named so.
const Place POLICY_PLACES[] = {
    {HKEY_LOCAL_MACHINE, POLICY_KEY, KEY_WOW64_32KEY, "HKLM\\Software\\Policies\\Ostrevan\\Vantrel-Bridge"},
    {HKEY_LOCAL_MACHINE, POLICY_KEY, KEY_WOW64_64KEY,
     "HKLM\\Software\\Policies\\Ostrevan\\Vantrel-Bridge (64-bit view)"},
    {HKEY_CURRENT_USER, POLICY_KEY, KEY_WOW64_32KEY, "HKCU\\Software\\Policies\\Ostrevan\\Vantrel-Bridge"},
    {HKEY_CURRENT_USER, POLICY_KEY, KEY_WOW64_64KEY,
     "HKCU\\Software\\Policies\\Ostrevan\\Vantrel-Bridge (64-bit view)"},
};

// Where the package puts what it was given; the package is 32-bit, and so is the
// program users get: both see the same view.
const Place MACHINE_PLACES[] = {
    {HKEY_LOCAL_MACHINE, MACHINE_KEY, 0, "HKLM\\Software\\Ostrevan\\Vantrel-Bridge"},
};

// The first place that holds the value: its type and bytes. False when none does.
template <size_t N>
bool FindValue(const Place (&places)[N], const char* name, unsigned maxBytes, DWORD* type,
               std::vector<BYTE>* data, const Place** found)
{
    for (const Place& place : places) {
        HKEY key;
        if (RegOpenKeyExA(place.root, place.key, 0, KEY_QUERY_VALUE | place.view, &key) != ERROR_SUCCESS)
            continue;
        DWORD size = 0;
        LONG result = RegQueryValueExA(key, name, nullptr, type, nullptr, &size);
        if (result == ERROR_SUCCESS) {
            // One byte more than asked for shows a value too long, without reading all of it.
            data->assign(size < maxBytes ? size : maxBytes, 0);
            DWORD got = static_cast<DWORD>(data->size());
            result = RegQueryValueExA(key, name, nullptr, type, data->data(), &got);
            if (result == ERROR_SUCCESS)
                data->resize(got);
            else if (result == ERROR_MORE_DATA)
                data->assign(maxBytes, 0);
        }
        RegCloseKey(key);
        if (result == ERROR_SUCCESS || result == ERROR_MORE_DATA) {
            *found = &place;
            return true;
        }
    }
    return false;
}

const char* TypeName(DWORD type)
{
    switch (type) {
    case REG_SZ: return "REG_SZ";
    case REG_EXPAND_SZ: return "REG_EXPAND_SZ";
    case REG_MULTI_SZ: return "REG_MULTI_SZ";
    case REG_DWORD: return "REG_DWORD";
    case REG_QWORD: return "REG_QWORD";
    case REG_BINARY: return "REG_BINARY";
    default: return "another type";
    }
}

void LogMalformed(const char* name, const Place* place, const std::string& why, const char* meaning)
{
    LogAlways("%s:Malformed value %s in %s: %s, %s", place->view ? "Policy" : "Settings", name,
              place->name, why.c_str(), meaning);
    ReportMalformedSetting(name, why.c_str(), place->name);
}

template <size_t N>
PolicyText ReadText(const Place (&places)[N], const char* name, unsigned maxChars, const char* meaning)
{
    PolicyText result;
    DWORD type = REG_NONE;
    std::vector<BYTE> data;
    const Place* place = nullptr;
    // Room for the characters, the NUL and one more to see a text too long.
    if (!FindValue(places, name, maxChars + 2, &type, &data, &place))
        return result;
    result.set = true;
    result.where = place->name;
    if (type != REG_SZ) {
        result.malformed = true;
        LogMalformed(name, place, std::string(TypeName(type)) + " where a REG_SZ belongs", meaning);
        return result;
    }
    std::string text(data.begin(), data.end());
    const size_t nul = text.find('\0');
    if (nul != std::string::npos)
        text.resize(nul);
    if (text.size() > maxChars) {
        result.malformed = true;
        LogMalformed(name, place, "longer than " + std::to_string(maxChars) + " characters", meaning);
        return result;
    }
    result.text = TrimBlanks(text);
    return result;
}

}  // namespace

PolicyText ReadPolicyText(const char* name, unsigned maxChars, const char* meaning)
{
    return ReadText(POLICY_PLACES, name, maxChars, meaning);
}

PolicyText ReadMachineText(const char* name, unsigned maxChars, const char* meaning)
{
    return ReadText(MACHINE_PLACES, name, maxChars, meaning);
}

PolicySwitch ReadPolicySwitch(const char* name, bool closed, const char* meaning)
{
    PolicySwitch result;
    DWORD type = REG_NONE;
    std::vector<BYTE> data;
    const Place* place = nullptr;
    if (!FindValue(POLICY_PLACES, name, 8, &type, &data, &place))
        return result;
    result.set = true;
    result.where = place->name;
    DWORD value = 0;
    std::string why;
    if (type != REG_DWORD || data.size() != sizeof value)
        why = std::string(TypeName(type)) + " where a REG_DWORD belongs";
    else {
        memcpy(&value, data.data(), sizeof value);
        if (value > 1)
            why = std::to_string(value) + " where 0 or 1 belongs";
    }
    if (!why.empty()) {
        result.malformed = true;
        result.on = closed;
        LogMalformed(name, place, why, meaning);
        return result;
    }
    result.on = value == 1;
    return result;
}

StartPolicies RefreshStartPolicies()
{
    StartPolicies policies;
    policies.log = ReadPolicySwitch(POLICY_LOG, false, "logging off");
    policies.enabled = ReadPolicySwitch(POLICY_ENABLED, false, "staying Suspended");
    g_PolicyLog = policies.log.set ? (policies.log.on ? 1 : 0) : -1;
    return policies;
}

bool LogWanted()
{
    const int forced = g_PolicyLog.load();
    return forced >= 0 ? forced == 1 : GetLog();
}

bool ExitAllowed()
{
    const PolicySwitch allow = ReadPolicySwitch(POLICY_ALLOW_EXIT, false, "Exit refused");
    return !allow.set || allow.on;
}

PolicySwitch PolicyNotify() { return ReadPolicySwitch(POLICY_NOTIFY, true, "telling the person at the PC"); }
PolicySwitch PolicyAskBeforeConnect()
{
    return ReadPolicySwitch(POLICY_ASK_BEFORE_CONNECT, true, "asking the person at the PC");
}

namespace {

int PolicyValue(const PolicySwitch& policy) { return policy.set ? (policy.on ? 1 : 0) : -1; }

}  // namespace

bool GetNotify() { return SettleSwitch(POLICY_NOTIFY, PolicyValue(PolicyNotify()), true); }

bool GetAskBeforeConnect()
{
    return SettleSwitch(POLICY_ASK_BEFORE_CONNECT, PolicyValue(PolicyAskBeforeConnect()), false);
}
