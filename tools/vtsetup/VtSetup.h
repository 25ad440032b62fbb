// vtsetup: what the installer cannot say in its own tables, done by a library of ours,
// vtsetup.dll, that the package carries in its Binary table and Windows Installer runs
// from there (VtSetupAction.cpp: its entry points are the package's custom actions). It
// is no part of the bridge and is never installed: nothing a user could replace in the
// program's folder is run as the system account. The commands, as the entry points hand
// them to Run:
//   firewall VIEWERS WHY PROFILES WHY MODE
//                             the firewall rule: TCP 5492 in, for the program, from VIEWERS,
//                             on the PROFILES; each WHY says where the package took the
//                             list from ("command line", "remembered" or "default"); MODE
//                             "install", or "repair" when the rule is made again
//   firewall-remove           the rule goes
//   logs                      the log files, there, and for the local Users to read and
//                             write, nothing more; never fails
//   logs-remove               the log files go (not when a newer version replaces this one)
// Notes of what it did go to the note sink: the custom actions hand each line to the
// Windows Installer log (MsiProcessMessage), which SYSTEM writes where no user can make or
// link a file; without a sink (the tests), to standard error only.
// The steps are here as functions so that the tests can run them one by one.
#pragma once

#include <windows.h>

#include <string>
#include <vector>

