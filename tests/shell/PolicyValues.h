// Policy values as a policy editor or a management service leaves them, for tests that
// run the real program: written in either registry view with RegSetValueEx (what reg add
// does), removed again, and announced to the program as Windows announces a policy change.
#pragma once

#include "ProgramHarness.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <string>

namespace vtshell {

constexpr const char* POLICY_PATH = "Software\\Policies\\Ostrevan\\Vantrel-Bridge";
constexpr const char* MACHINE_PATH = "Software\\Ostrevan\\Vantrel-Bridge";

struct View {
    HKEY root;
    REGSAM view;
    const char* said;  // as the program's lines name the place
};
inline const View HKLM32 = {HKEY_LOCAL_MACHINE, KEY_WOW64_32KEY, "HKLM\\Software\\Policies\\Ostrevan\\Vantrel-Bridge"};
inline const View HKLM64 = {HKEY_LOCAL_MACHINE, KEY_WOW64_64KEY, "HKLM\\Software\\Policies\\Ostrevan\\Vantrel-Bridge"};
inline const View HKCU32 = {HKEY_CURRENT_USER, KEY_WOW64_32KEY, "HKCU\\Software\\Policies\\Ostrevan\\Vantrel-Bridge"};

inline void DeletePolicies()
{
    for (HKEY root : {HKEY_LOCAL_MACHINE, HKEY_CURRENT_USER})
        for (REGSAM view : {KEY_WOW64_32KEY, KEY_WOW64_64KEY}) {
            RegDeleteKeyExA(root, POLICY_PATH, view, 0);
            HKEY machine;
            if (root == HKEY_LOCAL_MACHINE &&
                RegOpenKeyExA(root, MACHINE_PATH, 0, KEY_ALL_ACCESS | view, &machine) == ERROR_SUCCESS) {
                RegDeleteValueA(machine, "AllowedViewers");
                RegCloseKey(machine);
            }
        }
}

inline void PutValue(HKEY root, const char* path, REGSAM view, const char* name, DWORD type,
                     const void* data, DWORD size)
{
    HKEY key;
    ASSERT_EQ(RegCreateKeyExA(root, path, 0, nullptr, 0, KEY_ALL_ACCESS | view, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    EXPECT_EQ(RegSetValueExA(key, name, 0, type, static_cast<const BYTE*>(data), size), ERROR_SUCCESS);
    RegCloseKey(key);
}

inline void PutPolicyText(const View& where, const char* name, const std::string& text)
{
    PutValue(where.root, POLICY_PATH, where.view, name, REG_SZ, text.c_str(), DWORD(text.size() + 1));
}

// The text's bytes exactly as given, NULs and all, with one NUL after them.
inline void PutPolicyBytes(const View& where, const char* name, const std::string& bytes)
{
    PutValue(where.root, POLICY_PATH, where.view, name, REG_SZ, bytes.data(), DWORD(bytes.size() + 1));
}

inline void PutPolicyNumber(const View& where, const char* name, DWORD value)
{
    PutValue(where.root, POLICY_PATH, where.view, name, REG_DWORD, &value, sizeof value);
}

// Announces a changed policy as Windows does, to the program's window. Bounded, but
// long enough for a program that starts up on a machine busy with other tests.
inline bool AnnouncePolicyChange(const BridgeProgram& program)
{
    DWORD_PTR ignored = 0;
    return SendMessageTimeoutA(program.Window(), WM_SETTINGCHANGE, 0, reinterpret_cast<LPARAM>("Policy"),
                               SMTO_ABORTIFHUNG, 30000, &ignored) != 0;
}

}  // namespace vtshell
