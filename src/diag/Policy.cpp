#include "diag/Policy.h"

#include "diag/EventLog.h"
#include "diag/ListText.h"
#include "diag/Log.h"
#include "diag/Settings.h"
#include "diag/SlipNotes.h"

#include <windows.h>

#include <string.h>

#include <vector>

std::atomic<int> g_PolicyLog{-1};

const MalformedEffect REFUSING_EVERY_VIEWER = {"refusing every viewer", 0, 0, false};
const MalformedEffect NOT_LISTENING = {"not listening", 0, 0, false};
const MalformedEffect STAYING_SUSPENDED = {"staying Suspended", 0, 0, true};
const MalformedEffect LOGGING_OFF = {"logging off", VT_EFFECT_NO_LOG, 0, true};
const MalformedEffect EXIT_REFUSED = {"Exit refused", VT_EFFECT_NO_EXIT, 0, true};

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

// How the keys are opened; a test puts a refusal in front of the real registry.
SettingsKeyOpener g_OpenPolicyKey = nullptr;

LONG OpenPolicyKey(HKEY root, const char* name, REGSAM access, HKEY* key)
{
    if (g_OpenPolicyKey)
        return g_OpenPolicyKey(root, name, 0, access, key);
    return RegOpenKeyExA(root, name, 0, access, key);
}

// How the look for a value went. Only "not found" means "not set": a key or a value
// that is there but cannot be read (refused, say) is no absence, and a value too long
// for the reader is not an empty one.
enum class Look { NOT_SET, FOUND, TOO_LONG, UNREADABLE };

// The first place that holds the value: its type and bytes (at most maxBytes; a longer
// value is TOO_LONG, with its type), or the error that kept it from being read.
template <size_t N>
Look FindValue(const Place (&places)[N], const char* name, unsigned maxBytes, DWORD* type,
               std::vector<BYTE>* data, const Place** found, LONG* error)
{
    for (const Place& place : places) {
        *found = &place;
        HKEY key;
        LONG result = OpenPolicyKey(place.root, place.key, KEY_QUERY_VALUE | place.view, &key);
        if (result == ERROR_FILE_NOT_FOUND)
            continue;
        if (result != ERROR_SUCCESS) {
            *error = result;
            return Look::UNREADABLE;
        }
        // Read at once into room for the longest value the caller takes and one byte
        // more: a longer one answers ERROR_MORE_DATA, and nothing of it is used.
        data->assign(maxBytes, 0);
        DWORD got = maxBytes;
        result = RegQueryValueExA(key, name, nullptr, type, data->data(), &got);
        RegCloseKey(key);
        if (result == ERROR_FILE_NOT_FOUND)
            continue;
        if (result == ERROR_SUCCESS) {
            data->resize(got < maxBytes ? got : maxBytes);
            return Look::FOUND;
        }
        data->clear();
        if (result == ERROR_MORE_DATA)
            return Look::TOO_LONG;
        *error = result;
        return Look::UNREADABLE;
    }
    return Look::NOT_SET;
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
    default: return nullptr;
    }
}

Flaw WrongType(DWORD type, const char* belongs)
{
    const char* name = TypeName(type);
    if (!name)
        return {std::string("another type where a ") + belongs + " belongs", EventText(VT_FLAW_ANOTHER_TYPE, {belongs})};
    return {std::string(name) + " where a " + belongs + " belongs", EventText(VT_FLAW_WRONG_TYPE, {name, belongs})};
}

Flaw Unreadable(LONG error)
{
    const std::string code = std::to_string(error);
    return {"cannot be read (error " + code + ")", EventText(VT_FLAW_UNREADABLE, {code})};
}

// A REG_DWORD that is not four bytes long (longer than room: more than that many).
Flaw WrongSize(size_t bytes, bool more)
{
    const std::string count = std::to_string(bytes);
    return {"REG_DWORD of " + std::string(more ? "more than " : "") + count + " bytes where 4 belong",
            EventText(VT_FLAW_WRONG_SIZE, {more ? EventText(VT_REASON_MORE_THAN, {count}) : count})};
}

