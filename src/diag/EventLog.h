// What the bridge reports to the Windows Event Log, beside its log file: visits, refused
// callers, malformed settings and a port it cannot take. Administrators of many PCs collect
// these (event forwarding, security tools); the log file stays the full story.
// Source "Vantrel-Bridge" in the Application log; the ids and texts are the message table
// of res/events/VantrelBridgeEvents.mc (VantrelBridgeEvents.h), the type of each event is
// its id's severity.
#pragma once

#include "VantrelBridgeEvents.h"

#include <windows.h>

#include <cstddef>
#include <initializer_list>
#include <string>

constexpr const wchar_t* VT_EVENT_SOURCE = L"Vantrel-Bridge";

// Insertion strings that every event carries after its own: the Windows user the bridge
// runs as (DOMAIN\name) and the number of its session.
constexpr unsigned VT_EVENT_IDENTITY_STRINGS = 2;

// One event the program reports and how many insertion strings of its own it carries.
struct EventKind {
    DWORD id;
    unsigned strings;
};
// Every event the program reports (tests check each against the message table).
extern const EventKind VT_EVENT_KINDS[];
extern const size_t VT_EVENT_KIND_COUNT;

// The wordings that events carry as insertion strings (a reason, a command's name), in
// the message table beside the events so that each language has its own: no English
// word inside a French message. Not events: nothing reports them.
extern const DWORD VT_EVENT_WORDINGS[];
extern const size_t VT_EVENT_WORDING_COUNT;

// The event log type of an id (EVENTLOG_INFORMATION_TYPE, _WARNING_ or _ERROR_), from
// its severity bits.
WORD EventTypeOf(DWORD id);

// Hands the event to the reporter thread and returns at once: the Event Log service may be
// slow or gone, and a relay thread must never wait for it. An event the reporter cannot
// take (too many waiting, or a count of strings that is not the event's) is dropped, and
// the log says so once; so does the first failure to report. Nothing here disturbs the
// caller. Any thread may call it.
void ReportBridgeEvent(DWORD id, std::initializer_list<std::string> strings);

// A setting or policy value that is malformed and so keeps the relay from listening:
// name ("AllowedViewers"), the text found to be wrong, and where it came from (the
// settings file's path, a policy key).
// A wording of the message table (VT_REASON_...) in the build's language, its %1, %2 ...
// filled with inserts. Empty, and the log says why, where the program has no table (a
// test program).
std::string EventText(DWORD id, std::initializer_list<std::string> inserts = {});

// A number as the build's language writes it in an event's text: digits alone in
// English, as every event has always given them (collectors read them so); in French
// groups of three set apart by a space. Ports and error codes are names, not amounts,
// and stay bare digits.
std::string FormatEventNumber(unsigned long long number);
// Milliseconds as seconds with three decimals: "12.345" in English, "12,345" in French.
std::string FormatEventSeconds(unsigned long long ms);

void ReportMalformedSetting(const char* name, const char* value, const char* source);
