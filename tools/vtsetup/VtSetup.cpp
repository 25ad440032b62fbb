// The installer's helper: the log files' rights and the firewall rule (see VtSetup.h).
#include "VtSetup.h"

#include <windows.h>

#include <aclapi.h>
// The firewall interfaces' identifiers are defined here, once: no import library has them.
#include <initguid.h>
#include <netfw.h>
#include <oleauto.h>

#include <stdarg.h>
#include <stdio.h>
#include <string.h>

namespace vtsetup {

namespace {

std::string Trim(const std::string& text)
{
    const size_t first = text.find_first_not_of(" \t");
    if (first == std::string::npos)
        return "";
    const size_t last = text.find_last_not_of(" \t");
    return text.substr(first, last - first + 1);
}

// A dotted IPv4 address of four decimal parts 0..255, nothing else; its value.
bool ParseAddress(const std::string& text, unsigned long* value)
{
    unsigned long result = 0;
    int parts = 0;
    size_t i = 0;
    while (parts < 4) {
        if (i >= text.size() || text[i] < '0' || text[i] > '9')
            return false;
        unsigned long part = 0;
        int digits = 0;
        while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
            part = part * 10 + unsigned(text[i] - '0');
            if (++digits > 3 || part > 255)
                return false;
            ++i;
        }
        result = (result << 8) | part;
        ++parts;
        if (parts < 4) {
            if (i >= text.size() || text[i] != '.')
                return false;
            ++i;
        }
    }
    if (i != text.size())
        return false;
    *value = result;
    return true;
}

bool ParsePrefix(const std::string& text)
{
    if (text.empty() || text.size() > 2)
        return false;
    for (char c : text)
        if (c < '0' || c > '9')
            return false;
    return atoi(text.c_str()) <= 32;
}

// A mask is ones followed by zeros.
bool IsMask(unsigned long mask)
{
    const unsigned long inverted = ~mask & 0xFFFFFFFFul;
    return (inverted & (inverted + 1)) == 0;
}

bool CheckItem(const std::string& item)
{
    if (item == "*" || lstrcmpiA(item.c_str(), "LocalSubnet") == 0)
        return true;
    unsigned long first = 0, second = 0;
    const size_t slash = item.find('/');
    if (slash != std::string::npos) {
        if (!ParseAddress(item.substr(0, slash), &first))
            return false;
        const std::string tail = item.substr(slash + 1);
        return ParsePrefix(tail) || (ParseAddress(tail, &second) && IsMask(second));
    }
    const size_t dash = item.find('-');
    if (dash != std::string::npos)
        return ParseAddress(item.substr(0, dash), &first) &&
               ParseAddress(item.substr(dash + 1), &second) && first <= second;
    return ParseAddress(item, &first);
}

std::wstring Wide(const std::string& text)
{
    if (text.empty())
        return std::wstring();
    const int n = MultiByteToWideChar(CP_ACP, 0, text.c_str(), -1, nullptr, 0);
    std::wstring result(n > 0 ? size_t(n) : 0, L'\0');
    if (n > 0)
        MultiByteToWideChar(CP_ACP, 0, text.c_str(), -1, &result[0], n);
    if (!result.empty())
        result.pop_back();  // the terminating NUL
    return result;
}

// A BSTR that frees itself.
class Bstr {
public:
    explicit Bstr(const std::string& text) : m_Value(SysAllocString(Wide(text).c_str())) {}
    ~Bstr() { SysFreeString(m_Value); }
    Bstr(const Bstr&) = delete;
    Bstr& operator=(const Bstr&) = delete;
    operator BSTR() const { return m_Value; }

private:
    BSTR m_Value;
};

template <class T>
void Release(T*& p)
{
    if (p) {
        p->Release();
        p = nullptr;
    }
}

// The local Users group by its well-known identifier: its name differs by language.
bool UsersSid(BYTE (&buffer)[SECURITY_MAX_SID_SIZE])
{
    DWORD size = sizeof buffer;
    return CreateWellKnownSid(WinBuiltinUsersSid, nullptr, buffer, &size) != FALSE;
}

static_assert(MODIFY_RIGHTS == (FILE_GENERIC_READ | FILE_GENERIC_WRITE | FILE_GENERIC_EXECUTE | DELETE),
              "modify rights as Explorer grants them");

std::string Hex(long value)
{
    char text[16];
    snprintf(text, sizeof text, "0x%08lx", static_cast<unsigned long>(value));
    return text;
}

// Opens the firewall's policy; null, with the reason, where there is no firewall service.
INetFwPolicy2* OpenPolicy(std::string* detail)
{
    INetFwPolicy2* policy = nullptr;
    const HRESULT hr = CoCreateInstance(CLSID_NetFwPolicy2, nullptr, CLSCTX_INPROC_SERVER,
                                        IID_INetFwPolicy2, reinterpret_cast<void**>(&policy));
    if (FAILED(hr) || !policy) {
        *detail = "Windows Firewall is not available (NetFwPolicy2 " + Hex(hr) + ")";
        return nullptr;
    }
    return policy;
}

// Takes away every rule of ours; the number that went.
int RemoveOurRules(INetFwRules* rules)
{
    int removed = 0;
    Bstr name(RULE_NAME);
    // A rule is removed by name one at a time; a rules list that does not shrink must
    // not hold the install in a loop.
    for (int i = 0; i < 16; ++i) {
        INetFwRule* rule = nullptr;
        if (FAILED(rules->Item(name, &rule)) || !rule)
            break;
        Release(rule);
        if (FAILED(rules->Remove(name)))
            break;
        ++removed;
    }
    return removed;
}

class ComScope {
public:
    ComScope() : m_Hr(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED)) {}
    ~ComScope()
    {
        if (SUCCEEDED(m_Hr))
            CoUninitialize();
    }

private:
    HRESULT m_Hr;
};

}  // namespace

