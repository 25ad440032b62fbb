#include "diag/SettingOrder.h"

#include "diag/EventLog.h"
#include "diag/Log.h"
#include "diag/Policy.h"
#include "diag/Settings.h"
#include "diag/SlipNotes.h"

#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <string>

namespace {

// "Log" is the Part's text value, read as GetLog reads it: always an answer.
bool ReadUserLog(const SettingRule&, DWORD* value)
{
    *value = GetLog() ? 1 : 0;
    return true;
}

// So is "Enabled", as GetEnabled reads it.
bool ReadUserEnabled(const SettingRule&, DWORD* value)
{
    *value = GetEnabled() ? 1 : 0;
    return true;
}

bool ReadUserDword(const SettingRule& rule, DWORD* value)
{
    return ReadDwordSetting(rule.name, value) && *value >= rule.low && *value <= rule.high;
}

// The user's Log as Configure chose it this run when it could not be stored (-1: none).
std::atomic<int> g_ChosenLog{-1};
// A viewer's trace request, from its set-up to the end of its visit.
std::atomic<bool> g_ViewerTrace{false};
// Counts the settlings of g_LogEnabled (SettleLogSwitch).
std::atomic<unsigned> g_LogRound{0};

Settled From(DWORD value, SettledFrom from, bool malformed = false)
{
    Settled settled;
    settled.value = value;
    settled.from = from;
    settled.malformed = malformed;
    return settled;
}

// What the settings file gives for a value.
enum class IniLook { ABSENT, TAKEN, PASSED_OVER };

// A whole decimal number, and after it nothing or a blank and then anything but a digit:
// the file's own notes ("1 ; ask first", "30 min"), which the program has always read
// past. A text that does not begin with a digit, whose digits run into something else
// ("l5", "0x1E", "20s") or that is written in groups ("1 440"), is no number.
bool WholeNumber(const char* text, DWORD* value)
{
    while (*text == '0' && text[1] >= '0' && text[1] <= '9')
        ++text;  // leading zeros say nothing
    const char* end = text;
    while (*end >= '0' && *end <= '9')
        ++end;
    const size_t digits = static_cast<size_t>(end - text);
    if (digits == 0 || digits > 10)
        return false;
    if (*end != '\0' && *end != ' ' && *end != '\t' && *end != ';')
        return false;
    // "1 440" is a number written in groups, not 1 and a note: no number at all.
    const char* note = end;
    while (*note == ' ' || *note == '\t')
        ++note;
    if (*note >= '0' && *note <= '9')
        return false;
    const unsigned long long number = strtoull(std::string(text, digits).c_str(), nullptr, 10);
    if (number > 0xFFFFFFFFull)
        return false;
    *value = static_cast<DWORD>(number);
    return true;
}

IniLook ReadIniEntry(const SettingRule& rule, DWORD* value)
{
    const std::string slipName = std::string("[Settings] ") + rule.name;
    char text[500];
    std::string shown;
    if (!ReadIniText("Settings", rule.name, text, sizeof text)) {
        // Too long to be read whole: its beginning, which needs no words of any language.
        GetPrivateProfileStringA("Settings", rule.name, "", text, sizeof text, g_IniPath);
        shown = std::string(text, strnlen(text, 60)) + "...";
    } else if (text[0] == '\0') {
        SlipNotes().Forget(slipName);
        return IniLook::ABSENT;
    } else if (WholeNumber(text, value) && *value >= rule.low && *value <= rule.high) {
        SlipNotes().Forget(slipName);
        return IniLook::TAKEN;
    } else {
        shown = text;
    }
    if (SlipNotes().FirstSaying(slipName, shown)) {
        // help: troubleshooting.htm
        LogAlways("Settings:Entry %s of [Settings] in %s is passed over: \"%s\" is not a whole number from %lu to %lu",
                  rule.name, g_IniPath, shown.c_str(), static_cast<unsigned long>(rule.low),
                  static_cast<unsigned long>(rule.high));
        ReportBridgeEvent(VT_EVENT_SETTINGS_ENTRY_PASSED_OVER,
                          {rule.name, shown, g_IniPath, FormatEventNumber(rule.low), FormatEventNumber(rule.high)});
    }
    return IniLook::PASSED_OVER;
}

// What the bridge does instead of a malformed value, by the value.
const MalformedEffect TELLING = {"telling the person at the PC", VT_EFFECT_NOTIFIES, 0, true};
const MalformedEffect ASKING = {"asking the person at the PC", VT_EFFECT_ASKS, 0, true};
const MalformedEffect WAITING_15_SECONDS = {"waiting 15 seconds for an answer", VT_EFFECT_ASK_DEFAULT_TIME, 15, true};
const MalformedEffect SHOWING_THE_BAR = {"showing the bar while a viewer is in control", VT_EFFECT_SHOWS_BAR, 0,
                                        true};
const MalformedEffect IDLE_ONE_MINUTE = {"ending a visit after 1 minute without traffic", VT_EFFECT_IDLE_ONE_MINUTE,
                                         0, true};
const MalformedEffect VISIT_ONE_MINUTE = {"ending every visit after 1 minute", VT_EFFECT_VISIT_ONE_MINUTE, 0, true};

}  // namespace

