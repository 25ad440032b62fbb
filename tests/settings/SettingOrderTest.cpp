// The one order of the places that may give a value (policy, settings file, machine key,
// user key, and for the trace log a viewer's request), against the real registry of the
// test's prefix and a settings file of the test's own.
#include "diag/Policy.h"
#include "diag/SettingOrder.h"
#include "diag/SlipNotes.h"

#include "RegistryFixture.h"
#include "TestLog.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <stdio.h>

#include <fstream>
#include <string>

using namespace vttest;

namespace {

const char* const POLICY_PATH = "Software\\Policies\\Ostrevan\\Vantrel-Bridge";
const char* const HKLM_POLICY = "HKLM\\Software\\Policies\\Ostrevan\\Vantrel-Bridge";
const char* const HKLM_MACHINE = "HKLM\\Software\\Ostrevan\\Vantrel-Bridge";

// A value as it may lie in one place: none, a REG_DWORD, or a REG_SZ text.
struct Value {
    enum Kind { NONE, DWORD_VALUE, TEXT } kind = NONE;
    DWORD number = 0;
    const char* text = nullptr;
};
const Value NONE{};
Value Dword(DWORD number) { return Value{Value::DWORD_VALUE, number, nullptr}; }
Value Text(const char* text) { return Value{Value::TEXT, 0, text}; }

void Put(HKEY root, const char* path, const char* name, const Value& value)
{
    if (value.kind == Value::NONE)
        return;
    HKEY key;
    ASSERT_EQ(RegCreateKeyExA(root, path, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr), ERROR_SUCCESS);
    if (value.kind == Value::DWORD_VALUE)
        RegSetValueExA(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value.number), sizeof value.number);
    else
        RegSetValueExA(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.text),
                       static_cast<DWORD>(strlen(value.text) + 1));
    RegCloseKey(key);
}

void DeletePolicies()
{
    RegDeleteTreeA(HKEY_LOCAL_MACHINE, POLICY_PATH);
    RegDeleteKeyA(HKEY_LOCAL_MACHINE, POLICY_PATH);
    RegDeleteTreeA(HKEY_CURRENT_USER, POLICY_PATH);
    RegDeleteKeyA(HKEY_CURRENT_USER, POLICY_PATH);
}

class SettingOrder : public ProductKeyTest {
protected:
    void SetUp() override
    {
        ProductKeyTest::SetUp();
        DeletePolicies();
        UseFreshLog("setting-order.log");
        ASSERT_EQ(gHKEY, HKEY_CURRENT_USER) << "a VantrelBridge.ini beside the test program?";
        // A settings file of this test's own, in its current folder.
        snprintf(m_SavedIni, sizeof m_SavedIni, "%s", g_IniPath);
        char dir[MAX_PATH];
        GetCurrentDirectoryA(MAX_PATH, dir);
        m_IniStem = std::string(dir) + "\\setting-order-";
        m_Ini = m_IniStem + "0.ini";
        snprintf(g_IniPath, sizeof g_IniPath, "%s", m_Ini.c_str());
        DeleteFileA(m_Ini.c_str());
    }
    void TearDown() override
    {
        DeleteFileA(m_Ini.c_str());
        snprintf(g_IniPath, sizeof g_IniPath, "%s", m_SavedIni);
        DeletePolicies();
        RefreshStartPolicies();
        ProductKeyTest::TearDown();
    }
    // The world of one case: each place holds what it is given (ini: the line after
    // "[Settings]", or null for no entry).
    void Lay(const char* name, const Value& hklmPolicy, const Value& hkcuPolicy, const char* ini,
             const Value& machine, const Value& user)
    {
        DeletePolicies();
        DeleteProductKey(HKEY_CURRENT_USER);
        DeleteProductKey(HKEY_LOCAL_MACHINE);
        DeleteFileA(m_Ini.c_str());
        // The profile functions keep a file they read in a cache that knows it by its time
        // of writing, which two files laid within one tick of the clock share: the next
        // reading would see the file before. Each world has a settings file of a new name.
        m_Ini = m_IniStem + std::to_string(++m_Worlds) + ".ini";
        snprintf(g_IniPath, sizeof g_IniPath, "%s", m_Ini.c_str());
        // A world of its own: what an earlier world's slips said counts for nothing.
        SlipNotes().ForgetAll();
        Put(HKEY_LOCAL_MACHINE, POLICY_PATH, name, hklmPolicy);
        Put(HKEY_CURRENT_USER, POLICY_PATH, name, hkcuPolicy);
        Put(HKEY_LOCAL_MACHINE, PRODUCT_KEY_PATH, name, machine);
        Put(HKEY_CURRENT_USER, PRODUCT_KEY_PATH, name, user);
        if (ini) {
            std::ofstream out(m_Ini, std::ios::binary | std::ios::trunc);
            out << "[Settings]\r\n" << name << "=" << ini << "\r\n";
        }
    }
    std::string m_IniStem;
    unsigned m_Worlds = 0;
    std::string m_Ini;
    char m_SavedIni[INI_PATH_SIZE] = {};
};