bool CheckViewers(const std::string& list, std::string* normalised, std::string* problem)
{
    std::string result;
    size_t start = 0;
    for (;;) {
        const size_t comma = list.find(',', start);
        const std::string item =
            Trim(list.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
        if (item.empty()) {
            *problem = list.find_first_not_of(" \t") == std::string::npos
                           ? "the list is empty" : "an empty item";
            return false;
        }
        if (!CheckItem(item)) {
            *problem = "\"" + item + "\" is no address, range or LocalSubnet";
            return false;
        }
        result += (result.empty() ? "" : ",") + item;
        if (comma == std::string::npos)
            break;
        start = comma + 1;
    }
    *normalised = result;
    return true;
}

std::string OwnFolder()
{
    char path[MAX_PATH + 1] = "";
    const DWORD n = GetModuleFileNameA(nullptr, path, MAX_PATH);
    if (n == 0 || n >= MAX_PATH)
        return "";
    char* slash = strrchr(path, '\\');
    if (!slash)
        return "";
    slash[1] = '\0';
    return path;
}

unsigned long AddUsersModify(PACL old, PACL* result)
{
    *result = nullptr;
    BYTE sid[SECURITY_MAX_SID_SIZE];
    if (!UsersSid(sid))
        return GetLastError();
    EXPLICIT_ACCESSA access = {};
    access.grfAccessPermissions = MODIFY_RIGHTS;
    access.grfAccessMode = GRANT_ACCESS;
    access.grfInheritance = NO_INHERITANCE;
    access.Trustee.TrusteeForm = TRUSTEE_IS_SID;
    access.Trustee.TrusteeType = TRUSTEE_IS_WELL_KNOWN_GROUP;
    access.Trustee.ptstrName = reinterpret_cast<LPSTR>(sid);
    return SetEntriesInAclA(1, &access, old, result);
}

bool GrantsUsersModify(PACL acl)
{
    BYTE sid[SECURITY_MAX_SID_SIZE];
    if (!acl || !UsersSid(sid))
        return false;
    for (DWORD i = 0; i < acl->AceCount; ++i) {
        void* ace = nullptr;
        if (!GetAce(acl, i, &ace))
            break;
        const ACE_HEADER* header = static_cast<ACE_HEADER*>(ace);
        if (header->AceType != ACCESS_ALLOWED_ACE_TYPE || (header->AceFlags & INHERIT_ONLY_ACE))
            continue;
        const auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
        if (EqualSid(const_cast<DWORD*>(&allowed->SidStart), sid) &&
            (allowed->Mask & MODIFY_RIGHTS) == MODIFY_RIGHTS)
            return true;
    }
    return false;
}

bool GrantUsersModify(const std::string& path, bool* kept, std::string* problem)
{
    *kept = false;
    HANDLE file = CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE,
                              FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        *problem = "cannot create it (error " + std::to_string(GetLastError()) + ")";
        return false;
    }
    CloseHandle(file);

    PACL oldAcl = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    DWORD err = GetNamedSecurityInfoA(path.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION,
                                      nullptr, nullptr, &oldAcl, nullptr, &descriptor);
    if (err != ERROR_SUCCESS) {
        *problem = "cannot read its rights (error " + std::to_string(err) + ")";
        return false;
    }
    PACL newAcl = nullptr;
    err = AddUsersModify(oldAcl, &newAcl);
    if (err == ERROR_SUCCESS) {
        err = SetNamedSecurityInfoA(const_cast<char*>(path.c_str()), SE_FILE_OBJECT,
                                    DACL_SECURITY_INFORMATION, nullptr, nullptr, newAcl, nullptr);
        if (err != ERROR_SUCCESS)
            *problem = "cannot write its rights (error " + std::to_string(err) + ")";
    } else {
        *problem = "cannot form its rights (error " + std::to_string(err) + ")";
    }
    LocalFree(newAcl);
    LocalFree(descriptor);
    if (err != ERROR_SUCCESS)
        return false;
    *kept = UsersMayModify(path);
    return true;
}