// name, places, low, high, default, closed, what a malformed value makes the bridge do.
const SettingRule SETTING_LOG = {POLICY_LOG, FROM_POLICY | FROM_USER, 0, 1, 0, 0, &LOGGING_OFF, ReadUserLog};
const SettingRule SETTING_ENABLED = {POLICY_ENABLED, FROM_POLICY | FROM_USER, 0, 1, 1, 0, &STAYING_SUSPENDED,
                                     ReadUserEnabled};
const SettingRule SETTING_NOTIFY = {POLICY_NOTIFY, FROM_POLICY | FROM_INI | FROM_USER, 0, 1, 1, 1, &TELLING, nullptr};
const SettingRule SETTING_ASK_BEFORE_CONNECT = {POLICY_ASK_BEFORE_CONNECT, FROM_POLICY | FROM_INI | FROM_USER, 0, 1,
                                                0, 1, &ASKING, nullptr};
// The question's time: a malformed one keeps the default, so that the question is still
// asked and silence still denies.
const SettingRule SETTING_ASK_TIMEOUT_SECONDS = {POLICY_ASK_TIMEOUT_SECONDS, FROM_POLICY | FROM_INI | FROM_MACHINE, 5,
                                                 300, 15, 15, &WAITING_15_SECONDS, nullptr};
const SettingRule SETTING_SHOW_INDICATOR = {POLICY_SHOW_INDICATOR, FROM_POLICY | FROM_INI | FROM_MACHINE, 0, 1, 1, 1,
                                            &SHOWING_THE_BAR, nullptr};
// At most a day without traffic, and a week for a visit: longer is no limit an
// administrator means, and is more likely a slip of a digit.
const SettingRule SETTING_IDLE_MINUTES = {POLICY_IDLE_MINUTES, FROM_POLICY | FROM_INI | FROM_MACHINE, 0, 1440, 0, 1,
                                          &IDLE_ONE_MINUTE, nullptr};
const SettingRule SETTING_MAX_VISIT_MINUTES = {POLICY_MAX_VISIT_MINUTES, FROM_POLICY | FROM_INI | FROM_MACHINE, 0,
                                               10080, 0, 1, &VISIT_ONE_MINUTE, nullptr};