const char* FromName(SettledFrom from)
{
    switch (from) {
    case SettledFrom::POLICY: return "policy";
    case SettledFrom::INI: return "ini";
    case SettledFrom::MACHINE: return "machine";
    case SettledFrom::USER: return "user";
    case SettledFrom::DEFAULT: return "default";
    }
    return "?";
}

}  // namespace

// Each value from the first place that has one; a malformed policy or machine value
// counts as the value's closed side, with its line, and does not fall through to a place
// below it; an entry of the settings file out of range, and a user's value of a setting
// without a user's place, are passed over without a word.
TEST_F(SettingOrder, EachValueComesFromTheFirstPlaceThatHasOneAndAMalformedOneFailsClosed)
{
    struct Case {
        const char* what;
        const SettingRule& rule;
        Value hklmPolicy, hkcuPolicy;
        const char* ini;
        Value machine, user;
        DWORD value;
        const char* from;
        const char* line;  // the malformed line, or null: none
    };
    const Case cases[] = {
        // The question's time: 5 to 300 s, 15 when none says.
        {"no place", SETTING_ASK_TIMEOUT_SECONDS, NONE, NONE, nullptr, NONE, NONE, 15, "default", nullptr},
        {"machine", SETTING_ASK_TIMEOUT_SECONDS, NONE, NONE, nullptr, Dword(60), NONE, 60, "machine", nullptr},
        {"ini over machine", SETTING_ASK_TIMEOUT_SECONDS, NONE, NONE, "30", Dword(60), NONE, 30, "ini", nullptr},
        {"HKCU policy over ini", SETTING_ASK_TIMEOUT_SECONDS, NONE, Dword(90), "30", Dword(60), NONE, 90, "policy",
         nullptr},
        {"HKLM policy over HKCU", SETTING_ASK_TIMEOUT_SECONDS, Dword(300), Dword(90), "30", NONE, NONE, 300, "policy",
         nullptr},
        {"lowest bound", SETTING_ASK_TIMEOUT_SECONDS, Dword(5), NONE, nullptr, NONE, NONE, 5, "policy", nullptr},
        {"ini out of range passed over", SETTING_ASK_TIMEOUT_SECONDS, NONE, NONE, "400", Dword(60), NONE, 60,
         "machine", nullptr},
        {"ini below range passed over", SETTING_ASK_TIMEOUT_SECONDS, NONE, NONE, "4", NONE, NONE, 15, "default",
         nullptr},
        {"no user's place", SETTING_ASK_TIMEOUT_SECONDS, NONE, NONE, nullptr, NONE, Dword(60), 15, "default",
         nullptr},
        {"machine out of range", SETTING_ASK_TIMEOUT_SECONDS, NONE, NONE, nullptr, Dword(301), NONE, 15, "machine",
         "Settings:Malformed value AskTimeoutSeconds in HKLM\\Software\\Ostrevan\\Vantrel-Bridge: 301 where 5 to "
         "300 belongs, waiting 15 seconds for an answer"},
        {"policy of another type, not the ini below it", SETTING_ASK_TIMEOUT_SECONDS, Text("30"), NONE, "60", NONE,
         NONE, 15, "policy",
         "Policy:Malformed value AskTimeoutSeconds in HKLM\\Software\\Policies\\Ostrevan\\Vantrel-Bridge: REG_SZ "
         "where a REG_DWORD belongs, waiting 15 seconds for an answer"},
        // The bar during a visit: on unless switched off.
        {"no place", SETTING_SHOW_INDICATOR, NONE, NONE, nullptr, NONE, NONE, 1, "default", nullptr},
        {"ini off", SETTING_SHOW_INDICATOR, NONE, NONE, "0", Dword(1), NONE, 0, "ini", nullptr},
        {"machine off", SETTING_SHOW_INDICATOR, NONE, NONE, nullptr, Dword(0), NONE, 0, "machine", nullptr},
        {"policy on over ini off", SETTING_SHOW_INDICATOR, Dword(1), NONE, "0", NONE, NONE, 1, "policy", nullptr},
        {"policy 2", SETTING_SHOW_INDICATOR, NONE, Dword(2), "0", NONE, NONE, 1, "policy",
         "Policy:Malformed value ShowIndicator in HKCU\\Software\\Policies\\Ostrevan\\Vantrel-Bridge: 2 where 0 or "
         "1 belongs, showing the bar while a viewer is in control"},
        {"machine text", SETTING_SHOW_INDICATOR, NONE, NONE, nullptr, Text("0"), NONE, 1, "machine",
         "Settings:Malformed value ShowIndicator in HKLM\\Software\\Ostrevan\\Vantrel-Bridge: REG_SZ where a "
         "REG_DWORD belongs, showing the bar while a viewer is in control"},
        // The limits: 0 is none; a malformed one is the tightest.
        {"no place", SETTING_IDLE_MINUTES, NONE, NONE, nullptr, NONE, NONE, 0, "default", nullptr},
        {"ini", SETTING_IDLE_MINUTES, NONE, NONE, "30", Dword(60), NONE, 30, "ini", nullptr},
        {"machine, a day", SETTING_IDLE_MINUTES, NONE, NONE, nullptr, Dword(1440), NONE, 1440, "machine", nullptr},
        {"policy none over ini", SETTING_IDLE_MINUTES, Dword(0), NONE, "30", NONE, NONE, 0, "policy", nullptr},
        {"machine past a day", SETTING_IDLE_MINUTES, NONE, NONE, nullptr, Dword(1441), NONE, 1, "machine",
         "Settings:Malformed value IdleMinutes in HKLM\\Software\\Ostrevan\\Vantrel-Bridge: 1441 where 0 to 1440 "
         "belongs, ending a visit after 1 minute without traffic"},
        {"no place", SETTING_MAX_VISIT_MINUTES, NONE, NONE, nullptr, NONE, NONE, 0, "default", nullptr},
        {"policy, a week", SETTING_MAX_VISIT_MINUTES, Dword(10080), NONE, "30", NONE, NONE, 10080, "policy", nullptr},
        {"policy past a week", SETTING_MAX_VISIT_MINUTES, Dword(10081), NONE, "30", Dword(60), NONE, 1, "policy",
         "Policy:Malformed value MaxVisitMinutes in HKLM\\Software\\Policies\\Ostrevan\\Vantrel-Bridge: 10081 where "
         "0 to 10080 belongs, ending every visit after 1 minute"},
        {"ini past a week passed over", SETTING_MAX_VISIT_MINUTES, NONE, NONE, "10081", Dword(60), NONE, 60,
         "machine", nullptr},
        // Whether the relay starts: the policy, else the user's "Enabled" text (on when missing).
        {"user's text", SETTING_ENABLED, NONE, NONE, nullptr, NONE, Text("0"), 0, "user", nullptr},
        {"no settings file place", SETTING_ENABLED, NONE, NONE, "0", NONE, NONE, 1, "user", nullptr},
        {"policy on over user off", SETTING_ENABLED, Dword(1), NONE, nullptr, NONE, Text("0"), 1, "policy", nullptr},
        {"policy of another type", SETTING_ENABLED, NONE, Text("1"), nullptr, NONE, Text("1"), 0, "policy",
         "Policy:Malformed value Enabled in HKCU\\Software\\Policies\\Ostrevan\\Vantrel-Bridge: REG_SZ where a "
         "REG_DWORD belongs, staying Suspended"},
        // The person's two switches keep their places: no machine key.
        {"user off", SETTING_NOTIFY, NONE, NONE, nullptr, NONE, Dword(0), 0, "user", nullptr},
        {"ini on over user off", SETTING_NOTIFY, NONE, NONE, "1", NONE, Dword(0), 1, "ini", nullptr},
        {"ini 2 passed over", SETTING_NOTIFY, NONE, NONE, "2", NONE, Dword(0), 0, "user", nullptr},
        {"no machine place", SETTING_NOTIFY, NONE, NONE, nullptr, Dword(0), NONE, 1, "default", nullptr},
        {"policy off over ini on", SETTING_NOTIFY, NONE, Dword(0), "1", NONE, Dword(1), 0, "policy", nullptr},
        {"no place", SETTING_ASK_BEFORE_CONNECT, NONE, NONE, nullptr, NONE, NONE, 0, "default", nullptr},
        {"user 2 passed over", SETTING_ASK_BEFORE_CONNECT, NONE, NONE, nullptr, NONE, Dword(2), 0, "default",
         nullptr},
        {"policy of another type", SETTING_ASK_BEFORE_CONNECT, Text("0"), NONE, "0", NONE, Dword(0), 1, "policy",
         "Policy:Malformed value AskBeforeConnect in HKLM\\Software\\Policies\\Ostrevan\\Vantrel-Bridge: REG_SZ "
         "where a REG_DWORD belongs, asking the person at the PC"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.rule.name) + ": " + c.what);
        Lay(c.rule.name, c.hklmPolicy, c.hkcuPolicy, c.ini, c.machine, c.user);
        UseFreshLog("setting-order.log");
        const Settled settled = SettleSetting(c.rule);
        EXPECT_EQ(settled.value, c.value);
        EXPECT_STREQ(FromName(settled.from), c.from);
        EXPECT_EQ(settled.malformed, c.line != nullptr);
        if (c.line)
            EXPECT_TRUE(LogContains(c.line)) << ReadLog();
        else
            EXPECT_FALSE(LogContains("Malformed value")) << ReadLog();
    }
}