bool UsersMayModify(const std::string& path)
{
    PACL acl = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (GetNamedSecurityInfoA(path.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr,
                              nullptr, &acl, nullptr, &descriptor) != ERROR_SUCCESS)
        return false;
    const bool granted = GrantsUsersModify(acl);
    LocalFree(descriptor);
    return granted;
}

Firewall AddRule(const std::string& program, const std::string& viewers, std::string* detail)
{
    ComScope com;
    INetFwPolicy2* policy = OpenPolicy(detail);
    if (!policy)
        return Firewall::UNAVAILABLE;
    INetFwRules* rules = nullptr;
    HRESULT hr = policy->get_Rules(&rules);
    if (FAILED(hr) || !rules) {
        *detail = "the firewall's rules cannot be read (" + Hex(hr) + ")";
        Release(policy);
        return Firewall::FAILED;
    }
    RemoveOurRules(rules);

    INetFwRule* rule = nullptr;
    hr = CoCreateInstance(CLSID_NetFwRule, nullptr, CLSCTX_INPROC_SERVER, IID_INetFwRule,
                          reinterpret_cast<void**>(&rule));
    std::string step = "NetFwRule";
    if (SUCCEEDED(hr) && rule) {
        Bstr name(RULE_NAME);
        Bstr description("Remote viewers reach Vantrel-Bridge on TCP port 5492");
        Bstr application(program);
        Bstr ports(std::to_string(VIEWER_PORT));
        Bstr remote(viewers);
        Bstr grouping(RULE_NAME);
        struct { const char* what; HRESULT hr; } steps[] = {
            {"Name", rule->put_Name(name)},
            {"Description", rule->put_Description(description)},
            {"ApplicationName", rule->put_ApplicationName(application)},
            {"Protocol", rule->put_Protocol(NET_FW_IP_PROTOCOL_TCP)},
            {"LocalPorts", rule->put_LocalPorts(ports)},
            {"RemoteAddresses", rule->put_RemoteAddresses(remote)},
            {"Direction", rule->put_Direction(NET_FW_RULE_DIR_IN)},
            {"Action", rule->put_Action(NET_FW_ACTION_ALLOW)},
            {"Profiles", rule->put_Profiles(NET_FW_PROFILE2_ALL)},
            {"Grouping", rule->put_Grouping(grouping)},
            {"Enabled", rule->put_Enabled(VARIANT_TRUE)},
        };
        hr = S_OK;
        for (const auto& s : steps)
            if (FAILED(s.hr)) {
                hr = s.hr;
                step = s.what;
                break;
            }
        if (SUCCEEDED(hr)) {
            step = "Add";
            hr = rules->Add(rule);
        }
    }
    Firewall result = Firewall::DONE;
    if (FAILED(hr)) {
        *detail = "the rule was not added (" + step + " " + Hex(hr) + ")";
        result = Firewall::FAILED;
    } else {
        // A firewall that takes the rule but cannot show it again is not trusted with it.
        INetFwRule* check = nullptr;
        Bstr name(RULE_NAME);
        hr = rules->Item(name, &check);
        if (FAILED(hr) || !check) {
            *detail = "the rule was handed to the firewall, which does not list it (" + Hex(hr) + ")";
            result = Firewall::FAILED;
        }
        Release(check);
    }
    Release(rule);
    Release(rules);
    Release(policy);
    return result;
}

Firewall RemoveRule(std::string* detail)
{
    ComScope com;
    INetFwPolicy2* policy = OpenPolicy(detail);
    if (!policy)
        return Firewall::UNAVAILABLE;
    INetFwRules* rules = nullptr;
    const HRESULT hr = policy->get_Rules(&rules);
    if (FAILED(hr) || !rules) {
        *detail = "the firewall's rules cannot be read (" + Hex(hr) + ")";
        Release(policy);
        return Firewall::FAILED;
    }
    const int removed = RemoveOurRules(rules);
    *detail = std::to_string(removed) + " rule(s) removed";
    Release(rules);
    Release(policy);
    return Firewall::DONE;
}

