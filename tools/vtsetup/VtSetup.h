// vtsetup: what the installer cannot say in its own tables, done by a small program of
// ours that the package installs beside the bridge and runs while it installs and removes
// it (as the system account). It is no part of the bridge: the bridge never runs it.
//   vtsetup firewall VIEWERS  the firewall rule: TCP 5492 in, for the program, from VIEWERS
//   vtsetup firewall-remove   the rule goes
//   vtsetup logs              the log files, there and writable for the local Users
//   vtsetup logs-remove       the log files go (not when a newer version replaces this one)
// Notes of what it did go to %SystemRoot%\Temp\VantrelBridge-setup.log.
// The steps are here as functions so that the tests can run them one by one.
#pragma once

#include <windows.h>

#include <string>
#include <vector>

namespace vtsetup {

// The rule's name in the firewall (one rule; a second install replaces it).
constexpr const char* RULE_NAME = "Vantrel-Bridge";
constexpr const char* PROGRAM_NAME = "VantrelBridge.exe";
constexpr long VIEWER_PORT = 5492;
// The log files the bridge writes beside itself.
constexpr const char* LOG_FILES[] = {"VTBridge.log", "VantrelBridge.log"};

enum ExitCode {
    EXIT_OK = 0,
    EXIT_USAGE = 1,
    EXIT_BAD_VIEWERS = 2,
    EXIT_LOG_RIGHTS = 3,
};

// Checks an administrator's list of remote addresses: comma-separated items, each
// "LocalSubnet", "*", an IPv4 address, address/prefix (0..32), address/dotted mask or
// address-address. On success *normalised holds the items joined by "," without blanks;
// on failure *problem names the first bad item. An empty list is refused: a typo must not
// decide who reaches the handheld.
bool CheckViewers(const std::string& list, std::string* normalised, std::string* problem);

// The folder this program lies in, with a trailing backslash.
std::string OwnFolder();

// What "Modify" grants in Explorer's security page: everything but changing the rights
// and taking ownership (0x1301BF).
constexpr unsigned long MODIFY_RIGHTS = 0x1301BFul;

// The access list old with the local Users group granted modify rights added, beside what
// it already grants; *result is freed with LocalFree. 0 or the error.
unsigned long AddUsersModify(PACL old, PACL* result);
// True when the list explicitly lets Users read, write, append and delete.
bool GrantsUsersModify(PACL acl);

// Creates the file if it is missing (keeping what it holds) and grants Users modify rights
// on it. False with *problem when that fails. *kept tells whether the file system shows
// the grant again: one without access lists of its own (Wine's) accepts it and forgets it.
bool GrantUsersModify(const std::string& path, bool* kept, std::string* problem);
// True when the file's own access list lets Users modify it.
bool UsersMayModify(const std::string& path);

// The firewall rule. Outcome of a firewall step: done, or why not.
enum class Firewall { DONE, UNAVAILABLE, FAILED };
Firewall AddRule(const std::string& program, const std::string& viewers, std::string* detail);
Firewall RemoveRule(std::string* detail);

// Appends one line to the set-up log (%SystemRoot%\Temp\VantrelBridge-setup.log).
void Note(const char* format, ...);
std::string NotePath();

// One command as main runs it; the exit code.
int Run(const std::vector<std::string>& args);

}  // namespace vtsetup
