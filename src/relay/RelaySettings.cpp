// The relay's reading of its settings: who may control the handheld (AllowedViewers) and
// the address to listen on (ListenAddress), read anew at every Start, and the line that
// says which viewers are allowed.
#include "relay/RelaySettings.h"

#include "diag/EventLog.h"
#include "diag/Log.h"
#include "diag/Policy.h"
#include "diag/Settings.h"
#include "net/SocketComm.h"
#include "relay/Protocol.h"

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
    // The profile functions end a value at a NUL character: an entry that starts with one
    // would read as empty, and so as "every address". A file with a NUL where a text file
    // has none is no settings file the bridge can go by (in a UTF-16 file, a character
    // that is NUL; the profile functions read those by their byte-order mark).
    BYTE chunk[4096];
    DWORD got = 0;
    bool wide = false, first = true, nul = false;
    BOOL read;
    while ((read = ReadFile(file, chunk, sizeof chunk, &got, nullptr)) && got > 0 && !nul) {
        DWORD from = 0;
        if (first && got >= 2 &&
            ((chunk[0] == 0xFF && chunk[1] == 0xFE) || (chunk[0] == 0xFE && chunk[1] == 0xFF))) {
            wide = true;
            from = 2;
        }
        first = false;
        // A chunk's size is even, so a UTF-16 character never lies across two.
        for (DWORD i = from; i < got && !nul; i += wide ? 2 : 1)
            nul = wide ? (i + 1 < got && chunk[i] == 0 && chunk[i + 1] == 0) : chunk[i] == 0;
    }
    if (!read)
        *error = GetLastError();
    else if (nul)
        *error = ERROR_INVALID_DATA;
    CloseHandle(file);
    return read && !nul ? INI_READABLE : INI_UNREADABLE;
}

}  // namespace

void CRelaySettings::LogAccessInEffect() const
{
    const char* const ini = IniSource();
    switch (m_AccessFrom) {
    case ACCESS_FROM_POLICY:
        if (m_AccessText.empty())
            LogAlways("CM::Start:Viewers allowed: every address (policy AllowedViewers in %s is "
                      "empty)",
                      m_AccessWhere.c_str());
        else
            LogAlways("CM::Start:Viewers allowed: %s (policy AllowedViewers in %s)",
                      m_AccessText.c_str(), m_AccessWhere.c_str());
        return;
    case ACCESS_FROM_INI:
        // help: troubleshooting.htm
        LogAlways("CM::Start:Viewers allowed: %s (AllowedViewers in %s)", m_AccessText.c_str(),
                  ini);
        return;
    case ACCESS_FROM_MACHINE:
        LogAlways("CM::Start:Viewers allowed: %s (AllowedViewers in %s)", m_AccessText.c_str(),
                  m_AccessWhere.c_str());
        return;
    case ACCESS_FROM_DEFAULT:
        break;
    }
    if (m_IniPresent)
        LogAlways("CM::Start:Viewers allowed: every address (the default: no AllowedViewers "
                  "in %s, by policy or in HKLM\\Software\\Ostrevan\\Vantrel-Bridge)",
                  ini);
    else
        LogAlways("CM::Start:Viewers allowed: every address (the default: no settings file %s, "
                  "no AllowedViewers by policy or in HKLM\\Software\\Ostrevan\\Vantrel-Bridge)",
                  ini);
}

bool CRelaySettings::TakeViewerList(AccessSettings* into, bool say, const std::string& text,
                                  AccessFrom from, const std::string& where,
                                  const std::string& source)
{
    std::string bad;
    if (!into->access.Parse(text.c_str(), &bad)) {
        into->listRefusesAll = true;
        if (!say)
            return false;
        if (into->access.Fault() == ViewerListFault::FIREWALL_ONLY)
            LogAlways("CM::Start:\"%s\" in %s is a word of the package's VIEWERS (the firewall's "
                      "list) only, refusing every viewer",
                      bad.c_str(), where.c_str());
        else
            // help: troubleshooting.htm
            LogAlways("CM::Start:Malformed item \"%s\" in %s, refusing every viewer", bad.c_str(),
                      where.c_str());
        ReportMalformedSetting(ALLOWED_VIEWERS_KEY, bad.c_str(), source.c_str());
        return false;
    }
    into->from = from;
    if (!into->access.AllowsEveryone())
        into->text = text;
    return true;
}