Flaw OutOfRange(DWORD value, DWORD low, DWORD high)
{
    const std::string number = std::to_string(value);
    if (low == 0 && high == 1)
        return {number + " where 0 or 1 belongs", EventText(VT_FLAW_NOT_A_SWITCH, {FormatEventNumber(value)})};
    return {number + " where " + std::to_string(low) + " to " + std::to_string(high) + " belongs",
            EventText(VT_FLAW_OUT_OF_RANGE, {FormatEventNumber(value), FormatEventNumber(low), FormatEventNumber(high)})};
}

void LogMalformed(const char* name, const Place* place, const Flaw& flaw, const MalformedEffect& effect)
{
    if (effect.once && !SlipNotes().FirstSaying(name, std::string(place->name) + ": " + flaw.line))
        return;
    // help: troubleshooting.htm
    LogAlways("%s:Malformed value %s in %s: %s, %s", place->view ? "Policy" : "Settings", name,
              place->name, flaw.line.c_str(), effect.line);
    const std::string shown = flaw.shown.empty() ? flaw.line : flaw.shown;
    if (effect.wording == 0) {
        ReportMalformedSetting(name, shown.c_str(), place->name);
        return;
    }
    const std::string does = effect.insert ? EventText(effect.wording, {FormatEventNumber(effect.insert)})
                                           : EventText(effect.wording);
    ReportBridgeEvent(VT_EVENT_MALFORMED_SETTING_WORKED_AROUND, {name, shown, place->name, does});
}

template <size_t N>
PolicyText ReadText(const Place (&places)[N], const char* name, unsigned maxChars, const MalformedEffect* effect)
{
    PolicyText result;
    DWORD type = REG_NONE;
    std::vector<BYTE> data;
    const Place* place = nullptr;
    LONG error = 0;
    // Room for the characters, the NUL and one more to see a text too long.
    const Look look = FindValue(places, name, maxChars + 2, &type, &data, &place, &error);
    if (look == Look::NOT_SET)
        return result;
    result.set = true;
    result.where = place->name;
    // Every way a value can be unusable fails closed the same way: a cut, empty or
    // unread list would otherwise count as "every address".
    Flaw flaw;
    std::string text(data.begin(), data.end());
    if (look == Look::UNREADABLE)
        flaw = Unreadable(error);
    else if (type != REG_SZ)
        flaw = WrongType(type, "REG_SZ");
    else if (look == Look::TOO_LONG)
        flaw = TooLongFlaw(maxChars);
    else {
        // One NUL may end the text; one anywhere else would hide what follows it.
        if (!text.empty() && text.back() == '\0')
            text.pop_back();
        if (text.find('\0') != std::string::npos)
            flaw = {"a NUL character inside the text", EventText(VT_FLAW_NUL_INSIDE)};
        else if (text.size() > maxChars)
            flaw = TooLongFlaw(maxChars);
    }
    if (flaw.Found()) {
        result.malformed = true;
        if (effect)
            LogMalformed(name, place, flaw, *effect);
        return result;
    }
    result.text = TrimBlanks(text);
    return result;
}

}  // namespace

Flaw TooLongFlaw(unsigned maxChars)
{
    return {"longer than " + std::to_string(maxChars) + " characters",
            EventText(VT_FLAW_TOO_LONG, {FormatEventNumber(maxChars)})};
}

void SetPolicyKeyOpener(SettingsKeyOpener open) { g_OpenPolicyKey = open; }

PolicyText ReadPolicyText(const char* name, unsigned maxChars, const MalformedEffect* effect)
{
    return ReadText(POLICY_PLACES, name, maxChars, effect);
}

PolicyText ReadMachineText(const char* name, unsigned maxChars, const MalformedEffect* effect)
{
    return ReadText(MACHINE_PLACES, name, maxChars, effect);
}

