// The persistent settings ("Log", "Enabled", "Notify", "AskBeforeConnect") and the
// choice of registry root.
#pragma once

#include <windows.h>

#include <string>

// Root of the product key: 0 before InitPaths, 1 while it runs, then
// HKEY_CURRENT_USER or HKEY_LOCAL_MACHINE for the rest of the process.
extern HKEY gHKEY;

constexpr int INI_PATH_SIZE = 260;
extern char g_IniPath[INI_PATH_SIZE];

// Callers' buffers for ReadSetting: 350 bytes of data, a terminating NUL and a spare.
constexpr int SETTING_BUFFER_SIZE = 352;

// Forms the log and settings-file paths and picks the registry root, once per process.
void InitPaths();

// The executable's directory with its trailing backslash, or "" when its name holds no
// backslash or cannot be read whole. The program's one way to the folder it lies in.
std::string GetProgramDirectory();

// An integer entry of "VantrelBridge.ini"; defaultValue when missing, empty or out of range.
int ReadIniInt(const char* section, const char* key, int defaultValue, int minValue,
               int maxValue);

// A text entry of "VantrelBridge.ini", without the blanks around it; "" when missing.
// False, with text "", when the entry does not fit into size - 1 characters: a cut list
// of addresses could name another address than the one written.
bool ReadIniText(const char* section, const char* key, char* text, unsigned size);

// Reads a value of the product key as text into buffer (SETTING_BUFFER_SIZE bytes).
bool ReadSetting(const char* name, char* buffer);
// Stores text as a REG_SZ value of the product key, creating the key when needed. False,
// with a log line, when it was not stored; a root that refuses us (HKEY_LOCAL_MACHINE for
// a standard user, with RegLocal=1) is written once per run, not at every write.
bool WriteSetting(const char* name, const char* text);

bool GetLog();
bool SetLog(bool on);  // false: not stored (WriteSetting)
bool GetEnabled();
bool SetEnabled(bool on);

// Test seam: opens the product key for reading and "Software" for writing in place of
// RegOpenKeyExA (null: RegOpenKeyExA again). Under Wine, which keeps no registry rights,
// it is how a test meets HKEY_LOCAL_MACHINE refusing a standard user.
using SettingsKeyOpener = LONG(WINAPI*)(HKEY root, LPCSTR name, DWORD options, REGSAM access,
                                        PHKEY key);
void SetSettingsKeyOpener(SettingsKeyOpener open);

// The person at the PC: balloons on a viewer's coming and going ("Notify", on unless
// switched off) and the question before a viewer takes control ("AskBeforeConnect", off
// unless switched on). Each is a REG_DWORD 0/1 beside "Log", and may be given by the
// settings file ("[Settings] Notify=0/1") too, or by policy: the order of
// diag/SettingOrder.h says which value counts. These store the user's.
void SetNotify(bool on);
void SetAskBeforeConnect(bool on);
// A REG_DWORD value of the product key; false when missing or of another type.
bool ReadDwordSetting(const char* name, DWORD* value);
bool WriteDwordSetting(const char* name, DWORD value);
