#include "diag/Settings.h"

#include "diag/Log.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

HKEY gHKEY = nullptr;
char g_IniPath[INI_PATH_SIZE] = "VantrelBridge.ini";

namespace {

const char* const PRODUCT_KEY = "Ostrevan\\Vantrel-Bridge";
const HKEY INITIALISING = reinterpret_cast<HKEY>(static_cast<ULONG_PTR>(1));

// The longest file name Windows gives a module (its longest path, with the NUL).
constexpr size_t LONGEST_MODULE_NAME = 32768;
// A value with more data than this counts as missing.
constexpr DWORD SETTING_DATA_SIZE = 350;
// Room for the value text of an INI entry.
constexpr DWORD INI_VALUE_SIZE = 500;

// Puts dir in front of the bare file name held in path. A directory so long that the
// whole would not fit leaves the bare name: the file is then used from the current
// directory rather than from a cut-off path.
void PrependDirectory(char* path, size_t size, const std::string& dir)
{
    const size_t nameLength = strlen(path);
    if (dir.size() + nameLength + 1 > size)
        return;
    memmove(path + dir.size(), path, nameLength + 1);
    memcpy(path, dir.data(), dir.size());
}

// How the product key and its "Software" key are opened; a test puts the refusal of a
// standard user's writes in its place (Wine keeps no registry rights).
SettingsKeyOpener g_OpenKey = nullptr;

LONG OpenKey(HKEY root, const char* name, REGSAM access, HKEY* key)
{
    if (g_OpenKey)
        return g_OpenKey(root, name, 0, access, key);
    return RegOpenKeyExA(root, name, 0, access, key);
}

// A root that refuses us refuses every write of the run (rights do not change while we
// run): the first refusal is written, the rest would only repeat it at every Exit and
// every Configure.
bool g_RefusalLogged = false;

// True when this failure is to be written: every one but a repeated refusal.
bool FirstOfItsKind(LONG result)
{
    if (result != ERROR_ACCESS_DENIED)
        return true;
    if (g_RefusalLogged)
        return false;
    g_RefusalLogged = true;
    return true;
}

// The usual text-to-integer conversion: blanks and a sign, digits up to the first other
// character, 0 without digits. Out-of-range texts saturate instead of overflowing.
long LeadingNumber(const char* text)
{
    return strtol(text, nullptr, 10);
}

// Reads value name of the product key into data (*size bytes; on return what was read)
// and its type; false when the key or the value is missing or does not fit.
bool QueryProductValue(const char* name, DWORD* type, BYTE* data, DWORD* size)
{
    char keyName[64];
    snprintf(keyName, sizeof keyName, "Software\\%s", PRODUCT_KEY);
    HKEY key;
    if (OpenKey(gHKEY, keyName, KEY_READ, &key) != ERROR_SUCCESS)
        return false;
    const LONG result = RegQueryValueExA(key, name, nullptr, type, data, size);
    RegCloseKey(key);
    return result == ERROR_SUCCESS;
}

}  // namespace

std::string GetProgramDirectory()
{
    // The whole name, never a cut-off one: the last backslash of a name cut short can lie
    // inside the directory, and would name a folder above the program's, with another
    // folder's VantrelBridge.ini in it. A name that fills the buffer was cut (older
    // systems do not even terminate it), so the buffer grows until the name fits.
    std::string name(MAX_PATH, '\0');
    for (;;) {
        const DWORD length = GetModuleFileNameA(nullptr, &name[0], DWORD(name.size()));
        if (length == 0)
            return std::string();
        if (length < name.size()) {
            name.resize(length);
            break;
        }
        if (name.size() >= LONGEST_MODULE_NAME)
            return std::string();
        name.resize(name.size() * 2);
    }
    const size_t lastBackslash = name.rfind('\\');
    if (lastBackslash == std::string::npos)
        return std::string();
    return name.substr(0, lastBackslash + 1);
}

void InitPaths()
{
    if (gHKEY != nullptr)
        return;
    const std::string dir = GetProgramDirectory();
    PrependDirectory(g_LogPath, sizeof g_LogPath, dir);
    PrependDirectory(g_IniPath, sizeof g_IniPath, dir);
    gHKEY = INITIALISING;  // the nested calls of ReadIniInt return at once
    const int regLocal = ReadIniInt("Settings", "RegLocal", 0, 0, 1);
    gHKEY = regLocal == 1 ? HKEY_LOCAL_MACHINE : HKEY_CURRENT_USER;
}