namespace vtsetup {

// The rule's name in the firewall (one rule; a second install replaces it).
constexpr const char* RULE_NAME = "Vantrel-Bridge";
constexpr const char* PROGRAM_NAME = "VantrelBridge.exe";
// The log files the bridge writes beside itself: its log, the log's roll-over and the
// first lines of a start.
constexpr const char* LOG_FILES[] = {"VTBridge.log", "VTBridge.log.1", "VantrelBridge.log"};

enum ExitCode {
    EXIT_OK = 0,
    EXIT_USAGE = 1,
    EXIT_BAD_VIEWERS = 2,
    EXIT_BAD_PROFILES = 4,
};

// Checks an administrator's list of remote addresses in the grammar the bridge's own
// list shares (net/ViewerList.h), with "LocalSubnet" and "*" besides. On success
// *normalised holds the items joined by "," without blanks, as the firewall takes them;
// on failure *problem names the first bad item. An empty list is refused: a typo must not
// decide who reaches the handheld.
bool CheckViewers(const std::string& list, std::string* normalised, std::string* problem);

// Checks an administrator's list of firewall profiles: comma-separated items, each
// "domain", "private" or "public" (any case). On success *mask holds the profiles'
// NET_FW_PROFILE2 bits and *normalised their names in that order; on failure *problem
// names the first bad item. An empty list is refused, as for the viewers.
bool CheckProfiles(const std::string& list, long* mask, std::string* normalised, std::string* problem);

// Checks AUTOSTART: "1" or "0", nothing else (a typo must not decide whether the bridge
// starts with Windows).
bool CheckAutostart(const std::string& value, std::string* problem);

// Checks ALLOWEDVIEWERS, the bridge's own list: the grammar of VIEWERS without
// "LocalSubnet" and "*", and no longer than the bridge reads (ALLOWED_VIEWERS_CHARS); empty
// is every address. EVERY_VIEWER alone is the package's word for "every address" too: the
// package then writes no machine list (a way back from a list, since an empty property
// counts as not given and the remembered list would stay).
constexpr const char* EVERY_VIEWER = "*";
constexpr size_t ALLOWED_VIEWERS_CHARS = 4094;  // the bridge's RELAY_POLICY_TEXT_CHARS
bool CheckAllowedViewers(const std::string& list, std::string* problem);
// ALLOWEDVIEWERS as the package writes it and decides on it: without the blanks around it,
// so that " *" is EVERY_VIEWER as the check reads it, not a list the bridge refuses.
std::string AllowedViewersToWrite(const std::string& list);

// A folder as Windows opens it: "/" read as "\", a "\\?\" in front taken off, "." and
// ".." resolved (GetFullPathName), short (8.3) names of the part that exists made long;
// with its trailing backslash. "" when it is no full path of a drive.
std::string ResolvedFolder(const std::string& folder);

// Checks that Windows can make the folder, before an upgrade removes the older version:
// after the drive no part of it holds < > : " | ? * or a control character, is a device's
// name (CON, PRN, AUX, NUL, COM1-9, LPT1-9, with any extension), ends in a dot or a
// space, or is only dots ("." and ".." are steps, resolved); and the folder with the
// longest file the package puts there fits in MAX_PATH. *problem names the first fault.
bool CheckFolderName(const std::string& folder, std::string* problem);

// Checks INSTALLDIR: a folder Windows can make (CheckFolderName), below one of the Program Files folders (programFiles, and the 64-bit
// one on a 64-bit Windows, each with its trailing backslash; "" where there is none), whose
// rights let only administrators change what is there, compared once both are resolved
// (ResolvedFolder). A folder elsewhere inherits rights that may let users replace the
// program: refused.
bool CheckInstallDir(const std::string& folder, const std::string& programFiles, const std::string& programFiles64,
                     std::string* problem);

// What the package takes from its command line, as settled before the install changes
// anything: the values it will use; the Program Files folders; the INSTALLDIR the
// command line gave, when it differs from the one used (a repair or a removal keeps the
// installed folder, yet a folder given that leaves Program Files is a mistake to name);
// and the names of the properties whose value was remembered from the last install (its
// message then says so, and what to give instead).
struct Properties {
    std::string viewers, profiles, autostart, allowedViewers, installDir, programFiles;
    std::string programFiles64, installDirGiven;
    std::vector<std::string> remembered;
};

// Every property checked; one message per mistake, naming the property, its value and
// the mistake (empty: all good).
std::vector<std::string> CheckProperties(const Properties& properties);

// What Users may do to a log file: read it and write into it, as the bridge's appending
// and its copy-and-cut roll-over need; not delete or rename it, nor change its attributes
// or rights (0x12008F).
constexpr unsigned long USERS_LOG_RIGHTS = FILE_GENERIC_READ | FILE_WRITE_DATA | FILE_APPEND_DATA;

// The log files' own access list, inherited from nothing: the system and administrators
// in full, Users USERS_LOG_RIGHTS; *result is freed with LocalFree. 0 or the error.
unsigned long LogAcl(PACL* result);
// An access list as text (SDDL), "" when it cannot be written.
std::string AclText(PACL acl);

// Creates the file if it is missing (keeping what it holds), clears read-only, hidden
// and system, and gives it the administrators as owner and LogAcl's rights. It works on
// a handle opened without following links and without asking for the file's contents,
// so that no share mode of another program stands in the way; a link, a folder or a
// file of several names is left alone. *detail says what was done or why not.
enum class LogFile {
    READY,      // done, and the file system shows the rights again
    NOT_SHOWN,  // done, but the file system keeps no access lists (Wine's)
    LEFT_ALONE, // not done
};
LogFile PrepareLog(const std::string& path, std::string* detail);

// The firewall rule. Outcome of a firewall step: done, or why not.
enum class Firewall { DONE, UNAVAILABLE, FAILED };
Firewall AddRule(const std::string& program, const std::string& viewers, long profiles,
                 std::string* detail);
Firewall RemoveRule(std::string* detail);

// Where the notes go: each line, without its end, to sink(line, context); null: standard
// error only. No file is written: the old %SystemRoot%\Temp\VantrelBridge-setup.log was
// one any user could make first, or link to a protected file, before SYSTEM appended.
using NoteSink = void (*)(const char* line, void* context);
void SetNoteSink(NoteSink sink, void* context);

// One line of notes, "vtsetup: " and the text, to the sink.
void Note(const char* format, ...);

// One command for the program in folder (with its trailing backslash); the exit code.
int Run(const std::vector<std::string>& args, const std::string& folder);

}  // namespace vtsetup
