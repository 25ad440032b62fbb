// The policy reader against a key that is there but refuses to be read, as a key with
// rights that leave the user out does on Windows. Wine keeps no registry rights, so the
// refusal is put in front of the real registry. Such a key is no absence of policy: each
// value reads as malformed, and its caller fails closed.
#include "diag/Policy.h"
#include "diag/SlipNotes.h"

#include "RegistryFixture.h"
#include "TestLog.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <string>

using namespace vttest;

namespace {

LONG g_Refusal = ERROR_ACCESS_DENIED;

LONG WINAPI RefuseThePolicyKeys(HKEY root, LPCSTR name, DWORD options, REGSAM access, PHKEY key)
{
    if (root == HKEY_LOCAL_MACHINE)
        return g_Refusal;
    return RegOpenKeyExA(root, name, options, access, key);
}

class PolicyReader : public ::testing::Test {
protected:
    void SetUp() override
    {
        UseFreshLog("policy-reader.log");
        SetPolicyKeyOpener(RefuseThePolicyKeys);
    }
    void TearDown() override
    {
        SetPolicyKeyOpener(nullptr);
        g_Refusal = ERROR_ACCESS_DENIED;
    }
};

}  // namespace

TEST_F(PolicyReader, AKeyThatRefusesToBeReadMakesEveryValueMalformed)
{
    const PolicyText list = ReadPolicyText(POLICY_ALLOWED_VIEWERS, 4094, &REFUSING_EVERY_VIEWER);
    EXPECT_TRUE(list.set);
    EXPECT_TRUE(list.malformed);
    EXPECT_TRUE(LogContains("Policy:Malformed value AllowedViewers in "
                            "HKLM\\Software\\Policies\\Ostrevan\\Vantrel-Bridge: cannot be read "
                            "(error 5), refusing every viewer"));

    const PolicySwitch enabled = ReadPolicySwitch(POLICY_ENABLED, false, &STAYING_SUSPENDED);
    EXPECT_TRUE(enabled.set);
    EXPECT_TRUE(enabled.malformed);
    EXPECT_FALSE(enabled.on);
    EXPECT_TRUE(LogContains("Policy:Malformed value Enabled in "
                            "HKLM\\Software\\Policies\\Ostrevan\\Vantrel-Bridge: cannot be read "
                            "(error 5), staying Suspended"));

    const PolicyText machine = ReadMachineText("AllowedViewers", 4094, &REFUSING_EVERY_VIEWER);
    EXPECT_TRUE(machine.malformed);
    EXPECT_TRUE(LogContains("Settings:Malformed value AllowedViewers in "
                            "HKLM\\Software\\Ostrevan\\Vantrel-Bridge: cannot be read (error 5), "
                            "refusing every viewer"));
}

// Only "not found" means "not set": the reader goes on to the user's key.
TEST_F(PolicyReader, AKeyThatIsNotThereIsNoPolicy)
{
    g_Refusal = ERROR_FILE_NOT_FOUND;
    const PolicyText list = ReadPolicyText(POLICY_ALLOWED_VIEWERS, 4094, &REFUSING_EVERY_VIEWER);
    EXPECT_FALSE(list.set);
    EXPECT_FALSE(list.malformed);
    EXPECT_FALSE(LogContains("Malformed value"));
}

// A value of the type a number needs but not of its four bytes (a script's RegSetValueEx
// with the wrong length, zero bytes of a cleared value): malformed, and its line says what
// is wrong with it, not that the type it has is the type that belongs.
TEST(PolicyReaderSizes, ADwordOfTheWrongLengthIsSaidAsWhatItIs)
{
    const BYTE bytes[8] = {30, 0, 0, 0, 0, 0, 0, 0};
    const DWORD sizes[] = {0, 2, 8};
    for (DWORD size : sizes) {
        SCOPED_TRACE(size);
        DeleteProductKey(HKEY_LOCAL_MACHINE);
        PutValue(HKEY_LOCAL_MACHINE, "IdleMinutes", REG_DWORD, bytes, size);
        UseFreshLog("policy-reader-sizes.log");
        SlipNotes().ForgetAll();
        const PolicyNumber number = ReadMachineNumber("IdleMinutes", 0, 1440, 1, &LOGGING_OFF);
        EXPECT_TRUE(number.malformed);
        EXPECT_EQ(number.value, 1u);
        EXPECT_TRUE(LogContains("Settings:Malformed value IdleMinutes in HKLM\\Software\\Ostrevan\\Vantrel-Bridge: "))
            << ReadLog();
        EXPECT_FALSE(LogContains("REG_DWORD where a REG_DWORD belongs")) << ReadLog();
    }
    DeleteProductKey(HKEY_LOCAL_MACHINE);
}