size_t Occurrences(const std::string& text, const std::string& part)
{
    size_t count = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size()))
        ++count;
    return count;
}

// An administrator's slip in the settings file: an entry that is no whole number (a word,
// a letter l for a 1, hex, a unit after it) or out of its range is passed over with a
// line naming it, and the places below decide: the machine's value the package wrote
// still holds, and a slip in a limit is no "no limit". A note after a ';' is the file's own.
TEST_F(SettingOrder, ASettingsFileEntryThatIsNoWholeNumberInItsRangeIsPassedOverAndSaid)
{
    struct Case {
        const SettingRule& rule;
        const char* ini;
        DWORD value;
        const char* from;
        const char* said;  // what the line quotes; null: taken, no line
    };
    const Case cases[] = {
        {SETTING_IDLE_MINUTES, "thirty", 30, "machine", "\"thirty\" is not a whole number from 0 to 1440"},
        {SETTING_IDLE_MINUTES, "l5", 30, "machine", "\"l5\" is not a whole number from 0 to 1440"},
        {SETTING_IDLE_MINUTES, "0x1E", 30, "machine", "\"0x1E\" is not a whole number from 0 to 1440"},
        {SETTING_IDLE_MINUTES, "15minutes", 30, "machine", "\"15minutes\" is not a whole number"},
        {SETTING_IDLE_MINUTES, "-5", 30, "machine", "\"-5\" is not a whole number"},
        {SETTING_IDLE_MINUTES, "99999999999", 30, "machine", "\"99999999999\" is not a whole number"},
        {SETTING_MAX_VISIT_MINUTES, "eight hours", 30, "machine", "\"eight hours\" is not a whole number from 0 to 10080"},
        {SETTING_MAX_VISIT_MINUTES, "10081", 30, "machine", "\"10081\" is not a whole number from 0 to 10080"},
        {SETTING_ASK_TIMEOUT_SECONDS, "20s", 30, "machine", "\"20s\" is not a whole number from 5 to 300"},
        {SETTING_IDLE_MINUTES, "45 ; three quarters of an hour", 45, "ini", nullptr},
        {SETTING_IDLE_MINUTES, "30 min", 30, "ini", nullptr},
        {SETTING_IDLE_MINUTES, "000000000060", 60, "ini", nullptr},
        {SETTING_IDLE_MINUTES, "0", 0, "ini", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.rule.name) + "=" + c.ini);
        Lay(c.rule.name, NONE, NONE, c.ini, Dword(30), NONE);
        UseFreshLog("setting-order.log");
        const Settled settled = SettleSetting(c.rule);
        EXPECT_EQ(settled.value, c.value) << "taken from " << FromName(settled.from);
        EXPECT_STREQ(FromName(settled.from), c.from);
        EXPECT_FALSE(settled.malformed);
        if (c.said)
            EXPECT_TRUE(LogContains(std::string("Settings:Entry ") + c.rule.name + " of [Settings] in " + m_Ini +
                                    " is passed over: " + c.said))
                << ReadLog();
        else
            EXPECT_FALSE(LogContains("passed over")) << ReadLog();
    }
    // The person's switches are read the same way: "yes" is no "never ask" of its own, and
    // a note after the number keeps the number, as it always did.
    Lay(POLICY_ASK_BEFORE_CONNECT, NONE, NONE, "yes", NONE, Dword(1));
    EXPECT_EQ(SettleSetting(SETTING_ASK_BEFORE_CONNECT).value, 1u);
    EXPECT_TRUE(LogContains("\"yes\" is not a whole number from 0 to 1")) << ReadLog();
    Lay(POLICY_ASK_BEFORE_CONNECT, NONE, NONE, "1 # ask first", NONE, Dword(0));
    EXPECT_EQ(SettleSetting(SETTING_ASK_BEFORE_CONNECT).value, 1u);
}

