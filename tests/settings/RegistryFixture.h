// Shared by the settings tests: the product key under both roots, removed before and
// after every test so that each test starts from a first run and leaves nothing behind.
#pragma once

#include "diag/Settings.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <string>

namespace vttest {

constexpr const char* PRODUCT_KEY_PATH = "Software\\Ostrevan\\Vantrel-Bridge";

inline void DeleteProductKey(HKEY root)
{
    RegDeleteTreeA(root, PRODUCT_KEY_PATH);
    RegDeleteKeyA(root, PRODUCT_KEY_PATH);
    RegDeleteKeyA(root, "Software\\Ostrevan");  // only when nothing else lives there
}

inline bool ProductKeyExists(HKEY root)
{
    HKEY key;
    if (RegOpenKeyExA(root, PRODUCT_KEY_PATH, 0, KEY_READ, &key) != ERROR_SUCCESS)
        return false;
    RegCloseKey(key);
    return true;
}

// Stores a value of the product key with exactly the given type and bytes.
inline void PutValue(HKEY root, const char* name, DWORD type, const void* data, DWORD size)
{
    HKEY key;
    ASSERT_EQ(RegCreateKeyExA(root, PRODUCT_KEY_PATH, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                              &key, nullptr),
              ERROR_SUCCESS);
    EXPECT_EQ(RegSetValueExA(key, name, 0, type, static_cast<const BYTE*>(data), size),
              ERROR_SUCCESS);
    RegCloseKey(key);
}

inline void PutText(HKEY root, const char* name, const std::string& text)
{
    PutValue(root, name, REG_SZ, text.c_str(), static_cast<DWORD>(text.size() + 1));
}

// The stored bytes of a value; false when it does not exist.
inline bool GetValue(HKEY root, const char* name, DWORD* type, std::string* data)
{
    HKEY key;
    if (RegOpenKeyExA(root, PRODUCT_KEY_PATH, 0, KEY_READ, &key) != ERROR_SUCCESS)
        return false;
    BYTE bytes[1024];
    DWORD size = sizeof bytes;
    const LONG result = RegQueryValueExA(key, name, nullptr, type, bytes, &size);
    RegCloseKey(key);
    if (result != ERROR_SUCCESS)
        return false;
    data->assign(reinterpret_cast<const char*>(bytes), size);
    return true;
}

class ProductKeyTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        DeleteProductKey(HKEY_CURRENT_USER);
        DeleteProductKey(HKEY_LOCAL_MACHINE);
    }
    void TearDown() override
    {
        DeleteProductKey(HKEY_CURRENT_USER);
        DeleteProductKey(HKEY_LOCAL_MACHINE);
    }
};

}  // namespace vttest
