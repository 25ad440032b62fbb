// What an administrator sets by policy: the values under
// HKLM\Software\Policies\Ostrevan\Vantrel-Bridge, then the same key under HKCU (the
// machine's values win). A policy value wins over the settings file and over the user's
// own choices, and the user cannot change it.
//
// Each value is read by its type: the lists and addresses as REG_SZ, the switches as
// REG_DWORD 0 or 1. Anything else there (another type, another number, a text too long,
// a NUL inside the text, a key or value that is there but cannot be read) is malformed:
// the reader logs a line naming the value and where it lies, and the caller fails
// closed, as it does on a malformed entry of the settings file. Only a key or value that
// is not there at all counts as not set.
//
// Windows shares HKLM\Software\Policies between its 32- and 64-bit views, while Wine
// redirects it for a 32-bit program: each root is read in the 32-bit view, then in the
// 64-bit view, so that a value written either way is found on both.
#pragma once

#include "diag/Settings.h"

#include <atomic>
#include <string>

constexpr const char* POLICY_KEY = "Software\\Policies\\Ostrevan\\Vantrel-Bridge";
// The machine's own values, which the package writes (ALLOWEDVIEWERS): below the
// settings file, above the defaults.
constexpr const char* MACHINE_KEY = "Software\\Ostrevan\\Vantrel-Bridge";

// The values, by the names an administrator's templates write.
constexpr const char* POLICY_ALLOWED_VIEWERS = "AllowedViewers";
constexpr const char* POLICY_LISTEN_ADDRESS = "ListenAddress";
constexpr const char* POLICY_LOG = "Log";
constexpr const char* POLICY_ENABLED = "Enabled";
constexpr const char* POLICY_ALLOW_EXIT = "AllowExit";
constexpr const char* POLICY_NOTIFY = "Notify";
constexpr const char* POLICY_ASK_BEFORE_CONNECT = "AskBeforeConnect";
constexpr const char* POLICY_ASK_TIMEOUT_SECONDS = "AskTimeoutSeconds";
constexpr const char* POLICY_SHOW_INDICATOR = "ShowIndicator";
constexpr const char* POLICY_IDLE_MINUTES = "IdleMinutes";
constexpr const char* POLICY_MAX_VISIT_MINUTES = "MaxVisitMinutes";

// A REG_SZ policy value.
struct PolicyText {
    bool set = false;        // the administrator set it (well formed or not)
    bool malformed = false;  // set, but unusable: fail closed
    std::string text;        // without the blanks around it
    std::string where;       // e.g. "HKLM\Software\Policies\Ostrevan\Vantrel-Bridge"
};

// A REG_DWORD 0/1 policy value.
struct PolicySwitch {
    bool set = false;
    bool malformed = false;
    bool on = false;  // for a malformed value, the closed side the caller named
    std::string where;
};

// A REG_DWORD policy or machine value with a range of its own.
struct PolicyNumber {
    bool set = false;
    bool malformed = false;
    DWORD value = 0;  // for a malformed value, the closed side the caller named
    std::string where;
};

// What the bridge does about a malformed value, as its line says it ("refusing every
// viewer") and its event. Without a list, an address or Enabled the relay serves nobody:
// Error 1010. The other values the bridge works around with their closed side and goes on
// serving: Warning 1012, whose wording says the same in the build's language. A value
// read at each question, visit, menu or announced policy change says its slip once, and
// again only when it is malformed otherwise, or after it was read sound or was gone
// (diag/SlipNotes.h): any program may announce a policy change as often as it likes. The
// list and the address are read at each Start, and say it there each time, so that a
// Start that serves nobody says why.
struct MalformedEffect {
    const char* line;
    unsigned wording;  // 0: the relay serves nobody (1010); else its VT_EFFECT_ wording (1012)
    unsigned insert;   // the wording's %1, where it has one (the question's seconds)
    bool once;         // said once until the slip changes
};
extern const MalformedEffect REFUSING_EVERY_VIEWER;  // AllowedViewers
extern const MalformedEffect NOT_LISTENING;          // ListenAddress
extern const MalformedEffect STAYING_SUSPENDED;      // Enabled
extern const MalformedEffect LOGGING_OFF;            // Log
extern const MalformedEffect EXIT_REFUSED;           // AllowExit

// maxChars: a longer text is malformed (a cut list could name another address). effect:
// what the caller does about a malformed value, for its line and event; null: nothing is
// said (a look ahead of the reading that will say it).
PolicyText ReadPolicyText(const char* name, unsigned maxChars, const MalformedEffect* effect);
// The same for a REG_SZ value of HKLM\Software\Ostrevan\Vantrel-Bridge.
PolicyText ReadMachineText(const char* name, unsigned maxChars, const MalformedEffect* effect);
// closed: what a malformed value counts as.
PolicySwitch ReadPolicySwitch(const char* name, bool closed, const MalformedEffect* effect);
// A REG_DWORD from low to high (both included), by policy or of the machine's key;
// anything else there is malformed and counts as closed.
PolicyNumber ReadPolicyNumber(const char* name, DWORD low, DWORD high, DWORD closed,
                              const MalformedEffect* effect);
PolicyNumber ReadMachineNumber(const char* name, DWORD low, DWORD high, DWORD closed,
                               const MalformedEffect* effect);

// What is wrong with a value: in the log's English, and in the build's language for its
// event (an administrator reads the event in the language of the program).
struct Flaw {
    std::string line;
    std::string shown;
    bool Found() const { return !line.empty(); }
};
// "longer than N characters", for a reader of its own that cannot take a text whole.
Flaw TooLongFlaw(unsigned maxChars);

// The policy values the relay takes at each Start, as they lie now and without a line:
// a policy change announced while the relay runs is weighed against what its Start took.
// AllowedViewers and ListenAddress are read with the room the relay gives them.
constexpr unsigned RELAY_POLICY_TEXT_CHARS = 4094;
struct RelayPolicies {
    PolicyText allowedViewers;
    PolicyText listenAddress;
    PolicySwitch askBeforeConnect;
};
RelayPolicies PeekRelayPolicies();
bool SameRelayPolicies(const RelayPolicies& a, const RelayPolicies& b);

// The switches that the program reads at its start and again when Windows announces a
// policy change; read anew by RefreshStartPolicies.
struct StartPolicies {
    PolicySwitch log;      // malformed: off
    PolicySwitch enabled;  // malformed: Suspended
};
StartPolicies RefreshStartPolicies();
// The last Log switch RefreshStartPolicies read: -1 not set, 0 forced off, 1 forced on.
// Read by the relay's threads (a viewer's trace bit is no match for a forced 0).
extern std::atomic<int> g_PolicyLog;
// What g_LogEnabled becomes is settled by the order in diag/SettingOrder.h.

// AllowExit, read when the tray menu opens and at every Exit: false when the policy
// forbids Exit (or its value is malformed). Log-off, shut-down and an installer's close
// end the program all the same.
bool ExitAllowed();
// Notify, AskBeforeConnect and the values after them count in the one order of
// diag/SettingOrder.h, which reads their policy values through the readers above.

// Test seam: opens the policy and machine keys for reading in place of RegOpenKeyExA
// (null: RegOpenKeyExA again). Under Wine, which keeps no registry rights, it is how a
// test meets a key that refuses to be read.
void SetPolicyKeyOpener(SettingsKeyOpener open);