namespace {

template <size_t N>
PolicyNumber ReadNumber(const Place (&places)[N], const char* name, DWORD low, DWORD high, DWORD closed,
                        const MalformedEffect* effect)
{
    PolicyNumber result;
    DWORD type = REG_NONE;
    std::vector<BYTE> data;
    const Place* place = nullptr;
    LONG error = 0;
    // Room for a REG_DWORD written with eight bytes, to name it for what it is.
    constexpr unsigned ROOM = 8;
    const Look look = FindValue(places, name, ROOM, &type, &data, &place, &error);
    if (look == Look::NOT_SET)
        return result;
    result.set = true;
    result.where = place->name;
    DWORD value = 0;
    Flaw flaw;
    if (look == Look::UNREADABLE)
        flaw = Unreadable(error);
    else if (look == Look::TOO_LONG && type == REG_DWORD)
        flaw = WrongSize(ROOM, true);
    else if (look == Look::TOO_LONG || type != REG_DWORD)
        flaw = WrongType(type, "REG_DWORD");
    else if (data.size() != sizeof value)
        flaw = WrongSize(data.size(), false);
    else {
        memcpy(&value, data.data(), sizeof value);
        if (value < low || value > high)
            flaw = OutOfRange(value, low, high);
    }
    if (flaw.Found()) {
        result.malformed = true;
        result.value = closed;
        if (effect)
            LogMalformed(name, place, flaw, *effect);
        return result;
    }
    result.value = value;
    return result;
}

}  // namespace

PolicyNumber ReadPolicyNumber(const char* name, DWORD low, DWORD high, DWORD closed,
                              const MalformedEffect* effect)
{
    return ReadNumber(POLICY_PLACES, name, low, high, closed, effect);
}

PolicyNumber ReadMachineNumber(const char* name, DWORD low, DWORD high, DWORD closed,
                               const MalformedEffect* effect)
{
    return ReadNumber(MACHINE_PLACES, name, low, high, closed, effect);
}

PolicySwitch ReadPolicySwitch(const char* name, bool closed, const MalformedEffect* effect)
{
    const PolicyNumber number = ReadPolicyNumber(name, 0, 1, closed ? 1 : 0, effect);
    PolicySwitch result;
    result.set = number.set;
    result.malformed = number.malformed;
    result.on = number.value == 1;
    result.where = number.where;
    return result;
}

StartPolicies RefreshStartPolicies()
{
    StartPolicies policies;
    policies.log = ReadPolicySwitch(POLICY_LOG, false, &LOGGING_OFF);
    policies.enabled = ReadPolicySwitch(POLICY_ENABLED, false, &STAYING_SUSPENDED);
    g_PolicyLog = policies.log.set ? (policies.log.on ? 1 : 0) : -1;
    if (!policies.log.malformed)
        SlipNotes().Forget(POLICY_LOG);
    if (!policies.enabled.malformed)
        SlipNotes().Forget(POLICY_ENABLED);
    return policies;
}

bool ExitAllowed()
{
    const PolicySwitch allow = ReadPolicySwitch(POLICY_ALLOW_EXIT, false, &EXIT_REFUSED);
    if (!allow.malformed)
        SlipNotes().Forget(POLICY_ALLOW_EXIT);
    return !allow.set || allow.on;
}

namespace {

bool SameText(const PolicyText& a, const PolicyText& b)
{
    return a.set == b.set && a.malformed == b.malformed && a.text == b.text && a.where == b.where;
}

bool SameSwitch(const PolicySwitch& a, const PolicySwitch& b)
{
    return a.set == b.set && a.malformed == b.malformed && a.on == b.on && a.where == b.where;
}

}  // namespace

RelayPolicies PeekRelayPolicies()
{
    RelayPolicies policies;
    // The lengths the relay's reading takes (its room for a long list of ranges).
    policies.allowedViewers = ReadPolicyText(POLICY_ALLOWED_VIEWERS, RELAY_POLICY_TEXT_CHARS, nullptr);
    policies.listenAddress = ReadPolicyText(POLICY_LISTEN_ADDRESS, RELAY_POLICY_TEXT_CHARS, nullptr);
    policies.askBeforeConnect = ReadPolicySwitch(POLICY_ASK_BEFORE_CONNECT, true, nullptr);
    return policies;
}

bool SameRelayPolicies(const RelayPolicies& a, const RelayPolicies& b)
{
    return SameText(a.allowedViewers, b.allowedViewers) && SameText(a.listenAddress, b.listenAddress) &&
           SameSwitch(a.askBeforeConnect, b.askBeforeConnect);
}
