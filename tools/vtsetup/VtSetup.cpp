// The installer's helper: the log files' rights and the firewall rule (see VtSetup.h).
#include "VtSetup.h"

#include "diag/BridgeNames.h"
#include "diag/ListText.h"
#include "net/ViewerList.h"

#include <windows.h>

#include <aclapi.h>
#include <sddl.h>
// The firewall interfaces' identifiers are defined here, once: no import library has them.
#include <initguid.h>
#include <netfw.h>
#include <oleauto.h>

#include <stdarg.h>
#include <stdio.h>
#include <string.h>

namespace vtsetup {

namespace {


// Converts text in the system's ANSI code page to UTF-16 with two calls: the first, without a
// buffer, measures, and the second fills. The length of -1 makes both counts include the
// terminating NUL, so "abc" gives n = 4 and a string of 3 once the last element is popped. A
// failed measurement (n = 0) ends as an empty string, the same result as empty input.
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
    // SysAllocString makes its own copy, so the temporary wide string may die at the end of this
    // initialiser. Copying is deleted below because two owners would free the same BSTR twice.
    explicit Bstr(const std::string& text) : m_Value(SysAllocString(Wide(text).c_str())) {}
    ~Bstr() { SysFreeString(m_Value); }
    Bstr(const Bstr&) = delete;
    Bstr& operator=(const Bstr&) = delete;
    // Lends the pointer and keeps ownership: the object has to outlive the call it is passed to,
    // and the callee must not free it.
    operator BSTR() const { return m_Value; }

private:
    BSTR m_Value;
};

// Drops a COM reference and clears the caller's own pointer, so a null or an already released
// pointer is accepted. AddRule leans on this for objects it may have failed to obtain.
template <class T>
void Release(T*& p)
{
    if (p) {
        p->Release();
        p = nullptr;
    }
}

// A group by its well-known identifier: the names differ by language.
bool WellKnownSid(WELL_KNOWN_SID_TYPE type, BYTE (&buffer)[SECURITY_MAX_SID_SIZE])
{
    // Goes in as the buffer's capacity; SECURITY_MAX_SID_SIZE holds the largest SID there is. On
    // failure the reason stays in GetLastError, which callers have to read before making another
    // Windows call.
    DWORD size = sizeof buffer;
    return CreateWellKnownSid(type, nullptr, buffer, &size) != FALSE;
}

// A profile's name and its bit in the firewall's profile mask, in the order the notes
// name them.
const struct {
    // The table is read in both directions: CheckProfiles turns a name into its bit, ProfileNames
    // turns bits back into names. A new profile needs just one row here, but the refusal text in
    // CheckProfiles spells the names out.
    const char* name;
    long bit;
} PROFILES[] = {
    {"domain", NET_FW_PROFILE2_DOMAIN},
    {"private", NET_FW_PROFILE2_PRIVATE},
    {"public", NET_FW_PROFILE2_PUBLIC},
};

// Walks the table and not the administrator's input, so order and duplicates are normalised:
// "public,domain,public" has the mask 4 | 1 = 5 and comes back as "domain,public". A mask of 0
// gives an empty string.
std::string ProfileNames(long mask)
{
    std::string names;
    for (const auto& p : PROFILES)
        if (mask & p.bit)
            names += (names.empty() ? "" : ",") + std::string(p.name);
    return names;
}

// Why the package passed the list it passed, as the notes say it.
const char* Why(const std::string& from)
{
    if (from == "command line")
        return "given on the command line";
    if (from == "remembered")
        return "remembered from the last install";
    if (from == "default")
        return "the package's default";
    // An unknown word is no error, because the result only goes into a note.
    return "not said";
}

// The build stops if the constant changes. The value is READ_CONTROL and SYNCHRONIZE (0x120000)
// plus reading data, extended attributes and attributes, and writing and appending data (0x8F).
// DELETE, WRITE_DAC, WRITE_OWNER and FILE_WRITE_ATTRIBUTES are all absent.
static_assert(USERS_LOG_RIGHTS == 0x12008Ful, "read, write and append, no delete, rights or attributes");

// A failing HRESULT is negative as a long, hence the cast to the unsigned type that %lx expects.
// "0x" and eight digits take 11 bytes with the NUL, which fits the 16.
std::string Hex(long value)
{
    char text[16];
    snprintf(text, sizeof text, "0x%08lx", static_cast<unsigned long>(value));
    return text;
}

// Opens the firewall's policy; null, with the reason, where there is no firewall service.
INetFwPolicy2* OpenPolicy(std::string* detail)
{
    // The caller owns the returned reference and must release it. COM has to be initialised on
    // this thread first, which is why callers create a ComScope before calling this.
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
    // Counts the removals the firewall accepted. It can be 0, which is the normal case on a first
    // install.
    int removed = 0;
    Bstr name(RULE_NAME);
    // A rule is removed by name one at a time; a rules list that does not shrink must
    // not hold the install in a loop.
    for (int i = 0; i < 16; ++i) {
        // Item serves only as a probe for whether the name is still listed; the rule itself is not
        // used, so its reference is dropped before Remove is called.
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

// Initialises COM for a scope. It must be declared before any COM pointer in that scope and those
// pointers released before it ends, because CoUninitialize may unload the code behind them.
class ComScope {
public:
    ComScope() : m_Hr(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED)) {}
    ~ComScope()
    {
        // S_FALSE (already initialised on this thread) counts as success and must be balanced too.
        // A failure, such as a thread already in another apartment mode, must not be, or it would
        // undo someone else's initialisation.
        if (SUCCEEDED(m_Hr))
            CoUninitialize();
    }

private:
    HRESULT m_Hr;
};

}  // namespace

namespace {

// An administrator's comma-separated list, its items without blanks. No item may be
// empty, nor the list: a typo must not decide who reaches the handheld.
bool SplitList(const std::string& list, std::vector<std::string>* items, std::string* problem)
{
    *items = SplitAtCommas(list);
    for (const std::string& item : *items) {
        // The first empty item ends the check. The reason tells a wholly blank list from a stray
        // comma among real items, as in "domain,,public". The items are already stored at this
        // point, so a caller has to ignore them after a false.
        if (item.empty()) {
            *problem = TrimBlanks(list).empty() ? "the list is empty" : "an empty item";
            return false;
        }
    }
    return true;
}

}  // namespace

// Checks the list under the firewall's rules, not the bridge's, and hands back the normalised form
// that AddRule later gives to the rule. The normalised text is written only on success, the
// problem only on refusal.
bool CheckViewers(const std::string& list, std::string* normalised, std::string* problem)
{
    ViewerList viewers;
    if (!ParseViewerList(list, ViewerListUse::FIREWALL, &viewers)) {
        *problem = DescribeViewerListFault(viewers);
        return false;
    }
    *normalised = viewers.normalised;
    return true;
}

// Turns a list such as "private, DOMAIN" into the mask 2 | 1 = 3 and the text "domain,private".
// Case is ignored, and one unknown name refuses the whole list. The mask and the text are written
// only when all items are good.
bool CheckProfiles(const std::string& list, long* mask, std::string* normalised, std::string* problem)
{
    std::vector<std::string> items;
    if (!SplitList(list, &items, problem))
        return false;
    long result = 0;
    for (const std::string& item : items) {
        // Stays 0 when no row matches; no profile has the bit 0, so 0 can stand for "unknown".
        long bit = 0;
        for (const auto& p : PROFILES)
            if (lstrcmpiA(item.c_str(), p.name) == 0)
                bit = p.bit;
        if (!bit) {
            *problem = "\"" + item + "\" is no profile (domain, private or public)";
            return false;
        }
        // OR and not addition, so that a profile named twice still sets its bit once.
        result |= bit;
    }
    *mask = result;
    *normalised = ProfileNames(result);
    return true;
}

// The comparison is exact: "01", "yes" and "1 " are all refused, as is an empty value.
bool CheckAutostart(const std::string& value, std::string* problem)
{
    if (value == "0" || value == "1")
        return true;
    *problem = "it is 1 (start with Windows) or 0 (do not), nothing else";
    return false;
}

// Checks the list the bridge itself reads, in three steps: the word for every address on its own,
// then the length, then the items under the bridge's rules. The length is that of the text as
// given, with its outer blanks, and exactly ALLOWED_VIEWERS_CHARS characters still pass.
bool CheckAllowedViewers(const std::string& list, std::string* problem)
{
    if (TrimBlanks(list) == EVERY_VIEWER)
        return true;
    // A longer list the bridge takes as malformed and lets no viewer in: refused here,
    // where the administrator sees it.
    if (list.size() > ALLOWED_VIEWERS_CHARS) {
        *problem = "it is " + std::to_string(list.size()) + " characters long, longer than the " +
                   std::to_string(ALLOWED_VIEWERS_CHARS) + " the bridge reads";
        return false;
    }
    ViewerList viewers;
    if (ParseViewerList(list, ViewerListUse::BRIDGE, &viewers))
        return true;
    // "*" is a word of this list too, but only on its own: said so, not sent to VIEWERS.
    if (viewers.fault == ViewerListFault::FIREWALL_ONLY && viewers.badItem == EVERY_VIEWER)
        *problem = std::string("\"") + EVERY_VIEWER + "\" stands alone (ALLOWEDVIEWERS=" + EVERY_VIEWER +
                   " is every address), not as an item of a list";
    else
        *problem = DescribeViewerListFault(viewers);
    return false;
}

// Trims as CheckAllowedViewers does before its comparison, so a value accepted there as
// EVERY_VIEWER with blanks around it is written as the bare word.
std::string AllowedViewersToWrite(const std::string& list)
{
    return TrimBlanks(list);
}

// Brings a folder to one comparable form: backslashes, no "." or "..", long names where they
// exist, and one trailing backslash. "C:/Program Files/X/../Y" becomes "C:\Program Files\Y\". An
// empty string means it could not be resolved, which includes network paths, since they have no
// drive letter. CheckInstallDir compares prefixes and depends on this form.
std::string ResolvedFolder(const std::string& folder)
{
    std::string path = folder;
    for (char& c : path)
        if (c == '/')
            c = '\\';
    // "\\?\C:\..." is C:\... read without the resolving below: resolved here all the same.
    if (path.compare(0, 4, "\\\\?\\") == 0 || path.compare(0, 4, "\\\\.\\") == 0)
        path.erase(0, 4);
    // A drive's full path only: a relative one would depend on the folder msiexec runs in.
    if (path.size() < 3 || !IsCharAlphaA(path[0]) || path[1] != ':' || path[2] != '\\')
        return "";
    char full[MAX_PATH * 2];
    const DWORD n = GetFullPathNameA(path.c_str(), sizeof full, full, nullptr);
    // A result as large as the buffer or larger is the size needed, not a length written; the
    // buffer then holds no usable path.
    if (n == 0 || n >= sizeof full)
        return "";
    std::string resolved = full;
    if (resolved.back() != '\\')
        resolved += '\\';
    // Short names belong to what exists: the longest part that does is made long, the rest
    // (folders the install will make) kept as given.
    for (size_t end = resolved.size() - 1; end >= 2; end = resolved.rfind('\\', end - 1)) {
        const std::string head = resolved.substr(0, end + 1);
        char longer[MAX_PATH * 2];
        const DWORD m = GetLongPathNameA(head.c_str(), longer, sizeof longer);
        if (m > 0 && m < sizeof longer) {
            std::string result = longer;
            if (result.back() != '\\')
                result += '\\';
            return result + resolved.substr(end + 1);
        }
        // At the drive's own backslash there is nothing shorter to try. Without this break rfind
        // would return npos, which is also >= 2, and the loop would go on with a meaningless
        // position.
        if (end == 2)
            break;
    }
    return resolved;
}

namespace {

// A name Windows keeps for a device, in any folder and with any extension.
bool DeviceName(const std::string& component)
{
    // Windows looks at the part before the first dot and ignores blanks at its end, so "nul.txt"
    // and "CON .log" both name devices.
    std::string stem = component.substr(0, component.find('.'));
    while (!stem.empty() && stem.back() == ' ')
        stem.pop_back();
    for (const char* name : {"CON", "PRN", "AUX", "NUL"})
        if (lstrcmpiA(stem.c_str(), name) == 0)
            return true;
    // The numbered devices need exactly four characters: COM1 and lpt9 match, COM0, COM10 and COMA
    // do not. The size test comes first, so that the three compared characters and stem[3] exist.
    return stem.size() == 4 && (CompareStringA(LOCALE_INVARIANT, NORM_IGNORECASE, stem.c_str(), 3, "COM", 3) == CSTR_EQUAL ||
                                CompareStringA(LOCALE_INVARIANT, NORM_IGNORECASE, stem.c_str(), 3, "LPT", 3) == CSTR_EQUAL) &&
           stem[3] >= '1' && stem[3] <= '9';
}

}  // namespace

// Checks the components of the path one by one, then its total length. It judges the text as
// typed, before ResolvedFolder runs, because Windows drops trailing dots and blanks while
// resolving and the fault would no longer be visible. An empty folder passes here; CheckInstallDir
// refuses it later.
bool CheckFolderName(const std::string& folder, std::string* problem)
{
    std::string path = folder;
    for (char& c : path)
        if (c == '/')
            c = '\\';
    if (path.compare(0, 4, "\\\\?\\") == 0 || path.compare(0, 4, "\\\\.\\") == 0)
        path.erase(0, 4);
    // The drive's colon is the one a path may hold.
    const size_t start = path.size() >= 2 && path[1] == ':' ? 2 : 0;
    // The bound is <= so that a path ending in a backslash gives one last empty component, which
    // is skipped. After the final component at is size + 1, which ends the loop.
    for (size_t at = start; at <= path.size();) {
        size_t end = path.find('\\', at);
        if (end == std::string::npos)
            end = path.size();
        const std::string c = path.substr(at, end - at);
        at = end + 1;
        // "." and ".." are steps, resolved before the folder is compared.
        if (c.empty() || c == "." || c == "..")
            continue;
        // Read as unsigned, or letters above 127 in the ANSI code page would be negative and count
        // as control characters.
        for (unsigned char ch : c)
            if (ch < 32 || strchr("<>:\"|?*", ch)) {
                *problem = "\"" + c + "\" holds a character no folder's name may hold (< > : \" | ? * or a control character)";
                return false;
            }
        // "." and ".." were skipped above, so this catches three dots or more. It has to precede
        // the next test, which would otherwise give the less exact reason.
        if (c.find_first_not_of('.') == std::string::npos) {
            *problem = "\"" + c + "\" is only dots, which names no folder";
            return false;
        }
        if (c.back() == '.' || c.back() == ' ') {
            *problem = "\"" + c + "\" ends in a dot or a space, which Windows takes off a folder's name";
            return false;
        }
        if (DeviceName(c)) {
            *problem = "\"" + c + "\" is a name Windows keeps for a device (CON, PRN, AUX, NUL, COM1 to COM9, "
                       "LPT1 to LPT9, with or without an extension)";
            return false;
        }
    }
    // The longest file the package puts there must still fit in what Windows opens.
    const std::string longest = "policy\\fr-CA\\VantrelBridge.adml";
    const std::string resolved = ResolvedFolder(path);
    // Counts the trailing backslash in both cases; an unresolved path gets 1 added for it. The
    // longest file adds 31 characters, so a folder of 228 passes (259 in all) and one of 229 is
    // refused (260, which leaves no room for the NUL).
    const size_t length = resolved.empty() ? path.size() + 1 : resolved.size();
    if (!path.empty() && length + longest.size() >= MAX_PATH) {
        *problem = "it is " + std::to_string(length) + " characters long; with " + longest +
                   " in it that is longer than the " + std::to_string(MAX_PATH - 1) +
                   " characters of a path Windows opens (MAX_PATH)";
        return false;
    }
    return true;
}

// Accepts a folder strictly below either Program Files folder, comparing resolved forms without
// regard to case. Because of the resolving, "C:\Program Files\..\Temp" is compared as "C:\Temp\"
// and refused. Either base may be empty and is then passed over; if both are, every folder is
// refused.
bool CheckInstallDir(const std::string& folder, const std::string& programFiles, const std::string& programFiles64,
                     std::string* problem)
{
    if (!CheckFolderName(folder, problem))
        return false;
    const std::string resolved = ResolvedFolder(folder);
    for (const std::string& given : {programFiles, programFiles64}) {
        const std::string base = given.empty() ? "" : ResolvedFolder(given);
        const size_t n = base.size();
        // The base ends in a backslash, so "C:\Program Files\" (n = 17) does not match "C:\Program
        // FilesX\". A size above n demands a folder of its own below the base, and n > 3 rules out
        // a bare drive root, which would let the whole drive in.
        if (n > 3 && !resolved.empty() && resolved.size() > n &&
            CompareStringA(LOCALE_INVARIANT, NORM_IGNORECASE, resolved.c_str(), int(n), base.c_str(), int(n)) ==
                CSTR_EQUAL)
            return true;
    }
    *problem = "the bridge is installed only below " + (programFiles.empty() ? std::string("Program Files") : programFiles) +
               (programFiles64.empty() || programFiles64 == programFiles ? std::string() : " or " + programFiles64) +
               ", where only administrators may change its files (a repair runs the package's steps as the "
               "system account)";
    return false;
}

// Runs all the checks and does not stop at the first fault, so the administrator sees every
// refused property at once. An empty result means the install may go on.
std::vector<std::string> CheckProperties(const Properties& p)
{
    std::vector<std::string> problems;
    std::string problem, normalised;
    long mask = 0;
    // Reads problem by reference, so it must be called straight after the check that filled it;
    // the next failing check overwrites the text.
    auto refuse = [&](const char* name, const std::string& value) {
        // A value of thousands of characters is named by its start and its length.
        const std::string shown =
            value.size() > 200 ? value.substr(0, 60) + "...(" + std::to_string(value.size()) + " characters)" : value;
        bool remembered = false;
        for (const std::string& r : p.remembered)
            remembered = remembered || r == name;
        if (!remembered) {
            problems.push_back(std::string(name) + "=\"" + shown + "\" refused: " + problem);
            return;
        }
        // The administrator did not type it: an older release took it and remembered it.
        std::string text = std::string(name) + "=\"" + shown + "\", remembered from the last install, refused: " +
                           problem + "; give " + name + " on the command line to replace it";
        if (std::string(name) == "ALLOWEDVIEWERS")
            text += std::string(" (ALLOWEDVIEWERS=") + EVERY_VIEWER + " for every address)";
        problems.push_back(text);
    };
    if (!CheckViewers(p.viewers, &normalised, &problem))
        refuse("VIEWERS", p.viewers);
    if (!CheckProfiles(p.profiles, &mask, &normalised, &problem))
        refuse("FIREWALLPROFILES", p.profiles);
    if (!CheckAutostart(p.autostart, &problem))
        refuse("AUTOSTART", p.autostart);
    if (!CheckAllowedViewers(p.allowedViewers, &problem))
        refuse("ALLOWEDVIEWERS", p.allowedViewers);
    // The folder in effect is checked first. The one that was given is looked at only when that
    // passes and the two differ, so INSTALLDIR is reported once at most.
    if (!CheckInstallDir(p.installDir, p.programFiles, p.programFiles64, &problem))
        refuse("INSTALLDIR", p.installDir);
    else if (!p.installDirGiven.empty() && p.installDirGiven != p.installDir &&
             !CheckInstallDir(p.installDirGiven, p.programFiles, p.programFiles64, &problem))
        refuse("INSTALLDIR", p.installDirGiven);
    return problems;
}

// Builds the log files' access list from nothing: full access for the system and the
// administrators, USERS_LOG_RIGHTS for the users. It returns a Win32 error code, ERROR_SUCCESS
// when it worked; the caller then frees the list with LocalFree.
unsigned long LogAcl(PACL* result)
{
    *result = nullptr;
    BYTE system[SECURITY_MAX_SID_SIZE], admins[SECURITY_MAX_SID_SIZE], users[SECURITY_MAX_SID_SIZE];
    if (!WellKnownSid(WinLocalSystemSid, system) || !WellKnownSid(WinBuiltinAdministratorsSid, admins) ||
        !WellKnownSid(WinBuiltinUsersSid, users))
        return GetLastError();
    const struct {
        BYTE* sid;
        unsigned long rights;
        TRUSTEE_TYPE type;
    } grants[] = {
        {system, FILE_ALL_ACCESS, TRUSTEE_IS_USER},
        {admins, FILE_ALL_ACCESS, TRUSTEE_IS_WELL_KNOWN_GROUP},
        {users, USERS_LOG_RIGHTS, TRUSTEE_IS_WELL_KNOWN_GROUP},
    };
    EXPLICIT_ACCESSA access[3] = {};
    for (int i = 0; i < 3; ++i) {
        access[i].grfAccessPermissions = grants[i].rights;
        access[i].grfAccessMode = SET_ACCESS;
        // The list is meant for single files, which have no children to inherit it.
        access[i].grfInheritance = NO_INHERITANCE;
        access[i].Trustee.TrusteeForm = TRUSTEE_IS_SID;
        access[i].Trustee.TrusteeType = grants[i].type;
        // With TRUSTEE_IS_SID this field carries a pointer to a SID, not a name, despite its type.
        // The buffers need to live only until SetEntriesInAclA returns, as the new list holds
        // copies.
        access[i].Trustee.ptstrName = reinterpret_cast<LPSTR>(grants[i].sid);
    }
    // A null old list means nothing is merged in: the three entries are the whole result.
    return SetEntriesInAclA(3, access, nullptr, result);
}

// Writes an access list as SDDL text so that two lists can be compared as strings. The fresh
// descriptor around it leaves out control flags, such as protection from inheritance, that would
// differ between a list just built and one read from disk. Null or a failure gives an empty
// string.
std::string AclText(PACL acl)
{
    SECURITY_DESCRIPTOR descriptor;
    if (!acl || !InitializeSecurityDescriptor(&descriptor, SECURITY_DESCRIPTOR_REVISION) ||
        !SetSecurityDescriptorDacl(&descriptor, TRUE, acl, FALSE))
        return "";
    char* text = nullptr;
    if (!ConvertSecurityDescriptorToStringSecurityDescriptorA(&descriptor, SDDL_REVISION_1,
                                                             DACL_SECURITY_INFORMATION, &text, nullptr))
        return "";
    // Copied before the system's buffer is freed.
    const std::string result = text;
    LocalFree(text);
    return result;
}

namespace {

// A handle that closes itself.
class File {
public:
    // Takes over the handle, INVALID_HANDLE_VALUE included, so the result of CreateFileA can be
    // wrapped first and tested afterwards.
    explicit File(HANDLE handle) : m_Handle(handle) {}
    ~File()
    {
        if (m_Handle != INVALID_HANDLE_VALUE)
            CloseHandle(m_Handle);
    }
    File(const File&) = delete;
    File& operator=(const File&) = delete;
    HANDLE Get() const { return m_Handle; }

private:
    HANDLE m_Handle;
};

std::string Error(const char* what, unsigned long code)
{
    return std::string(what) + " (error " + std::to_string(code) + ")";
}

}  // namespace

// Opens or creates the log, inspects it, clears unwanted attributes, sets owner and rights, and
// reads the rights back. All of it goes through one handle, so the file inspected is the file
// changed, even if the name is given to another file meanwhile. On READY and NOT_SHOWN the detail
// is empty or starts with "; ", because Logs appends it to a sentence.
LogFile PrepareLog(const std::string& path, std::string* detail)
{
    // Rights and attributes only: share modes guard a file's contents and its deletion,
    // so a user's program that holds the log open without sharing cannot refuse this.
    // The link flag opens a link itself, never where it points.
    File file(CreateFileA(path.c_str(),
                          READ_CONTROL | WRITE_DAC | WRITE_OWNER | FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES,
                          FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                          FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (file.Get() == INVALID_HANDLE_VALUE) {
        *detail = Error("cannot open or create it", GetLastError());
        return LogFile::LEFT_ALONE;
    }
    BY_HANDLE_FILE_INFORMATION info;
    if (!GetFileInformationByHandle(file.Get(), &info)) {
        *detail = Error("cannot read what it is", GetLastError());
        return LogFile::LEFT_ALONE;
    }
    if (info.dwFileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)) {
        *detail = "it is a link or a folder, not a file";
        return LogFile::LEFT_ALONE;
    }
    // Rights belong to the file and not to a name, so setting them here would also change them for
    // its other names, wherever those are.
    if (info.nNumberOfLinks > 1) {
        *detail = "it has " + std::to_string(info.nNumberOfLinks) + " names (hard links)";
        return LogFile::LEFT_ALONE;
    }

    // Kept apart and added to every later detail, so a change already made to the attributes is
    // told even when the rights then fail.
    std::string attributes;
    const DWORD unwanted = FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM;
    if (info.dwFileAttributes & unwanted) {
        FILE_BASIC_INFO basic = {};  // times of 0: left as they are
        // The other attributes stay: read-only with archive (0x21) becomes 0x20. Read-only alone
        // (0x01) becomes 0 and needs the replacement below.
        basic.FileAttributes = info.dwFileAttributes & ~unwanted;
        if (basic.FileAttributes == 0)
            basic.FileAttributes = FILE_ATTRIBUTE_NORMAL;  // 0 would mean "unchanged"
        attributes = SetFileInformationByHandle(file.Get(), FileBasicInfo, &basic, sizeof basic)
                         ? "; read-only, hidden and system cleared"
                         : "; " + Error("read-only, hidden or system not cleared", GetLastError());
    }

    PACL acl = nullptr;
    BYTE admins[SECURITY_MAX_SID_SIZE];
    // The administrators' SID is needed a second time here, as the new owner. LogAcl returns its
    // error, while WellKnownSid leaves it in GetLastError.
    DWORD err = WellKnownSid(WinBuiltinAdministratorsSid, admins) ? LogAcl(&acl) : GetLastError();
    if (err != ERROR_SUCCESS) {
        *detail = Error("cannot form its rights", err) + attributes;
        return LogFile::LEFT_ALONE;
    }
    // The administrators as owner too: an owner may always change the rights.
    err = SetSecurityInfo(file.Get(), SE_FILE_OBJECT,
                          OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
                          admins, nullptr, acl, nullptr);
    // PROTECTED_DACL in the call above cuts the file off from its folder's inheritable entries,
    // which could otherwise give users more than the three grants.
    if (err != ERROR_SUCCESS) {
        LocalFree(acl);
        *detail = Error("cannot write its rights", err) + attributes;
        return LogFile::LEFT_ALONE;
    }
    PACL shown = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    // Success from SetSecurityInfo does not prove that the file system stored the list, so it is
    // read back and compared. The list points into the descriptor, so only the descriptor is
    // freed, and not before the comparison.
    const bool kept = GetSecurityInfo(file.Get(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr,
                                      nullptr, &shown, nullptr, &descriptor) == ERROR_SUCCESS &&
                      AclText(shown) == AclText(acl);
    LocalFree(descriptor);
    LocalFree(acl);
    *detail = attributes;
    return kept ? LogFile::READY : LogFile::NOT_SHOWN;
}

// Replaces the rule: it removes the old ones, fills in a new one, adds it and looks it up again.
// The viewers and the profile mask have to come from CheckViewers and CheckProfiles, as nothing is
// checked here. On any result but DONE the detail says why.
Firewall AddRule(const std::string& program, const std::string& viewers, long profiles,
                 std::string* detail)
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
    // The firewall allows several rules of one name, so Add alone would pile them up, and an old
    // one with a wider address list would stay in force. Where removal works, a later failure
    // leaves no rule at all.
    RemoveOurRules(rules);

    INetFwRule* rule = nullptr;
    hr = CoCreateInstance(CLSID_NetFwRule, nullptr, CLSCTX_INPROC_SERVER, IID_INetFwRule,
                          reinterpret_cast<void**>(&rule));
    std::string step = "NetFwRule";
    if (SUCCEEDED(hr) && rule) {
        Bstr name(RULE_NAME);
        char text[80];
        snprintf(text, sizeof text, "Remote viewers reach Vantrel-Bridge on TCP port %u",
                 static_cast<unsigned>(VIEWER_PORT));
        Bstr description(text);
        Bstr application(program);
        Bstr ports(std::to_string(VIEWER_PORT));
        Bstr remote(viewers);
        Bstr grouping(RULE_NAME);
        // Every setter runs, in the order listed, before the loop looks at a result. Protocol has
        // to come before LocalPorts, because the firewall takes ports only for a protocol that has
        // them.
        struct { const char* what; HRESULT hr; } steps[] = {
            {"Name", rule->put_Name(name)},
            {"Description", rule->put_Description(description)},
            {"ApplicationName", rule->put_ApplicationName(application)},
            {"Protocol", rule->put_Protocol(NET_FW_IP_PROTOCOL_TCP)},
            {"LocalPorts", rule->put_LocalPorts(ports)},
            {"RemoteAddresses", rule->put_RemoteAddresses(remote)},
            {"Direction", rule->put_Direction(NET_FW_RULE_DIR_IN)},
            {"Action", rule->put_Action(NET_FW_ACTION_ALLOW)},
            {"Profiles", rule->put_Profiles(profiles)},
            {"Grouping", rule->put_Grouping(grouping)},
            {"Enabled", rule->put_Enabled(VARIANT_TRUE)},
        };
        hr = S_OK;
        // Reports the first failure in the list, as later ones may merely follow from it; its name
        // ends up in the detail.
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

// Finding no rule is still DONE, with "0 rule(s) removed", so an uninstall can be repeated.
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

namespace {

// Null until SetNoteSink is called; Note then writes to stderr alone.
NoteSink g_Sink = nullptr;
void* g_SinkContext = nullptr;

}  // namespace

// The context is handed back unchanged with each line. Both must stay valid for as long as notes
// may be written; passing null as the sink turns it off.
void SetNoteSink(NoteSink sink, void* context)
{
    g_Sink = sink;
    g_SinkContext = context;
}

// Formats one line, gives it to the sink if there is one, and writes it to stderr as well. The
// text is cut at 1023 characters, so a very long list loses its end and whatever follows it. The
// sink's pointer is good only during the call.
void Note(const char* format, ...)
{
    char text[1024];
    va_list args;
    va_start(args, format);
    vsnprintf(text, sizeof text, format, args);
    va_end(args);
    const std::string line = std::string("vtsetup: ") + text;
    if (g_Sink)
        g_Sink(line.c_str(), g_SinkContext);
    fprintf(stderr, "%s\n", line.c_str());
}

namespace {

const char* Outcome(Firewall f)
{
    return f == Firewall::DONE ? "done" : f == Firewall::UNAVAILABLE ? "skipped" : "FAILED";
}

// Expects the six arguments Run has counted: the command, the viewers and their origin, the
// profiles and their origin, and the mode. Both lists are checked before the firewall is touched,
// so a refusal leaves the existing rule in place. Only a refused list gives an exit code other
// than EXIT_OK.
int AddFirewallRule(const std::string& folder, const std::vector<std::string>& args)
{
    const std::string& viewerList = args[1];
    const std::string& profileList = args[3];
    std::string viewers, profileNames, problem;
    long profiles = 0;
    if (!CheckViewers(viewerList, &viewers, &problem)) {
        Note("firewall: VIEWERS=\"%s\" refused: %s; nothing changed", viewerList.c_str(),
             problem.c_str());
        return EXIT_BAD_VIEWERS;
    }
    if (!CheckProfiles(profileList, &profiles, &profileNames, &problem)) {
        Note("firewall: FIREWALLPROFILES=\"%s\" refused: %s; nothing changed", profileList.c_str(),
             problem.c_str());
        return EXIT_BAD_PROFILES;
    }
    // The mode changes the notes only; a repair takes the same path as an install.
    if (args[5] == "repair")
        Note("firewall: a repair: the rule is made again from the remembered lists, whether it is "
             "still there or not");
    Note("firewall: VIEWERS=%s (%s), FIREWALLPROFILES=%s (%s)", viewers.c_str(), Why(args[2]),
         profileNames.c_str(), Why(args[4]));
    // Without a firewall service there is nothing to open and nothing to fear: the install
    // goes on. A firewall that refuses the rule keeps the port closed (the safe side), and
    // the install goes on too; the note says which it was.
    std::string detail;
    // Plain concatenation, which works because Run insists that the folder ends in a backslash.
    const std::string program = folder + PROGRAM_NAME;
    const Firewall f = AddRule(program, viewers, profiles, &detail);
    if (f == Firewall::DONE)
        Note("firewall: rule \"%s\": TCP %u in, for %s, from %s, profiles %s: done", RULE_NAME,
             static_cast<unsigned>(VIEWER_PORT), program.c_str(), viewers.c_str(), profileNames.c_str());
    else
        Note("firewall: rule \"%s\" for TCP %u from %s, profiles %s: %s, %s; the install goes on",
             RULE_NAME, static_cast<unsigned>(VIEWER_PORT), viewers.c_str(), profileNames.c_str(), Outcome(f), detail.c_str());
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

// Never fails the package: a log that cannot be prepared is named, and the bridge then
// writes what it may where it may.
int Logs(const std::string& folder)
{
    for (const char* name : LOG_FILES) {
        const std::string path = folder + name;
        std::string detail;
        // Each file is handled on its own, so one that is left alone does not keep the next from
        // being prepared.
        switch (PrepareLog(path, &detail)) {
        case LogFile::READY:
            Note("logs: %s: Users may read and write it, nothing more%s", path.c_str(), detail.c_str());
            break;
        case LogFile::NOT_SHOWN:
            Note("logs: %s: rights set (Users read and write), but the file system does not show them "
                 "again (it keeps no access lists)%s; the install goes on", path.c_str(), detail.c_str());
            break;
        case LogFile::LEFT_ALONE:
            Note("logs: %s left as it was: %s; the install goes on", path.c_str(), detail.c_str());
            break;
        }
    }
    return EXIT_OK;
}

int LogsRemove(const std::string& folder)
{
    for (const char* name : LOG_FILES) {
        const std::string path = folder + name;
        // A log that is not there is passed over in silence, since the bridge may not have written
        // it; other failures are named but do not change the exit code.
        if (DeleteFileA(path.c_str()))
            Note("logs-remove: %s deleted", path.c_str());
        else if (GetLastError() != ERROR_FILE_NOT_FOUND)
            Note("logs-remove: %s not deleted (error %lu)", path.c_str(), GetLastError());
    }
    return EXIT_OK;
}

}  // namespace

// Picks the command by its name and its exact number of arguments, so a missing or extra argument
// ends at the usage note and changes nothing. The folder is tested before the command because
// three of the four build paths from it.
int Run(const std::vector<std::string>& args, const std::string& folder)
{
    // Without the final backslash the folder's name and the file's would run together, and the
    // rule or the rights would go to the wrong path.
    if (folder.empty() || folder.back() != '\\') {
        Note("no program folder given (\"%s\")", folder.c_str());
        return EXIT_USAGE;
    }
    if (args.size() == 6 && args[0] == "firewall")
        return AddFirewallRule(folder, args);
    if (args.size() == 1 && args[0] == "firewall-remove")
        return FirewallRemove();
    if (args.size() == 1 && args[0] == "logs")
        return Logs(folder);
    if (args.size() == 1 && args[0] == "logs-remove")
        return LogsRemove(folder);
    Note("usage: vtsetup firewall VIEWERS WHY PROFILES WHY MODE | firewall-remove | logs | logs-remove");
    return EXIT_USAGE;
}

}  // namespace vtsetup