// A number written in groups of digits, as people write a day's minutes ("1 440") and as
// the French build's own events print the limits ("de 0 à 1 440"), is one number, not a
// number with a note after it: taken as its first group it would be a limit of a minute
// where a day was meant, with no word said. It is passed over with its line, as any entry
// that is no whole number, and the place below decides.
TEST_F(SettingOrder, ANumberWrittenInGroupsOfDigitsIsNotTakenAsItsFirstGroup)
{
    struct Case {
        const SettingRule& rule;
        const char* ini;
        const char* said;
    };
    const Case cases[] = {
        {SETTING_IDLE_MINUTES, "1 440", "\"1 440\" is not a whole number from 0 to 1440"},
        {SETTING_MAX_VISIT_MINUTES, "10 080", "\"10 080\" is not a whole number from 0 to 10080"},
        {SETTING_MAX_VISIT_MINUTES, "2 880 ; two days", "\"2 880 ; two days\" is not a whole number"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.rule.name) + "=" + c.ini);
        Lay(c.rule.name, NONE, NONE, c.ini, Dword(30), NONE);
        UseFreshLog("setting-order.log");
        const Settled settled = SettleSetting(c.rule);
        EXPECT_EQ(settled.value, 30u) << "taken from " << FromName(settled.from);
        EXPECT_STREQ(FromName(settled.from), "machine");
        EXPECT_TRUE(LogContains(std::string("Settings:Entry ") + c.rule.name + " of [Settings] in " + m_Ini +
                                " is passed over: ") && LogContains(c.said))
            << ReadLog();
    }
}

