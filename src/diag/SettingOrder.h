// The one order in which the places that may give a value are asked, highest first: the
// administrator's policy, the settings file beside the program ([Settings] of
// VantrelBridge.ini), the machine's value the package wrote
// (HKLM\Software\Ostrevan\Vantrel-Bridge), the user's own (Configure), the value's default;
// for the trace log, a viewer's trace request comes last. Each value names the places it
// has; the order among them is written here alone, and every reader asks it.
//
// A policy or machine value that cannot be taken whole (another type, out of range, a
// value that is there but cannot be read) is malformed: its "Malformed value" line and
// event, and it counts as the value's closed side. An entry of the settings file that is
// not a whole number within its range is passed over, with a line and event 1013, and the
// places below decide: the file is read strictly, not by ReadIniInt's leading number,
// which reads "thirty" as 0 and so a slip in a limit as no limit. A user value out of
// range is passed over too. A slip is said once until it changes (diag/SlipNotes.h).
#pragma once

#include "diag/Policy.h"

#include <windows.h>

enum SettingPlace : unsigned {
    FROM_POLICY = 1,
    FROM_INI = 2,
    FROM_MACHINE = 4,
    FROM_USER = 8,
};

struct SettingRule;
// Reads the user's own value; false when there is none to take.
using UserReader = bool (*)(const SettingRule& rule, DWORD* value);

struct SettingRule {
    const char* name;     // the same name in every place (POLICY_ constant)
    unsigned places;      // SettingPlace bits
    DWORD low, high;      // what it may be, both included
    DWORD fallback;       // when no place gives it
    DWORD closed;         // what a malformed policy or machine value counts as
    const MalformedEffect* effect;  // what the bridge does instead, for the line and event
    UserReader readUser;  // null: a REG_DWORD of the product key, within low to high
};

// The values, in the places each has. The limits' closed side is their tightest: an
// administrator who wrote one that cannot be read wanted a limit, not none.
extern const SettingRule SETTING_LOG;                  // policy, user ("Log" as text); off
extern const SettingRule SETTING_ENABLED;              // policy, user ("Enabled" as text); on
extern const SettingRule SETTING_NOTIFY;               // policy, ini, user; on
extern const SettingRule SETTING_ASK_BEFORE_CONNECT;   // policy, ini, user; off
extern const SettingRule SETTING_ASK_TIMEOUT_SECONDS;  // policy, ini, machine; 5 to 300, 15
extern const SettingRule SETTING_SHOW_INDICATOR;       // policy, ini, machine; on
extern const SettingRule SETTING_IDLE_MINUTES;         // policy, ini, machine; 0 (none) to 1440
extern const SettingRule SETTING_MAX_VISIT_MINUTES;    // policy, ini, machine; 0 (none) to 10080

enum class SettledFrom { POLICY, INI, MACHINE, USER, DEFAULT };

struct Settled {
    DWORD value = 0;
    SettledFrom from = SettledFrom::DEFAULT;
    bool malformed = false;  // a malformed policy or machine value: value is the closed side
    bool Forced() const { return from == SettledFrom::POLICY; }
};

// In place of a place's own reading: the caller has it already.
constexpr int READ_IT = -2;
// The value that counts, read anew: a malformed value says its line at each reading, so
// a part reads its value once where it takes effect (at a Start, at a visit). policy: the policy's value as the caller read it
// before (-1 not set), so that its malformed line is not said again; chosen: the user's
// value as the user has just chosen it, which counts even where it could not be stored.
Settled SettleSetting(const SettingRule& rule, int policy = READ_IT, int chosen = READ_IT);
// The same with the policy's switch as RefreshStartPolicies read it.
Settled SettleSetting(const SettingRule& rule, const PolicySwitch& policy);

// The values as the program's parts use them.
bool GetNotify();
bool GetAskBeforeConnect();
unsigned AskTimeoutSeconds();
bool ShowIndicator();
unsigned IdleMinutes();      // 0: no limit
unsigned MaxVisitMinutes();  // 0: no limit

// g_LogEnabled's one writer. The order for "Log", with the policy as RefreshStartPolicies
// last read it and the user's choice of this run (ChooseLog) over the stored one, and with
// a viewer's trace request on top of the user's for the rest of its visit.
void SettleLogSwitch();
// The trace log as Configure shows it (no viewer's request in it).
Settled LogSetting();
// Configure's box: stored as the user's "Log"; for this run it counts even when it could
// not be stored. False: not stored.
bool ChooseLog(bool on);
// A viewer asked for traces (bit 7 of its settings byte): for its visit, which
// EndViewerTrace ends (and settles the switch again only when a request was on).
void BeginViewerTrace();
void EndViewerTrace();
