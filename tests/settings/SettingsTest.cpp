// The "Log" and "Enabled" settings in this process, whose root is the current user's:
// no "VantrelBridge.ini" lies beside the test program.
#include "diag/Settings.h"

#include "RegistryFixture.h"
#include "TestLog.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <windows.h>

#include <string.h>

#include <string>
#include <vector>

using namespace vttest;
using ::testing::ElementsAre;

namespace {

// Fixture for the tests that read and write through gHKEY. The handle is global to the process, so
// code here that points it elsewhere, ScopedRoot and the standard-user fixture below, puts it back
// before the next test begins.
class Settings : public ProductKeyTest {
protected:
    void SetUp() override
    {
        ProductKeyTest::SetUp();
        InitPaths();
        // A fatal failure in SetUp keeps the test body from running, so with another root in force
        // none of these tests writes there.
        ASSERT_EQ(gHKEY, HKEY_CURRENT_USER) << "a VantrelBridge.ini beside the test program?";
    }
};

// Points the settings store at another root for a scope, and removes that root after.
class ScopedRoot {
public:
    // Saves the current root, then builds an empty key under HKCU\Software. Deleting the tree
    // first clears what an interrupted run may have left, which would spoil checks such as a
    // subkey count of 0.
    explicit ScopedRoot(const std::string& name) : m_Name("Software\\" + name), m_Saved(gHKEY)
    {
        RegDeleteTreeA(HKEY_CURRENT_USER, m_Name.c_str());
        RegCreateKeyExA(HKEY_CURRENT_USER, m_Name.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS,
                        nullptr, &m_Root, nullptr);
        // From here a settings path such as gHKEY\Software resolves inside the scratch key, not in
        // the user's real Software key.
        gHKEY = m_Root;
    }
    ~ScopedRoot()
    {
        // The old root goes back before m_Root is closed, so gHKEY never holds a closed handle.
        gHKEY = m_Saved;
        RegCloseKey(m_Root);
        RegDeleteTreeA(HKEY_CURRENT_USER, m_Name.c_str());
        // Takes the key itself, should the tree deletion have emptied it but left it in place.
        RegDeleteKeyA(HKEY_CURRENT_USER, m_Name.c_str());
    }
    // The handle stays owned by this object and is valid only during its lifetime; callers must
    // not close it.
    HKEY Root() const { return m_Root; }

private:
    std::string m_Name;
    HKEY m_Saved;
    HKEY m_Root = nullptr;
};

// Counts direct children only, not deeper descendants.
DWORD SubkeyCount(HKEY key)
{
    DWORD count = 0;
    RegQueryInfoKeyA(key, nullptr, nullptr, nullptr, &count, nullptr, nullptr, nullptr,
                     nullptr, nullptr, nullptr, nullptr);
    return count;
}

}  // namespace

TEST_F(Settings, FirstRunReadsLogOffAndEnabledOnAndCreatesNoKey)
{
    char buffer[SETTING_BUFFER_SIZE];
    EXPECT_FALSE(ReadSetting("Log", buffer));
    EXPECT_FALSE(GetLog());
    EXPECT_TRUE(GetEnabled());
    // Checked after the three reads, since a read that opened its key by creating it would show
    // here.
    EXPECT_FALSE(ProductKeyExists(HKEY_CURRENT_USER));
}