namespace {

Settled Weigh(const SettingRule& rule, int policy, int chosen)
{
    // 1. The administrator's policy wins over everything below.
    if (rule.places & FROM_POLICY) {
        if (policy == READ_IT) {
            const PolicyNumber read = ReadPolicyNumber(rule.name, rule.low, rule.high, rule.closed, rule.effect);
            if (read.set)
                return From(read.value, SettledFrom::POLICY, read.malformed);
        } else if (policy >= 0) {
            return From(static_cast<DWORD>(policy), SettledFrom::POLICY);
        }
    }
    // 2. The settings file beside the program, the administrator's own.
    if (rule.places & FROM_INI) {
        DWORD fromIni = 0;
        if (ReadIniEntry(rule, &fromIni) == IniLook::TAKEN)
            return From(fromIni, SettledFrom::INI);
    }
    // 3. The machine's value, which the package writes.
    if (rule.places & FROM_MACHINE) {
        const PolicyNumber machine = ReadMachineNumber(rule.name, rule.low, rule.high, rule.closed, rule.effect);
        if (machine.set)
            return From(machine.value, SettledFrom::MACHINE, machine.malformed);
    }
    // 4. The user's own choice (Configure).
    if (rule.places & FROM_USER) {
        if (chosen >= 0)
            return From(static_cast<DWORD>(chosen), SettledFrom::USER);
        DWORD fromUser = 0;
        if ((rule.readUser ? rule.readUser : ReadUserDword)(rule, &fromUser))
            return From(fromUser, SettledFrom::USER);
    }
    return From(rule.fallback, SettledFrom::DEFAULT);
}

}  // namespace

Settled SettleSetting(const SettingRule& rule, int policy, int chosen)
{
    InitPaths();
    const Settled settled = Weigh(rule, policy, chosen);
    // A registry slip no longer in effect: the next one is news. Only a settling that read
    // the policy itself knows: one handed the policy's value (the Log switch's, at every
    // settling) has not seen whether it is still malformed.
    if (policy == READ_IT && !settled.malformed)
        SlipNotes().Forget(rule.name);
    return settled;
}

Settled SettleSetting(const SettingRule& rule, const PolicySwitch& policy)
{
    return SettleSetting(rule, policy.set ? (policy.on ? 1 : 0) : -1);
}

bool GetNotify() { return SettleSetting(SETTING_NOTIFY).value == 1; }
bool GetAskBeforeConnect() { return SettleSetting(SETTING_ASK_BEFORE_CONNECT).value == 1; }
unsigned AskTimeoutSeconds() { return SettleSetting(SETTING_ASK_TIMEOUT_SECONDS).value; }
bool ShowIndicator() { return SettleSetting(SETTING_SHOW_INDICATOR).value == 1; }
unsigned IdleMinutes() { return SettleSetting(SETTING_IDLE_MINUTES).value; }
unsigned MaxVisitMinutes() { return SettleSetting(SETTING_MAX_VISIT_MINUTES).value; }

Settled LogSetting() { return SettleSetting(SETTING_LOG, g_PolicyLog.load(), g_ChosenLog.load()); }

void SettleLogSwitch()
{
    // The main thread (start, Configure, a policy change) and the set-up's thread (a
    // viewer's request) may settle at once: whoever finds that another settled while it
    // weighed weighs again, so that the last word is weighed on the last inputs.
    for (;;) {
        unsigned round = g_LogRound.load();
        // 5. A viewer's request adds traces to the user's choice; the policy's word stands.
        const Settled log = LogSetting();
        g_LogEnabled = log.value == 1 || (!log.Forced() && g_ViewerTrace.load()) ? 1 : 0;
        if (g_LogRound.compare_exchange_strong(round, round + 1))
            return;
    }
}

bool ChooseLog(bool on)
{
    const bool stored = SetLog(on);
    g_ChosenLog = stored ? -1 : (on ? 1 : 0);
    SettleLogSwitch();
    return stored;
}

void BeginViewerTrace()
{
    g_ViewerTrace = true;
    SettleLogSwitch();
}

void EndViewerTrace()
{
    if (g_ViewerTrace.exchange(false))
        SettleLogSwitch();
}