std::string NotePath()
{
    char windows[MAX_PATH] = "";
    const UINT n = GetSystemWindowsDirectoryA(windows, MAX_PATH);
    if (n == 0 || n >= MAX_PATH)
        return "";
    return std::string(windows) + "\\Temp\\VantrelBridge-setup.log";
}

void Note(const char* format, ...)
{
    char text[1024];
    va_list args;
    va_start(args, format);
    vsnprintf(text, sizeof text, format, args);
    va_end(args);
    SYSTEMTIME now;
    GetLocalTime(&now);
    const std::string path = NotePath();
    if (FILE* f = path.empty() ? nullptr : fopen(path.c_str(), "a")) {
        fprintf(f, "%04d/%02d/%02d %02d:%02d:%02d vtsetup: %s\n", now.wYear, now.wMonth,
                now.wDay, now.wHour, now.wMinute, now.wSecond, text);
        fclose(f);
    }
    fprintf(stderr, "vtsetup: %s\n", text);
}

namespace {

const char* Outcome(Firewall f)
{
    return f == Firewall::DONE ? "done" : f == Firewall::UNAVAILABLE ? "skipped" : "FAILED";
}

int AddFirewallRule(const std::string& folder, const std::string& viewerList)
{
    std::string viewers, problem;
    if (!CheckViewers(viewerList, &viewers, &problem)) {
        Note("firewall: VIEWERS=\"%s\" refused: %s; nothing changed", viewerList.c_str(),
             problem.c_str());
        return EXIT_BAD_VIEWERS;
    }
    // Without a firewall service there is nothing to open and nothing to fear: the install
    // goes on. A firewall that refuses the rule keeps the port closed (the safe side), and
    // the install goes on too; the note says which it was.
    std::string detail;
    const std::string program = folder + PROGRAM_NAME;
    const Firewall f = AddRule(program, viewers, &detail);
    if (f == Firewall::DONE)
        Note("firewall: rule \"%s\": TCP %ld in, for %s, from %s: done", RULE_NAME,
             VIEWER_PORT, program.c_str(), viewers.c_str());
    else
        Note("firewall: rule \"%s\" for TCP %ld from %s %s: %s; the install goes on",
             RULE_NAME, VIEWER_PORT, viewers.c_str(), Outcome(f), detail.c_str());
    return EXIT_OK;
}

int FirewallRemove()
{
    std::string detail;
    const Firewall f = RemoveRule(&detail);
    Note("firewall-remove: rule \"%s\" %s: %s", RULE_NAME, Outcome(f), detail.c_str());
    // Removing never fails the uninstall: what is left is named.
    return EXIT_OK;
}

int Logs(const std::string& folder)
{
    for (const char* name : LOG_FILES) {
        const std::string path = folder + name;
        std::string problem;
        bool kept = false;
        if (!GrantUsersModify(path, &kept, &problem)) {
            Note("logs: %s not writable for Users: %s", path.c_str(), problem.c_str());
            return EXIT_LOG_RIGHTS;
        }
        if (kept)
            Note("logs: %s writable for Users", path.c_str());
        else
            Note("logs: %s: modify rights for Users granted, but the file system does not "
                 "show them again (it keeps no access lists); the install goes on",
                 path.c_str());
    }
    return EXIT_OK;
}

int LogsRemove(const std::string& folder)
{
    for (const char* name : LOG_FILES) {
        const std::string path = folder + name;
        if (DeleteFileA(path.c_str()))
            Note("logs-remove: %s deleted", path.c_str());
        else if (GetLastError() != ERROR_FILE_NOT_FOUND)
            Note("logs-remove: %s not deleted (error %lu)", path.c_str(), GetLastError());
    }
    return EXIT_OK;
}

}  // namespace

int Run(const std::vector<std::string>& args)
{
    const std::string folder = OwnFolder();
    if (folder.empty()) {
        Note("cannot tell its own folder");
        return EXIT_USAGE;
    }
    if (args.size() == 2 && args[0] == "firewall")
        return AddFirewallRule(folder, args[1]);
    if (args.size() == 1 && args[0] == "firewall-remove")
        return FirewallRemove();
    if (args.size() == 1 && args[0] == "logs")
        return Logs(folder);
    if (args.size() == 1 && args[0] == "logs-remove")
        return LogsRemove(folder);
    Note("usage: vtsetup firewall VIEWERS | firewall-remove | logs | logs-remove");
    return EXIT_USAGE;
}

}  // namespace vtsetup