TEST_F(Settings, SetStoresTheDigitAndItsNulAsText)
{
    struct Case {
        bool (*set)(bool);
        bool on;
        const char* name;
        const char* bytes;
    } cases[] = {
        {SetLog, true, "Log", "1"},
        {SetLog, false, "Log", "0"},
        {SetEnabled, false, "Enabled", "0"},
        {SetEnabled, true, "Enabled", "1"},
    };
    // The rows run in order on the same two values, so the last write to each name decides the
    // checks after the loop: Enabled ends as "1", Log as "0".
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name) + (c.on ? " on" : " off"));
        EXPECT_TRUE(c.set(c.on)) << "stored, and said so";
        DWORD type = 0;
        std::string data;
        ASSERT_TRUE(GetValue(HKEY_CURRENT_USER, c.name, &type, &data));
        EXPECT_EQ(type, static_cast<DWORD>(REG_SZ));
        // The explicit length 2 takes the literal's own terminator along: for "1" the expected
        // bytes are 31 00.
        EXPECT_EQ(data, std::string(c.bytes, 2)) << "the digit and its NUL, two bytes";
    }
    EXPECT_TRUE(GetEnabled());
    EXPECT_FALSE(GetLog());
    EXPECT_FALSE(ProductKeyExists(HKEY_LOCAL_MACHINE)) << "the user's root only";
}

