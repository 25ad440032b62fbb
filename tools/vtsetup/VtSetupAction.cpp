// vtsetup.dll's entry points: the package's custom actions (see VtSetup.h). Windows
// Installer runs them from the package's Binary table, never from a file in the program's
// folder. Their notes go to the Windows Installer log (MsiProcessMessage), nowhere else.
//   VtCheckProperties  immediate, before anything is changed: every property the package
//                      takes; a mistake fails the install with a message naming it
//   VtAllowedViewersTrimmed
//                      immediate, before the costing: ALLOWEDVIEWERS without the blanks
//                      around it into VtAllowedViewers, which the machine list's condition
//                      and value read (" *" is "*", as the check takes it)
//   VtFirewallRule, VtFirewallRuleRemove, VtLogRights, VtLogsRemove
//                      deferred (and their rollbacks), as the system account; what they
//                      work on comes in CustomActionData, set by the package beforehand:
//                      "VIEWERS;WHY;PROFILES;WHY;MODE;INSTALLDIR" for the rule,
//                      "INSTALLDIR" for the others (the folder last: it may hold a ";",
//                      the lists never do, the check refuses one)
#include "VtSetup.h"

#include <windows.h>

#include <msi.h>
#include <msiquery.h>

#include <string>
#include <vector>

namespace {

// Each note as an information message of the install's log. The text goes in as the
// record's first field, its template "[1]": a "[" in a path is not read as a property.
void ToInstallerLog(const char* line, void* context)
{
    const MSIHANDLE install = *static_cast<MSIHANDLE*>(context);
    const MSIHANDLE record = MsiCreateRecord(1);
    MsiRecordSetStringA(record, 0, "[1]");
    MsiRecordSetStringA(record, 1, line);
    MsiProcessMessage(install, INSTALLMESSAGE_INFO, record);
    MsiCloseHandle(record);
}

std::string Property(MSIHANDLE install, const char* name)
{
    std::string value(256, '\0');
    DWORD size = DWORD(value.size());
    UINT r = MsiGetPropertyA(install, name, &value[0], &size);
    if (r == ERROR_MORE_DATA) {
        value.assign(size + 1, '\0');
        size = DWORD(value.size());
        r = MsiGetPropertyA(install, name, &value[0], &size);
    }
    if (r != ERROR_SUCCESS)
        return "";
    value.resize(size);
    return value;
}

// The notes go to this install's log while one entry point runs.
class NotesToLog {
public:
    explicit NotesToLog(MSIHANDLE install) : m_Install(install) { vtsetup::SetNoteSink(ToInstallerLog, &m_Install); }
    ~NotesToLog() { vtsetup::SetNoteSink(nullptr, nullptr); }
    NotesToLog(const NotesToLog&) = delete;
    NotesToLog& operator=(const NotesToLog&) = delete;

private:
    MSIHANDLE m_Install;
};

// CustomActionData in `fields` parts at its first fields-1 ";": the command's arguments,
// then the folder.
UINT Deferred(MSIHANDLE install, const char* command, size_t fields)
{
    NotesToLog notes(install);
    const std::string data = Property(install, "CustomActionData");
    std::vector<std::string> args{command};
    size_t at = 0;
    for (size_t i = 0; i + 1 < fields; ++i) {
        const size_t end = data.find(';', at);
        if (end == std::string::npos) {
            vtsetup::Note("%s: CustomActionData \"%s\" has fewer than %u parts", command, data.c_str(),
                          unsigned(fields));
            return ERROR_INSTALL_FAILURE;
        }
        args.push_back(data.substr(at, end - at));
        at = end + 1;
    }
    return vtsetup::Run(args, data.substr(at)) == vtsetup::EXIT_OK ? ERROR_SUCCESS : ERROR_INSTALL_FAILURE;
}

}  // namespace

extern "C" {

UINT __stdcall VtCheckProperties(MSIHANDLE install)
{
    NotesToLog notes(install);
    vtsetup::Properties p;
    p.viewers = Property(install, "VIEWERS");
    p.profiles = Property(install, "FIREWALLPROFILES");
    p.autostart = Property(install, "AUTOSTART");
    p.allowedViewers = Property(install, "ALLOWEDVIEWERS");
    p.installDir = Property(install, "INSTALLDIR");
    p.programFiles = Property(install, "ProgramFilesFolder");
    p.programFiles64 = Property(install, "ProgramFiles64Folder");
    p.installDirGiven = Property(install, "VtInstallDirGiven");
    // Where the package took each value (the Vt...From properties the sequence sets).
    const struct {
        const char* name;
        const char* from;
    } origins[] = {{"VIEWERS", "VtViewersFrom"},
                   {"FIREWALLPROFILES", "VtProfilesFrom"},
                   {"AUTOSTART", "VtAutostartFrom"},
                   {"ALLOWEDVIEWERS", "VtAllowedViewersFrom"}};
    for (const auto& o : origins)
        if (Property(install, o.from) == "remembered")
            p.remembered.push_back(o.name);
    const bool repair = !Property(install, "Installed").empty();
    if (repair)
        vtsetup::Note("check: a repair keeps the installed folder and the remembered VIEWERS, FIREWALLPROFILES, "
                      "AUTOSTART and ALLOWEDVIEWERS; what its command line gives for them is not used");
    const std::vector<std::string> problems = vtsetup::CheckProperties(p);
    if (problems.empty()) {
        vtsetup::Note("check: VIEWERS, FIREWALLPROFILES, AUTOSTART, ALLOWEDVIEWERS and INSTALLDIR are good");
        return ERROR_SUCCESS;
    }
    // An error message: the log has it, and an install with a user interface shows it.
    for (const std::string& problem : problems) {
        const std::string text = "Vantrel-Bridge: " + problem + ". Nothing was changed.";
        const MSIHANDLE record = MsiCreateRecord(1);
        MsiRecordSetStringA(record, 0, "[1]");
        MsiRecordSetStringA(record, 1, text.c_str());
        MsiProcessMessage(install, INSTALLMESSAGE_ERROR, record);
        MsiCloseHandle(record);
    }
    return ERROR_INSTALL_FAILURE;
}

UINT __stdcall VtAllowedViewersTrimmed(MSIHANDLE install)
{
    NotesToLog notes(install);
    const std::string trimmed = vtsetup::AllowedViewersToWrite(Property(install, "ALLOWEDVIEWERS"));
    const UINT r = MsiSetPropertyA(install, "VtAllowedViewers", trimmed.c_str());
    if (r != ERROR_SUCCESS) {
        vtsetup::Note("check: VtAllowedViewers not set (error %u)", r);
        return ERROR_INSTALL_FAILURE;
    }
    return ERROR_SUCCESS;
}

UINT __stdcall VtFirewallRule(MSIHANDLE install) { return Deferred(install, "firewall", 6); }
UINT __stdcall VtFirewallRuleRemove(MSIHANDLE install) { return Deferred(install, "firewall-remove", 1); }
UINT __stdcall VtLogRights(MSIHANDLE install) { return Deferred(install, "logs", 1); }
UINT __stdcall VtLogsRemove(MSIHANDLE install) { return Deferred(install, "logs-remove", 1); }

}  // extern "C"