bool CRelaySettings::Read()
{
    // What the policy holds now is what this reading goes by; a policy change announced
    // later is weighed against it.
    m_TakenPolicies = PeekRelayPolicies();
    AccessSettings settings;
    const bool ok = ReadAccessSettings(&settings, true);
    m_Access = settings.access;
    m_AccessText = settings.text;
    m_AccessFrom = settings.from;
    m_AccessWhere = settings.where;
    m_IniPresent = settings.iniPresent;
    m_ListenAddress = ok ? settings.listenAddress : INADDR_ANY;
    if (m_IniBusy && !settings.iniBusy)
        // help: troubleshooting.htm
        LogAlways("CM::Start:Settings file %s can be read again", g_IniPath);
    m_IniBusy = settings.iniBusy;
    return ok;
}

bool CRelaySettings::ReadAccessSettings(AccessSettings* into, bool say)
{
    // Read anew at every start, so that a corrected entry needs no restart of the
    // program, only Suspend and Start. Highest first: the policy, the settings file
    // beside the program (the administrator's own), the machine's value the package
    // wrote, every address.
    char text[ACCESS_TEXT_SIZE];
    const PolicyText policyList = ReadPolicyText(POLICY_ALLOWED_VIEWERS, ACCESS_TEXT_SIZE - 2,
                                                 say ? &REFUSING_EVERY_VIEWER : nullptr);
    const PolicyText policyListen =
        ReadPolicyText(POLICY_LISTEN_ADDRESS, ACCESS_TEXT_SIZE - 2, say ? &NOT_LISTENING : nullptr);
    if (policyList.malformed) {
        into->listRefusesAll = true;
        return false;
    }
    // Said as at every Start: a malformed address is the only line. A look goes on to
    // the list, which alone decides whether a connected viewer may stay.
    if (policyListen.malformed && say)
        return false;

    // A file that is there but cannot be read would read as empty, and so as "every
    // address": that must not open the door. Only what the policy leaves open is read
    // from it.
    DWORD error = 0;
    const IniState ini = LookAtIni(&error);
    into->iniPresent = ini != INI_ABSENT;
    if (ini == INI_UNREADABLE && !(policyList.set && policyListen.set)) {
        into->listRefusesAll = !policyList.set;
        into->iniBusy = error == ERROR_SHARING_VIOLATION || error == ERROR_LOCK_VIOLATION;
        if (!say)
            return false;
        if (into->iniBusy) {
            // Once for the whole time it stays held; the Event Log's text (choose Suspend
            // and Start) is for a file that stays unreadable, not for this.
            if (!m_IniBusy)
                // help: troubleshooting.htm
                LogAlways("CM::Start:Settings file %s cannot be read (error %lu), refusing every "
                          "viewer; another program holds it open, trying again every %lu s",
                          g_IniPath, static_cast<unsigned long>(error),
                          static_cast<unsigned long>(VT_LISTEN_RETRY_MS / 1000));
            return false;
        }
        // help: troubleshooting.htm
        LogAlways("CM::Start:Settings file %s cannot be read (error %lu), refusing every viewer",
                  g_IniPath, static_cast<unsigned long>(error));
        ReportBridgeEvent(VT_EVENT_SETTINGS_UNREADABLE,
                          {g_IniPath, std::to_string(static_cast<unsigned long>(error))});
        return false;
    }

    if (policyList.set) {
        into->where = policyList.where;
        if (!TakeViewerList(into, say, policyList.text, ACCESS_FROM_POLICY,
                            "policy AllowedViewers of " + policyList.where, policyList.where))
            return false;
    } else {
        if (!ReadIniText(SETTINGS_SECTION, ALLOWED_VIEWERS_KEY, text, sizeof text)) {
            into->listRefusesAll = true;
            if (!say)
                return false;
            LogAlways("CM::Start:AllowedViewers is longer than %u characters, refusing every "
                      "viewer",
                      ACCESS_TEXT_SIZE - 2);
            ReportMalformedSetting(ALLOWED_VIEWERS_KEY, TooLongFlaw(ACCESS_TEXT_SIZE - 2).shown.c_str(),
                                   IniSource());
            return false;
        }
        if (text[0] != '\0') {
            into->where = IniSource();
            if (!TakeViewerList(into, say, text, ACCESS_FROM_INI, ALLOWED_VIEWERS_KEY, IniSource()))
                return false;
        } else {
            const PolicyText machine = ReadMachineText(ALLOWED_VIEWERS_KEY, ACCESS_TEXT_SIZE - 2,
                                                       say ? &REFUSING_EVERY_VIEWER : nullptr);
            if (machine.malformed) {
                into->listRefusesAll = true;
                return false;
            }
            into->where = machine.where;
            if (!TakeViewerList(into, say, machine.text,
                                machine.text.empty() ? ACCESS_FROM_DEFAULT : ACCESS_FROM_MACHINE,
                                std::string(ALLOWED_VIEWERS_KEY) + " of " + machine.where,
                                machine.where))
                return false;
        }
    }
    if (policyListen.malformed)
        return false;

    into->listenAddress = INADDR_ANY;
    if (policyListen.set) {
        if (!policyListen.text.empty() && !ParseIPv4(policyListen.text, &into->listenAddress)) {
            if (say) {
                LogAlways("CM::Start:Malformed policy ListenAddress \"%s\" in %s, not listening",
                          policyListen.text.c_str(), policyListen.where.c_str());
                ReportMalformedSetting(LISTEN_ADDRESS_KEY, policyListen.text.c_str(),
                                       policyListen.where.c_str());
            }
            into->listenAddress = INADDR_ANY;
            return false;
        }
        return true;
    }
    if (!ReadIniText(SETTINGS_SECTION, LISTEN_ADDRESS_KEY, text, sizeof text)) {
        if (say) {
            LogAlways("CM::Start:ListenAddress is longer than %u characters, not listening", ACCESS_TEXT_SIZE - 2);
            ReportMalformedSetting(LISTEN_ADDRESS_KEY, TooLongFlaw(ACCESS_TEXT_SIZE - 2).shown.c_str(), IniSource());
        }
        into->listenAddress = INADDR_ANY;
        return false;
    }
    if (text[0] != '\0' && !ParseIPv4(text, &into->listenAddress)) {
        if (say) {
            // help: troubleshooting.htm
            LogAlways("CM::Start:Malformed ListenAddress \"%s\", not listening", text);
            ReportMalformedSetting(LISTEN_ADDRESS_KEY, text, IniSource());
        }
        into->listenAddress = INADDR_ANY;
        return false;
    }
    return true;
}