int ReadIniInt(const char* section, const char* key, int defaultValue, int minValue,
               int maxValue)
{
    InitPaths();
    char text[INI_VALUE_SIZE];
    GetPrivateProfileStringA(section, key, "", text, INI_VALUE_SIZE, g_IniPath);
    if (text[0] == '\0')
        return defaultValue;
    const long number = LeadingNumber(text);
    if (number < minValue || number > maxValue)
        return defaultValue;
    return static_cast<int>(number);
}

bool ReadIniText(const char* section, const char* key, char* text, unsigned size)
{
    InitPaths();
    if (size == 0)
        return false;
    const DWORD length = GetPrivateProfileStringA(section, key, "", text, size, g_IniPath);
    // The profile functions say nothing about cutting but return size - 1 when they did.
    if (size > 1 && length >= size - 1) {
        text[0] = '\0';
        return false;
    }
    return true;
}

bool ReadSetting(const char* name, char* buffer)
{
    InitPaths();
    buffer[0] = '\0';
    DWORD type = 0;
    DWORD size = SETTING_DATA_SIZE;
    if (!QueryProductValue(name, &type, reinterpret_cast<BYTE*>(buffer), &size))
        return false;
    // The data need not end with a NUL (another type, or a value written without
    // one): terminate right after what was read, which always lies inside the buffer.
    buffer[size <= SETTING_DATA_SIZE ? size : SETTING_DATA_SIZE] = '\0';
    return true;
}

namespace {

// Stores one value of the product key, making the key when it is not there yet.
bool StoreValue(const char* name, DWORD type, const BYTE* data, DWORD size)
{
    InitPaths();
    HKEY software;
    LONG result = OpenKey(gHKEY, "Software", KEY_WRITE, &software);
    if (result != ERROR_SUCCESS) {
        if (FirstOfItsKind(result))
            // help: troubleshooting.htm
            LogAlways("Error %ld opening gHKEY\\Software for KEY_WRITE", result);
        return false;
    }
    HKEY key;
    result = RegCreateKeyExA(software, PRODUCT_KEY, 0, nullptr, REG_OPTION_NON_VOLATILE,
                             KEY_ALL_ACCESS, nullptr, &key, nullptr);
    if (result != ERROR_SUCCESS) {
        if (FirstOfItsKind(result))
            // help: troubleshooting.htm
            LogAlways("Error %ld opening gHKEY\\Software\\%s for KEY_WRITE", result, PRODUCT_KEY);
        RegCloseKey(software);
        return false;
    }
    // A value that was not stored is no success: the next start would read the old one.
    result = RegSetValueExA(key, name, 0, type, data, size);
    RegCloseKey(key);
    RegCloseKey(software);
    if (result != ERROR_SUCCESS) {
        if (FirstOfItsKind(result))
            // help: troubleshooting.htm
            LogAlways("Error %ld storing \"%s\" under gHKEY\\Software\\%s", result, name,
                      PRODUCT_KEY);
        return false;
    }
    return true;
}

}  // namespace

bool WriteSetting(const char* name, const char* text)
{
    return StoreValue(name, REG_SZ, reinterpret_cast<const BYTE*>(text),
                      static_cast<DWORD>(strlen(text) + 1));
}

void SetSettingsKeyOpener(SettingsKeyOpener open) { g_OpenKey = open; }

bool GetLog()
{
    InitPaths();
    char text[SETTING_BUFFER_SIZE];
    if (!ReadSetting("Log", text) || text[0] == '\0')
        return false;
    long value = LeadingNumber(text);
    if (value < 0 || value > 1)
        value = 0;
    return value == 1;
}

bool GetEnabled()
{
    InitPaths();
    char text[SETTING_BUFFER_SIZE];
    if (!ReadSetting("Enabled", text) || text[0] == '\0')
        return true;
    long value = LeadingNumber(text);
    if (value < 0 || value > 1)
        value = 1;
    return value == 1;
}

bool SetLog(bool on)
{
    InitPaths();
    return WriteSetting("Log", on ? "1" : "0");
}

bool SetEnabled(bool on)
{
    InitPaths();
    return WriteSetting("Enabled", on ? "1" : "0");
}

bool ReadDwordSetting(const char* name, DWORD* value)
{
    InitPaths();
    DWORD type = 0;
    DWORD data = 0;
    DWORD size = sizeof data;
    if (!QueryProductValue(name, &type, reinterpret_cast<BYTE*>(&data), &size) ||
        type != REG_DWORD || size != sizeof data)
        return false;
    *value = data;
    return true;
}

bool WriteDwordSetting(const char* name, DWORD value)
{
    return StoreValue(name, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof value);
}

void SetNotify(bool on) { WriteDwordSetting("Notify", on ? 1 : 0); }
void SetAskBeforeConnect(bool on) { WriteDwordSetting("AskBeforeConnect", on ? 1 : 0); }