// Each row stores the same bytes under both names to show how the two readers differ. Log is on
// only for the number 1, while Enabled is on for any number but 0. So "2" gives off and on, and
// "abc", which counts as 0, gives off for both. A value that counts as missing gives the defaults,
// Log off and Enabled on.
TEST_F(Settings, StoredValuesReadAsTheirLeadingNumber)
{
    const DWORD one = 1, zero = 0;
    struct Case {
        const char* what;
        DWORD type;
        // A std::string with an explicit length, because several rows hold NULs inside or at the
        // end. DWORD 1 is stored as 01 00 00 00, which as text is one control character without
        // digits, hence 0.
        std::string bytes;  // stored exactly, NUL included where wanted
        bool log;
        bool enabled;
    } cases[] = {
        {"1", REG_SZ, std::string("1", 2), true, true},
        {"0", REG_SZ, std::string("0", 2), false, false},
        {"2", REG_SZ, std::string("2", 2), false, true},
        {"-1", REG_SZ, std::string("-1", 3), false, true},
        {"blank then 1", REG_SZ, std::string(" 1", 3), true, true},
        {"a word", REG_SZ, std::string("abc", 4), false, false},
        {"1 then a word", REG_SZ, std::string("1abc", 5), true, true},
        {"+1", REG_SZ, std::string("+1", 3), true, true},
        {"empty text counts as missing", REG_SZ, std::string("", 1), false, true},
        {"DWORD 1 is the text \\x01", REG_DWORD,
         std::string(reinterpret_cast<const char*>(&one), 4), false, false},
        {"DWORD 0 is the empty text", REG_DWORD,
         std::string(reinterpret_cast<const char*>(&zero), 4), false, true},
        {"1 without NUL", REG_SZ, "1", true, true},
        {"0 without NUL, binary", REG_BINARY, "0", false, false},
        // 350 bytes of data are read; one more and the value counts as missing.
        {"1, 350 bytes", REG_SZ, "1" + std::string(348, ' ') + '\0', true, true},
        {"0, 350 bytes", REG_SZ, "0" + std::string(348, ' ') + '\0', false, false},
        {"1, 351 bytes", REG_SZ, "1" + std::string(349, ' ') + '\0', false, true},
        {"0, 351 bytes", REG_SZ, "0" + std::string(349, ' ') + '\0', false, true},
        {"0, 1000 bytes", REG_BINARY, "0" + std::string(999, '0'), false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const DWORD size = static_cast<DWORD>(c.bytes.size());
        PutValue(HKEY_CURRENT_USER, "Log", c.type, c.bytes.data(), size);
        PutValue(HKEY_CURRENT_USER, "Enabled", c.type, c.bytes.data(), size);
        EXPECT_EQ(GetLog(), c.log);
        EXPECT_EQ(GetEnabled(), c.enabled);
    }
}

TEST_F(Settings, DataWithoutNulReadAsTextTerminatedInsideTheBuffer)
{
    for (DWORD size : {1u, 349u, 350u}) {
        SCOPED_TRACE(size);
        const std::string data(size, 'a');
        PutValue(HKEY_CURRENT_USER, "Log", REG_BINARY, data.data(), size);
        char buffer[SETTING_BUFFER_SIZE];
        // Filling the buffer with a non-zero byte means that a NUL found later was written by
        // ReadSetting and was not there by chance.
        memset(buffer, 0x5A, sizeof buffer);
        ASSERT_TRUE(ReadSetting("Log", buffer));
        // Must pass before the next line builds a string from the buffer, which would otherwise
        // read past its end.
        ASSERT_NE(memchr(buffer, '\0', sizeof buffer), nullptr);
        // Equality at size 350 shows that the terminator takes no data byte's place.
        EXPECT_EQ(std::string(buffer), data);
    }
}

TEST_F(Settings, SoftwareKeyThatCannotBeOpenedForWriteIsLoggedAndNothingIsStored)
{
    // A root without a "Software" key: opening it for KEY_WRITE fails with 2.
    UseFreshLog("settings-no-software.log");
    ScopedRoot root("VtSettingsTestRoot");
    // The values written here and below are the opposite of the defaults, so a write that got
    // through would change what GetEnabled or GetLog returns.
    EXPECT_FALSE(WriteSetting("Enabled", "0"));
    SetEnabled(false);
    SetLog(true);
    EXPECT_EQ(SubkeyCount(root.Root()), 0u) << "nothing may be created";
    EXPECT_TRUE(GetEnabled()) << "the previous value (here: none) stays in force";
    EXPECT_FALSE(GetLog());
    // One line for each of the three writes: this error is repeated in the log, unlike the refused
    // access tested further down.
    EXPECT_THAT(LogMessages(), ElementsAre("Error 2 opening gHKEY\\Software for KEY_WRITE",
                                           "Error 2 opening gHKEY\\Software for KEY_WRITE",
                                           "Error 2 opening gHKEY\\Software for KEY_WRITE"));
}

TEST_F(Settings, ProductKeyThatCannotBeCreatedIsLoggedAndNothingIsStored)
{
    // A volatile "Ostrevan" key cannot hold the non-volatile product key.
    UseFreshLog("settings-no-product-key.log");
    ScopedRoot root("VtSettingsTestRoot2");
    HKEY software, maker;
    ASSERT_EQ(RegCreateKeyExA(root.Root(), "Software", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                              &software, nullptr),
              ERROR_SUCCESS);
    ASSERT_EQ(RegCreateKeyExA(software, "Ostrevan", 0, nullptr, REG_OPTION_VOLATILE,
                              KEY_ALL_ACCESS, nullptr, &maker, nullptr),
              ERROR_SUCCESS);
    // A volatile key outlives its handles, so closing them leaves the obstacle in place.
    RegCloseKey(maker);
    RegCloseKey(software);
    HKEY probe;
    // Tries the creation directly first. If it succeeds, the failure under test cannot be produced
    // and the test is skipped; ScopedRoot then removes the key just made.
    if (RegCreateKeyExA(root.Root(), "Software\\Ostrevan\\Vantrel-Bridge", 0, nullptr, 0,
                        KEY_ALL_ACCESS, nullptr, &probe, nullptr) == ERROR_SUCCESS) {
        RegCloseKey(probe);
        GTEST_SKIP() << "this registry lets a volatile key hold a non-volatile one";
    }
    EXPECT_FALSE(WriteSetting("Enabled", "0"));
    EXPECT_TRUE(GetEnabled());
    // 1021 is ERROR_CHILD_MUST_BE_VOLATILE. The message names the whole product path, so opening
    // "Software" succeeded and the later step failed.
    EXPECT_THAT(LogMessages(),
                ElementsAre("Error 1021 opening gHKEY\\Software\\Ostrevan\\Vantrel-Bridge for "
                            "KEY_WRITE"));
}

namespace {

// HKEY_LOCAL_MACHINE as Windows shows it to a standard user: readable, but "Software"
// refuses to be opened for writing. Wine keeps no registry rights, so the refusal is put
// in front of the real registry.
LONG WINAPI OpenAsStandardUser(HKEY root, LPCSTR name, DWORD options, REGSAM access, PHKEY key)
{
    // KEY_WRITE contains both of these rights and KEY_READ neither, so reads of the machine root
    // still reach the real registry.
    if (root == HKEY_LOCAL_MACHINE && (access & (KEY_SET_VALUE | KEY_CREATE_SUB_KEY)) != 0)
        return ERROR_ACCESS_DENIED;
    return RegOpenKeyExA(root, name, options, access, key);
}

class StandardUserOnTheMachineRoot : public Settings {
protected:
    void SetUp() override
    {
        // Has to come first, as it asserts that the root is still the current user's.
        Settings::SetUp();
        SetSettingsKeyOpener(OpenAsStandardUser);
        gHKEY = HKEY_LOCAL_MACHINE;  // what RegLocal=1 chooses
    }
    void TearDown() override
    {
        gHKEY = HKEY_CURRENT_USER;
        SetSettingsKeyOpener(nullptr);
        Settings::TearDown();
    }
};

}  // namespace

// RegLocal=1 and a standard user: every Exit and every Configure of the run is refused.
// None of them may count as stored, the administrator's values stay in force, and the
// log says it once, not at every write.
TEST_F(StandardUserOnTheMachineRoot, RefusedWritesFailLeaveTheStoredValuesAndAreLoggedOnce)
{
    PutText(HKEY_LOCAL_MACHINE, "Enabled", "1");
    PutText(HKEY_LOCAL_MACHINE, "Log", "1");
    UseFreshLog("settings-refused.log");
    struct Write {
        bool (*set)(bool);
        bool on;
        const char* what;
    } const writes[] = {
        {SetEnabled, false, "Exit, suspended"},
        {SetLog, false, "Configure, traces off"},
        {SetEnabled, false, "the next Exit"},
        {SetEnabled, true, "Exit, started"},
    };
    for (const Write& w : writes) {
        SCOPED_TRACE(w.what);
        EXPECT_FALSE(w.set(w.on)) << "a refused write reported as stored";
    }
    // Writes "0" last on purpose: had the refusals leaked, the preceding SetEnabled(true) would
    // have put "1" back and hidden an earlier "0" from the check below.
    EXPECT_FALSE(WriteSetting("Enabled", "0"));
    EXPECT_TRUE(GetEnabled()) << "the stored \"1\" must stay";
    EXPECT_TRUE(GetLog()) << "the stored \"1\" must stay";
    EXPECT_FALSE(ProductKeyExists(HKEY_CURRENT_USER)) << "nothing goes to the user's root";
    // Five refused writes, one line. Error 5 is ERROR_ACCESS_DENIED, as returned by
    // OpenAsStandardUser.
    EXPECT_THAT(LogMessages(), ElementsAre("Error 5 opening gHKEY\\Software for KEY_WRITE"));
}

// A value the registry does not take is no success either, and is said.
TEST_F(Settings, AValueTheRegistryDoesNotStoreIsAFailureAndIsLogged)
{
    UseFreshLog("settings-value-refused.log");
    // Longer than any value name the registry keeps.
    const std::string name(20000, 'n');
    EXPECT_FALSE(WriteSetting(name.c_str(), "1"));
    const std::vector<std::string> messages = LogMessages();
    // Fatal, because the checks below index messages[0].
    ASSERT_EQ(messages.size(), 1u);
    // Only the start of the line is compared, which leaves the error number open.
    EXPECT_EQ(messages[0].rfind("Error ", 0), 0u) << messages[0];
    // Naming the product key after "under" places the failure at storing the value, not at opening
    // a key.
    EXPECT_NE(messages[0].find("under gHKEY\\Software\\Ostrevan\\Vantrel-Bridge"),
              std::string::npos)
        << messages[0];
}
