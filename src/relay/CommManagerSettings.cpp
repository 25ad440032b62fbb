// The comm manager's reading of the settings file, "VantrelBridge.ini": who may control
// the handheld (AllowedViewers) and the address to listen on (ListenAddress), read anew at
// every Start, and the line that says which viewers are allowed.
#include "relay/CommManager.h"

#include "diag/EventLog.h"
#include "diag/Log.h"
#include "diag/Settings.h"

namespace {

// The settings file's entries on who may control the handheld.
const char* const SETTINGS_SECTION = "Settings";
const char* const ALLOWED_VIEWERS_KEY = "AllowedViewers";
const char* const LISTEN_ADDRESS_KEY = "ListenAddress";
// Room for a long list of ranges; a longer entry counts as malformed.
constexpr unsigned ACCESS_TEXT_SIZE = 4096;

// The settings file as it lies: absent, there and readable, or there and not readable
// (which the profile functions would take for an empty file). A folder of that name
// counts as a file that cannot be read.
enum IniState { INI_ABSENT, INI_READABLE, INI_UNREADABLE };

// The settings file as lines and events name it.
const char* IniSource() { return g_IniPath[0] ? g_IniPath : "VantrelBridge.ini"; }

IniState LookAtIni(DWORD* error)
{
    *error = 0;
    if (g_IniPath[0] == '\0' || GetFileAttributesA(g_IniPath) == INVALID_FILE_ATTRIBUTES) {
        const DWORD code = GetLastError();
        // Not there at all is the default; any other reason to fail is not.
        if (g_IniPath[0] == '\0' || code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND)
            return INI_ABSENT;
        *error = code;
        return INI_UNREADABLE;
    }
    HANDLE file = CreateFileA(g_IniPath, GENERIC_READ,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        *error = GetLastError();
        return INI_UNREADABLE;
    }
    char byte;
    DWORD got = 0;
    const BOOL read = ReadFile(file, &byte, 1, &got, nullptr);
    if (!read)
        *error = GetLastError();
    CloseHandle(file);
    return read ? INI_READABLE : INI_UNREADABLE;
}

}  // namespace

void CCommManager::LogAccessInEffect()
{
    const char* const source = IniSource();
    if (!m_AccessText.empty())
        // help: troubleshooting.htm
        LogAlways("CM::Start:Viewers allowed: %s (AllowedViewers in %s)", m_AccessText.c_str(),
                  source);
    else if (m_IniPresent)
        LogAlways("CM::Start:Viewers allowed: every address (the default: no AllowedViewers "
                  "in %s)",
                  source);
    else
        LogAlways("CM::Start:Viewers allowed: every address (the default: no settings file %s)",
                  source);
}

bool CCommManager::ReadAccessSettings()
{
    // Read anew at every start, so that a corrected entry needs no restart of the
    // program, only Suspend and Start.
    char text[ACCESS_TEXT_SIZE];
    std::string bad;
    m_AccessText.clear();
    // A file that is there but cannot be read would read as empty, and so as "every
    // address": that must not open the door.
    DWORD error = 0;
    const IniState ini = LookAtIni(&error);
    m_IniPresent = ini != INI_ABSENT;
    if (ini == INI_UNREADABLE) {
        m_Access.Parse("", nullptr);
        // help: troubleshooting.htm
        LogAlways("CM::Start:Settings file %s cannot be read (error %lu), refusing every viewer",
                  g_IniPath, static_cast<unsigned long>(error));
        ReportBridgeEvent(VT_EVENT_SETTINGS_UNREADABLE,
                          {g_IniPath, std::to_string(static_cast<unsigned long>(error))});
        return false;
    }
    if (!ReadIniText(SETTINGS_SECTION, ALLOWED_VIEWERS_KEY, text, sizeof text)) {
        m_Access.Parse("", nullptr);
        LogAlways("CM::Start:AllowedViewers is longer than %u characters, refusing every viewer",
                  ACCESS_TEXT_SIZE - 2);
        const std::string tooLong =
            "longer than " + std::to_string(ACCESS_TEXT_SIZE - 2) + " characters";
        ReportMalformedSetting(ALLOWED_VIEWERS_KEY, tooLong.c_str(), IniSource());
        return false;
    }
    if (!m_Access.Parse(text, &bad)) {
        // help: troubleshooting.htm
        LogAlways("CM::Start:Malformed item \"%s\" in AllowedViewers, refusing every viewer",
                  bad.c_str());
        ReportMalformedSetting(ALLOWED_VIEWERS_KEY, bad.c_str(), IniSource());
        return false;
    }
    if (!m_Access.AllowsEveryone())
        m_AccessText = text;

    m_ListenAddress = INADDR_ANY;
    if (!ReadIniText(SETTINGS_SECTION, LISTEN_ADDRESS_KEY, text, sizeof text) ||
        (text[0] != '\0' && !ParseIPv4(text, &m_ListenAddress))) {
        // help: troubleshooting.htm
        LogAlways("CM::Start:Malformed ListenAddress \"%s\", not listening", text);
        ReportMalformedSetting(LISTEN_ADDRESS_KEY, text, IniSource());
        m_ListenAddress = INADDR_ANY;
        return false;
    }
    return true;
}