// Values read at every visit say a slip once: again only when it changes, or once the
// value was read sound in between.
TEST_F(SettingOrder, ASlipIsSaidOnceUntilItChanges)
{
    const std::string machineLine = "Settings:Malformed value IdleMinutes in HKLM\\Software\\Ostrevan\\Vantrel-Bridge";
    Lay(POLICY_IDLE_MINUTES, NONE, NONE, nullptr, Dword(1441), NONE);
    for (int visit = 0; visit < 3; ++visit)
        EXPECT_EQ(SettleSetting(SETTING_IDLE_MINUTES).value, 1u);
    EXPECT_EQ(Occurrences(ReadLog(), machineLine), 1u) << ReadLog();
    Put(HKEY_LOCAL_MACHINE, PRODUCT_KEY_PATH, POLICY_IDLE_MINUTES, Text("30"));  // another slip
    SettleSetting(SETTING_IDLE_MINUTES);
    SettleSetting(SETTING_IDLE_MINUTES);
    EXPECT_EQ(Occurrences(ReadLog(), machineLine), 2u) << ReadLog();
    Put(HKEY_LOCAL_MACHINE, PRODUCT_KEY_PATH, POLICY_IDLE_MINUTES, Dword(30));  // mended
    EXPECT_EQ(SettleSetting(SETTING_IDLE_MINUTES).value, 30u);
    Put(HKEY_LOCAL_MACHINE, PRODUCT_KEY_PATH, POLICY_IDLE_MINUTES, Text("30"));  // and broken again
    SettleSetting(SETTING_IDLE_MINUTES);
    EXPECT_EQ(Occurrences(ReadLog(), machineLine), 3u) << ReadLog();

    // The settings file's entry the same way, with the machine's sound value below it.
    Lay(POLICY_IDLE_MINUTES, NONE, NONE, "thirty", Dword(30), NONE);
    UseFreshLog("setting-order.log");
    for (int visit = 0; visit < 3; ++visit)
        EXPECT_EQ(SettleSetting(SETTING_IDLE_MINUTES).value, 30u);
    EXPECT_EQ(Occurrences(ReadLog(), "Settings:Entry IdleMinutes"), 1u) << ReadLog();
}