CRelaySettings::PolicyEffect CRelaySettings::WeighPolicyChange(bool connected,
                                                                const CSocketComm& uiSocket)
{
    // Group Policy announces every refresh, changed or not: only a change costs a restart.
    if (SameRelayPolicies(PeekRelayPolicies(), m_TakenPolicies))
        return PolicyEffect::UNCHANGED;
    if (!connected)
        return PolicyEffect::RESTART;
    // The viewer was judged by the list of its Start; the list of the next one decides
    // whether it may go on. The Start that follows says what is wrong with the settings.
    AccessSettings next;
    ReadAccessSettings(&next, false);
    const unsigned long viewer = uiSocket.GetPeerAddress();
    if (!next.listRefusesAll && next.access.Allows(viewer))
        return PolicyEffect::VIEWER_STAYS;
    const std::string why =
        next.listRefusesAll
            ? std::string("its AllowedViewers cannot be used, every viewer is refused")
            : "not in AllowedViewers (" +
                  (next.from == ACCESS_FROM_POLICY ? "policy AllowedViewers in " + next.where
                                                   : "AllowedViewers in " + next.where) +
                  ")";
    // help: troubleshooting.htm
    LogAlways("CM::PolicyChange:Viewer %s disconnected, the changed policy excludes it: %s",
              FormatIPv4(viewer).c_str(), why.c_str());
    // The same reason in the build's language.
    const std::string reason =
        next.listRefusesAll             ? EventText(VT_REASON_LIST_UNUSABLE)
        : next.from == ACCESS_FROM_POLICY ? EventText(VT_REASON_NOT_IN_POLICY, {next.where})
                                          : EventText(VT_REASON_NOT_IN_LIST, {next.where});
    ReportBridgeEvent(VT_EVENT_VIEWER_EXCLUDED, {FormatIPv4(viewer), reason});
    return PolicyEffect::END_VIEWER;
}
