// The events a program reported to the Event Log, read back from Wine's debug output:
// ReportEventW's call (type, id, user SID, number of strings) on the advapi channel and
// each insertion string on the eventlog channel, at the level of the event's type.
// Shared by the program tests of both interface languages.
#pragma once

#include <windows.h>

#include <stdio.h>
#include <stdlib.h>
#include <ctype.h>

#include <sstream>
#include <string>
#include <vector>

namespace vtshell {

constexpr const char* EVENT_CHANNELS = "-all,+eventlog,fixme+advapi";

struct ReportedEvent {
    WORD type = 0;
    DWORD id = 0;
    bool hasUser = false;      // a user SID was given
    std::string level;         // the eventlog channel's level of every string
    std::vector<std::string> strings;
};

// debugstr_w's L"..." back to text; a character above 0x7F as its Latin-1 byte.
inline std::string Unquote(const std::string& text)
{
    std::string out;
    const size_t open = text.find("L\"");
    if (open == std::string::npos)
        return out;
    for (size_t i = open + 2; i < text.size() && text[i] != '"'; ++i) {
        if (text[i] != '\\' || i + 1 >= text.size()) {
            out += text[i];
            continue;
        }
        const char c = text[++i];
        if (c == 'n')
            out += '\n';
        else if (c == 't')
            out += '\t';
        else if (c == 'r')
            out += '\r';
        else if (isxdigit(static_cast<unsigned char>(c)) && i + 3 < text.size()) {
            out += static_cast<char>(strtoul(text.substr(i, 4).c_str(), nullptr, 16));
            i += 3;
        } else
            out += c;
    }
    return out;
}

// Every ReportEventW call in Wine's output, with the strings its thread printed after it.
inline std::vector<ReportedEvent> EventsIn(const std::string& debug)
{
    std::vector<ReportedEvent> events;
    std::istringstream lines(debug);
    std::string line;
    struct Open {
        std::string thread;
        unsigned left;
        size_t index;
    };
    std::vector<Open> open;
    while (std::getline(lines, line)) {
        const std::string thread = line.substr(0, line.find(':'));
        const size_t call = line.find(":fixme:advapi:ReportEventW (");
        if (call != std::string::npos) {
            unsigned handle = 0, type = 0, category = 0, id = 0, sid = 0, count = 0;
            if (sscanf(line.c_str() + call + 28, "%x,0x%x,0x%x,0x%x,%x,0x%x", &handle, &type,
                       &category, &id, &sid, &count) == 6) {
                ReportedEvent event;
                event.type = static_cast<WORD>(type);
                event.id = id;
                event.hasUser = sid != 0;
                events.push_back(event);
                if (count)
                    open.push_back(Open{thread, count, events.size() - 1});
            }
            continue;
        }
        const size_t channel = line.find(":eventlog:ReportEventW ");
        if (channel == std::string::npos)
            continue;
        for (size_t i = 0; i < open.size(); ++i) {
            if (open[i].thread != thread)
                continue;
            ReportedEvent& event = events[open[i].index];
            const size_t level = line.find(':');
            event.level = line.substr(level + 1, channel - level - 1);
            event.strings.push_back(Unquote(line.substr(channel)));
            if (--open[i].left == 0)
                open.erase(open.begin() + static_cast<long>(i));
            break;
        }
    }
    return events;
}

inline std::string Describe(const std::vector<ReportedEvent>& events)
{
    std::string text;
    for (const ReportedEvent& e : events) {
        char head[64];
        snprintf(head, sizeof head, "0x%08lx type %u %s:", static_cast<unsigned long>(e.id),
                 e.type, e.level.c_str());
        text += head;
        for (const std::string& s : e.strings)
            text += " \"" + s + "\"";
        text += "\n";
    }
    return text;
}

}  // namespace vtshell