// What the program's parts ask gives the same values as the order.
TEST_F(SettingOrder, TheValuesAsThePartsAskThem)
{
    Lay(POLICY_ASK_TIMEOUT_SECONDS, NONE, NONE, "42", NONE, NONE);
    EXPECT_EQ(AskTimeoutSeconds(), 42u);
    Lay(POLICY_SHOW_INDICATOR, NONE, NONE, nullptr, Dword(0), NONE);
    EXPECT_FALSE(ShowIndicator());
    Lay(POLICY_IDLE_MINUTES, NONE, Dword(20), nullptr, NONE, NONE);
    EXPECT_EQ(IdleMinutes(), 20u);
    Lay(POLICY_MAX_VISIT_MINUTES, NONE, NONE, nullptr, Dword(480), NONE);
    EXPECT_EQ(MaxVisitMinutes(), 480u);
    Lay(POLICY_NOTIFY, NONE, NONE, "0", NONE, NONE);
    EXPECT_FALSE(GetNotify());
    Lay(POLICY_ASK_BEFORE_CONNECT, NONE, NONE, nullptr, NONE, Dword(1));
    EXPECT_TRUE(GetAskBeforeConnect());
}

namespace {

LONG WINAPI RefuseWrites(HKEY root, LPCSTR name, DWORD options, REGSAM access, PHKEY key)
{
    if (access & KEY_WRITE & ~KEY_READ)
        return ERROR_ACCESS_DENIED;
    return RegOpenKeyExA(root, name, options, access, key);
}

}  // namespace

// The trace log: the policy's Log, else the user's, with a viewer's request on top of the
// user's for its visit, and Configure's choice counting at once even where it could not
// be stored.
TEST_F(SettingOrder, TheTraceLogFollowsThePolicyTheUserAndAViewersRequest)
{
    struct Case {
        const char* what;
        Value policy;      // HKLM's policy "Log"
        const char* user;  // the user's "Log" text, or null
        bool viewer;       // a viewer asked for traces
        int during, after;  // g_LogEnabled during the visit and after it
    };
    const Case cases[] = {
        {"nothing", NONE, nullptr, false, 0, 0},
        {"user on", NONE, "1", false, 1, 1},
        {"viewer over user off", NONE, "0", true, 1, 0},
        {"viewer with user on", NONE, "1", true, 1, 1},
        {"policy off over viewer and user", Dword(0), "1", true, 0, 0},
        {"policy on over user off", Dword(1), "0", false, 1, 1},
        {"malformed policy counts as off", Dword(7), "1", true, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Lay(POLICY_LOG, c.policy, NONE, nullptr, NONE, NONE);
        if (c.user)
            PutText(HKEY_CURRENT_USER, "Log", c.user);
        RefreshStartPolicies();
        g_LogEnabled = 1 - c.after;  // whatever was there before: the switch is settled anew
        SettleLogSwitch();
        EXPECT_EQ(g_LogEnabled.load(), c.after);
        if (c.viewer)
            BeginViewerTrace();
        EXPECT_EQ(g_LogEnabled.load(), c.during);
        EndViewerTrace();
        EXPECT_EQ(g_LogEnabled.load(), c.after);
        EXPECT_EQ(LogSetting().Forced(), c.policy.kind != Value::NONE);
    }

    // Configure's choice on a root that refuses the user's writes: not stored, yet it counts
    // for this run, for the box and after a viewer's visit too.
    Lay(POLICY_LOG, NONE, NONE, nullptr, NONE, NONE);
    RefreshStartPolicies();
    SettleLogSwitch();
    EXPECT_EQ(g_LogEnabled.load(), 0);
    SetSettingsKeyOpener(RefuseWrites);
    EXPECT_FALSE(ChooseLog(true));
    SetSettingsKeyOpener(nullptr);
    EXPECT_EQ(g_LogEnabled.load(), 1);
    EXPECT_EQ(LogSetting().value, 1u);
    BeginViewerTrace();
    EndViewerTrace();
    EXPECT_EQ(g_LogEnabled.load(), 1) << "the visit's end forgot the choice of this run";
    EXPECT_TRUE(ChooseLog(false));
    EXPECT_EQ(g_LogEnabled.load(), 0);
    g_LogEnabled = 0;
}
