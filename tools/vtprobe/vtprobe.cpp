// vtprobe: checks a bridge from the viewer's side. It opens the UI and Screen
// connections as a viewer does, sends the settings bytes and some UI bytes, reads the
// UI replies and the framed screen messages, and prints what got through. Exit code 0
// only when every stage and every check asked for passed; 1 when one failed; 2 for a
// usage error.
#include "net/SocketComm.h"
#include "relay/BigEndian.h"
#include "relay/Protocol.h"

#include "CommandLine.h"
#include "SocketIo.h"

#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <ctype.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

namespace {

// The help text and the Options default both take the port from this constant, so a change to
// VIEWER_PORT in the project's headers reaches both.
constexpr unsigned short DEFAULT_PORT = VIEWER_PORT;

// Everything the command line can set. -1 marks a value that was not given in minUIReplies,
// minScreenMessages, holdMs and expectClosedSeconds, because 0 is a value the user may ask for
// there. Consistent relies on that mark to tell which of two options were used.
struct Options {
    std::string host = "127.0.0.1";
    unsigned short port = DEFAULT_PORT;
    int uiSettings = VT_SETUP_SENSITIVITY;
    int screenSettings = VT_SETUP_SENSITIVITY;
    // Empty means that RelayLoop generates its own bytes, which is why --send and --send-text
    // refuse an empty value instead of storing it.
    std::string payload;      // fixed UI bytes (--send, --send-text)
    int patternSize = 16;     // generated UI bytes per chunk when no payload is given
    int intervalMs = 200;     // between UI chunks; 0: one chunk only
    // A double, so that fractions of a second work: 2.5 becomes a run of 2500 ms. The option's
    // upper limit of 86400 gives 86400000 ms, which still fits the DWORD in Relayed.
    double durationSeconds = 5;
    int connectTimeoutSeconds = 5;
    int graceMs = 1000;       // after the run, for replies still on their way
    bool expectEcho = false;
    long long minUIReplies = -1;
    long long minScreenMessages = -1;
    unsigned long long maxScreenLength = 16u * 1024 * 1024;
    bool sendNothing = false;
    int readChunk = 0;        // paced Screen reads: at most this many bytes ...
    int readEveryMs = 0;      // ... every this many ms (0: read as fast as it comes)
    // A viewer that misbehaves, and what it may expect of the bridge then.
    bool leaveReset = false;      // leave with a reset instead of an orderly close
    bool leaveMidMessage = false; // leave while a screen message is half read
    // Holds one of the STOP_ values below. SetUp compares against them, and Consistent demands
    // --hold or --expect-closed whenever this is not STOP_NEVER.
    int stopAfter = 0;            // set-up stops after: 0 never, 1 the UI connect, 2 the UI settings byte
    int holdMs = -1;              // then stay this long and leave ...
    int expectClosedSeconds = -1; // ... or until the bridge closes the UI connection
    bool bridgeMayEnd = false;    // the bridge ending the visit is no failure
    bool expectEnd = false;       // the bridge must end the visit within the run
    bool checkNumbered = false;   // screen messages are handheld-emu's --numbered ones
    bool sendMayStall = false;    // UI bytes the bridge stops taking end the sending only
};

// Both stopping points lie before the Screen connection is tried, so an unfinished set-up has just
// the UI socket open.
enum { STOP_NEVER = 0, STOP_AFTER_UI_CONNECT = 1, STOP_AFTER_UI_SETTINGS = 2 };

// What the options build up while they are read: the options, and the two that act on
// both settings bytes once every option has been read.
struct Parsing {
    // Borrowed from the caller of ParseOptions; the apply functions write straight into it, so
    // after a usage error the options may be half filled in and must not be used.
    Options* o;
    bool trace = false;
    // -1 means --sensitivity was not given; 0 is a valid sensitivity and must still overwrite the
    // default in both bytes.
    long long sensitivity = -1;
};

// Where an option's value goes: text is the value as given, number the value read as a
// number when the option takes one. On a value it cannot use it says so on stderr and
// returns false.
using Apply = std::function<bool(Parsing& p, const char* text, long long number)>;

// Builds the apply function for a plain int field. The pointer to member is captured by value, so
// one helper serves many rows of the table. The cast loses nothing as long as the row's range fits
// an int, so a new row must keep its maximum within that; the largest here is 1 << 24.
Apply SetInt(int Options::*field)
{
    return [field](Parsing& p, const char*, long long n) {
        p.o->*field = static_cast<int>(n);
        return true;
    };
}

// The same for the long long fields, whose ranges go up to 1 << 40 and would not fit SetInt's
// cast.
Apply SetNumber(long long Options::*field)
{
    return [field](Parsing& p, const char*, long long n) {
        p.o->*field = n;
        return true;
    };
}

// For options without a value. It can only switch a flag on, so giving the option twice changes
// nothing, and it ignores the text, which is null for such rows.
Apply SetFlag(bool Options::*field)
{
    return [field](Parsing& p, const char*, long long) {
        p.o->*field = true;
        return true;
    };
}

// One command-line option: its name; the name of its value in --help (null: it takes
// none); for a number, its range (the value is text when both are 0); where it goes; and
// its lines in --help.
struct OptionSpec {
    // Null makes the row a heading: Usage prints its help text alone, and the lookup in
    // ParseOptions has to skip it before comparing names.
    const char* name;
    const char* value;
    // The two limits also say how the value is read: ParseOptions treats 0 and 0 as "text", so a
    // numeric option needs at least one limit that is not zero.
    long long minValue;
    long long maxValue;
    Apply apply;
    std::string help;
};

// The options in the order --help shows them; a row without a name is a heading there.
const std::vector<OptionSpec>& OptionTable()
{
    // Built once, on the first call, and shared by ParseOptions and Usage. An option added here is
    // therefore parsed and shown in the help without any other change, apart from rules on
    // combinations, which belong in Consistent.
    static const std::vector<OptionSpec> table = {
        {"--host", "ADDR", 0, 0,
         [](Parsing& p, const char* text, long long) { p.o->host = text; return true; },
         "the bridge's IPv4 address (default 127.0.0.1)"},
        {"--port", "N", 1, 65535,
         [](Parsing& p, const char*, long long n) {
             p.o->port = static_cast<unsigned short>(n);
             return true;
         },
         "its viewer port (default " + std::to_string(DEFAULT_PORT) + ")"},
        {"--ui-settings", "B", 0, 255,
         SetInt(&Options::uiSettings),
         "settings byte for the UI connection (default 0x02)"},
        {"--screen-settings", "B", 0, 255,
         SetInt(&Options::screenSettings),
         "settings byte for the Screen connection (default 0x02);\n"
         "bit 7 switches the bridge's tracing on, bits 0-6 are\n"
         "the sensitivity. B is decimal or 0x hex"},
        {"--sensitivity", "N", 0, VT_SETTINGS_SENSITIVITY,
         [](Parsing& p, const char*, long long n) {
             // Kept aside instead of being written to the bytes at once: a later --ui-settings
             // would overwrite it. Consistent applies it last, so the order on the command line
             // does not matter.
             p.sensitivity = n;
             return true;
         },
         "sensitivity N (0-127) in both bytes"},
        {"--trace", nullptr, 0, 0,
         [](Parsing& p, const char*, long long) { p.trace = true; return true; },
         "set bit 7 in both bytes"},
        {"--send", "HEX", 0, 0,
         [](Parsing& p, const char* text, long long) {
             // Hex that parses to no bytes is refused too, because an empty payload would silently
             // switch to the generated pattern.
             if (vtcli::ParseHex(text, &p.o->payload) && !p.o->payload.empty())
                 return true;
             fprintf(stderr, "vtprobe: --send wants hex bytes, not \"%s\"\n", text);
             return false;
         },
         "UI bytes to send, in hex (\"01 0a ff\" or \"010aff\")"},
        {"--send-text", "TEXT", 0, 0,
         [](Parsing& p, const char* text, long long) {
             p.o->payload = text;
             if (!p.o->payload.empty())
                 return true;
             fprintf(stderr, "vtprobe: --send-text wants at least one character\n");
             return false;
         },
         "UI bytes to send, as text"},
        {"--pattern", "N", 1, 1 << 20,
         [](Parsing& p, const char*, long long n) {
             // Dropping the payload makes the last of --send, --send-text and --pattern win:
             // "--send ff --pattern 8" sends 8 generated bytes per chunk.
             p.o->patternSize = static_cast<int>(n);
             p.o->payload.clear();
             return true;
         },
         "send N generated bytes per chunk (default 16)"},
        {"--no-send", nullptr, 0, 0,
         SetFlag(&Options::sendNothing),
         "send no UI bytes at all"},
        {"--interval", "MS", 0, 3600000,
         SetInt(&Options::intervalMs),
         "pause between UI chunks (default 200; 0: send once)"},
        {"--duration", "S", 0, 0,
         [](Parsing& p, const char* text, long long) {
             // Read as text because ParseNumber takes whole numbers only. An empty value, trailing
             // characters such as "5s", and NaN, which fails both comparisons, all end in the
             // message below.
             char* end = nullptr;
             p.o->durationSeconds = strtod(text, &end);
             if (*text && !*end && p.o->durationSeconds >= 0 && p.o->durationSeconds <= 86400)
                 return true;
             fprintf(stderr, "vtprobe: --duration wants seconds from 0 to 86400\n");
             return false;
         },
         "how long to relay, in seconds (default 5)"},
        {"--connect-timeout", "S", 1, 3600,
         SetInt(&Options::connectTimeoutSeconds),
         "for each connection (default 5)"},
        {"--grace", "MS", 0, 600000,
         SetInt(&Options::graceMs),
         "wait this long after the run for replies (default 1000)"},
        {"--read-chunk", "K", 1, 1 << 24,
         SetInt(&Options::readChunk),
         "a viewer behind a slow link: read at most K Screen"},
        {"--read-every", "MS", 1, 60000,
         SetInt(&Options::readEveryMs),
         "  bytes every MS ms (both needed; default: read all)"},
        {nullptr, nullptr, 0, 0, nullptr,
         "\nA viewer that misbehaves (for fault runs such as scripts/soak):"},
        {"--leave", "close|reset", 0, 0,
         [](Parsing& p, const char* text, long long) {
             if (strcmp(text, "close") == 0 || strcmp(text, "reset") == 0) {
                 p.o->leaveReset = strcmp(text, "reset") == 0;
                 return true;
             }
             fprintf(stderr, "vtprobe: --leave wants close or reset, not \"%s\"\n", text);
             return false;
         },
         "how the viewer leaves at the end (default close)"},
        {"--leave-mid-message", nullptr, 0, 0,
         SetFlag(&Options::leaveMidMessage),
         "at the end of the run, go on reading until a screen\n"
         "message is partly read, and leave then"},
        {"--stop-after", "ui-connect|ui-settings", 0, 0,
         [](Parsing& p, const char* text, long long) {
             if (strcmp(text, "ui-connect") == 0) {
                 p.o->stopAfter = STOP_AFTER_UI_CONNECT;
                 return true;
             }
             if (strcmp(text, "ui-settings") == 0) {
                 p.o->stopAfter = STOP_AFTER_UI_SETTINGS;
                 return true;
             }
             fprintf(stderr, "vtprobe: --stop-after wants ui-connect or ui-settings, not \"%s\"\n",
                     text);
             return false;
         },
         "the set-up goes no further than that;\n"
         "then, with one of:"},
        {"--hold", "MS", 0, 3600000,
         SetInt(&Options::holdMs),
         "  stay MS ms (or until the bridge lets go), leave"},
        {"--expect-closed", "S", 1, 3600,
         SetInt(&Options::expectClosedSeconds),
         "  stay until the bridge closes the UI connection,\n"
         "  which must happen within S seconds"},
        {"--bridge-may-end", nullptr, 0, 0,
         SetFlag(&Options::bridgeMayEnd),
         "the bridge ending the visit (a handheld fault) is no\n"
         "failure; the checks hold for what came until then"},
        {"--expect-end", nullptr, 0, 0,
         [](Parsing& p, const char*, long long) {
             // An expected end implies a permitted one. Without bridgeMayEnd, RelayLoop would
             // record the bridge's close as a run failure, and the run would fail for doing what
             // was asked.
             p.o->expectEnd = true;
             p.o->bridgeMayEnd = true;
             return true;
         },
         "the bridge must end the visit within --duration"},
        {"--send-may-stall", nullptr, 0, 0,
         SetFlag(&Options::sendMayStall),
         "UI bytes that the bridge stops taking (a handheld\n"
         "that no longer reads) end the sending, no failure"},
        {nullptr, nullptr, 0, 0, nullptr,
         "\nChecks (each one asked for must pass for exit code 0):"},
        {"--expect-echo", nullptr, 0, 0,
         SetFlag(&Options::expectEcho),
         "the UI replies are the bytes sent, unchanged, in order\n"
         "(for a handheld that echoes its UI input)"},
        {"--min-ui-replies", "N", 0, 1LL << 40,
         SetNumber(&Options::minUIReplies),
         "at least N bytes come back on the UI connection"},
        {"--min-screen-messages", "N", 0, 1LL << 40,
         SetNumber(&Options::minScreenMessages),
         "at least N whole screen messages arrive"},
        {"--max-screen-length", "N", 0, 0xFFFFFFFFLL,
         [](Parsing& p, const char*, long long n) {
             p.o->maxScreenLength = static_cast<unsigned long long>(n);
             return true;
         },
         "a screen length field above N is a framing error\n"
         "(default 16777216)"},
        {"--check-numbered", nullptr, 0, 0,
         SetFlag(&Options::checkNumbered),
         "every screen message is handheld-emu's --numbered\n"
         "message, numbered from 0 on, each one intact"},
    };
    return table;
}

// Where an option's help text starts: names and values shorter than this are padded.
constexpr size_t HELP_COLUMN = 27;

void Usage(FILE* out)
{
    fprintf(out,
            "usage: vtprobe [options]\n"
            "Connects to a Vantrel-Bridge as a viewer would and reports what flows.\n"
            "\n");
    for (const OptionSpec& row : OptionTable()) {
        if (!row.name) {
            fprintf(out, "%s\n", row.help.c_str());
            continue;
        }
        std::string head = std::string("  ") + row.name;
        if (row.value)
            head += std::string(" ") + row.value;
        // Pads the first line to the help column, or adds two spaces when the head is too long for
        // it. "  --host ADDR" has 13 characters and gets 14 spaces; "  --stop-after
        // ui-connect|ui-settings" has 37, so its text starts later than the column.
        head += head.size() + 2 > HELP_COLUMN ? std::string(2, ' ')
                                              : std::string(HELP_COLUMN - head.size(), ' ');
        size_t from = 0;
        for (;;) {
            // A help text may hold several lines. The first follows the option's name; after it
            // the head is replaced by blanks, so that each further line starts at the help column.
            const size_t lineEnd = row.help.find('\n', from);
            fprintf(out, "%s%s\n", head.c_str(),
                    row.help.substr(from, lineEnd == std::string::npos ? std::string::npos
                                                                        : lineEnd - from).c_str());
            if (lineEnd == std::string::npos)
                break;
            from = lineEnd + 1;
            head.assign(HELP_COLUMN, ' ');
        }
    }
    fprintf(out,
            "Always checked: both connections open, their settings bytes go out, and both\n"
            "stay up for the whole run with well-framed screen messages.\n"
            "\n"
            "Exit code: 0 every stage and check passed, 1 one failed, 2 usage error.\n");
}

// Reads a whole number within an inclusive range and leaves *value alone on failure. Base 0 lets
// strtoll accept 0x notation, so "0x82" gives 130; it also reads a leading zero as octal, so "010"
// gives 8. A number too large for long long comes back as the type's limit, which lies outside the
// ranges in the table and is refused there.
bool ParseNumber(const char* text, long long minValue, long long maxValue, long long* value)
{
    char* end = nullptr;
    const long long v = strtoll(text, &end, 0);
    if (!*text || *end || v < minValue || v > maxValue)
        return false;
    *value = v;
    return true;
}

// The options that only make sense together, once all of them are read. False when they
// do not go together (said on stderr).
bool Consistent(Parsing& p)
{
    Options* o = p.o;
    // Replaces the sensitivity bits but keeps a trace bit already set in the byte: --ui-settings
    // 0x82 with --sensitivity 5 gives 0x85. --trace comes after this and adds its bit to the
    // result.
    if (p.sensitivity >= 0) {
        o->uiSettings = (o->uiSettings & VT_SETTINGS_TRACE) | static_cast<int>(p.sensitivity);
        o->screenSettings = (o->screenSettings & VT_SETTINGS_TRACE) | static_cast<int>(p.sensitivity);
    }
    if (p.trace) {
        o->uiSettings |= VT_SETTINGS_TRACE;
        o->screenSettings |= VT_SETTINGS_TRACE;
    }
    // The two comparisons differ exactly when one option was given without the other, since both
    // fields start at 0 and both options have a minimum of 1.
    if ((o->readChunk > 0) != (o->readEveryMs > 0)) {
        fprintf(stderr, "vtprobe: --read-chunk and --read-every go together\n");
        return false;
    }
    // Equal results mean that both options were given or neither was. HoldUnfinishedSetUp picks
    // its time limit on the strength of this check, so exactly one of them must be set when it
    // runs.
    if (o->stopAfter != STOP_NEVER && (o->holdMs >= 0) == (o->expectClosedSeconds >= 0)) {
        fprintf(stderr, "vtprobe: --stop-after wants one of --hold and --expect-closed\n");
        return false;
    }
    if (o->stopAfter == STOP_NEVER && (o->holdMs >= 0 || o->expectClosedSeconds >= 0)) {
        fprintf(stderr, "vtprobe: --hold and --expect-closed go with --stop-after\n");
        return false;
    }
    // When sending stalls, the chunk under way is not added to uiSent although part of it may have
    // gone out, so there would be no exact record to compare the echo with.
    if (o->expectEcho && o->sendMayStall) {
        fprintf(stderr, "vtprobe: --expect-echo and --send-may-stall do not go together\n");
        return false;
    }
    if (o->expectEcho && o->sendNothing) {
        fprintf(stderr, "vtprobe: --expect-echo needs UI bytes to send (drop --no-send)\n");
        return false;
    }
    return true;
}

// 0 parsed, 1 --help, 2 a usage error (already reported).
int ParseOptions(int argc, char** argv, Options* o)
{
    // Lives as long as the reading does: --sensitivity and --trace collect in it until Consistent
    // merges them into the options.
    Parsing parsing{o};
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--help" || arg == "-h" || arg == "/?")
            return 1;
        const auto& table = OptionTable();
        // A linear search by exact name. The test for a null name comes first because the heading
        // rows have none, and comparing a string with a null pointer is undefined.
        const auto row = std::find_if(table.begin(), table.end(), [&](const OptionSpec& s) {
            return s.name && arg == s.name;
        });
        if (row == table.end()) {
            fprintf(stderr, "vtprobe: unknown option \"%s\" (try --help)\n", arg.c_str());
            return 2;
        }
        // Stays null for options without a value; their apply functions do not read it. n likewise
        // stays 0 for text options.
        const char* text = nullptr;
        long long n = 0;
        if (row->value && !vtcli::OptionValue("vtprobe", argc, argv, &i, &text))
            return 2;
        // The range is checked before apply runs, so the apply functions can narrow the number to
        // int or unsigned short without a check of their own.
        const bool isNumber = row->minValue != 0 || row->maxValue != 0;
        if (isNumber && !ParseNumber(text, row->minValue, row->maxValue, &n)) {
            fprintf(stderr, "vtprobe: %s wants a number from %lld to %lld, not \"%s\"\n",
                    arg.c_str(), row->minValue, row->maxValue, text);
            return 2;
        }
        if (!row->apply(parsing, text, n))
            return 2;
    }
    // Must come after the loop, because an option and the partner it needs may stand in either
    // order.
    return Consistent(parsing) ? 0 : 2;
}

// Dividing by 1000.0 keeps the fraction: 2500 ms gives 2.5.
double Seconds(DWORD ms) { return ms / 1000.0; }

std::string SocketErrorText(int error)
{
    switch (error) {
    case WSAECONNREFUSED: return "refused";
    case WSAETIMEDOUT: return "timed out";
    case WSAECONNRESET: return "reset by the bridge";
    case WSAECONNABORTED: return "aborted";
    case WSAEHOSTUNREACH: return "host unreachable";
    case WSAENETUNREACH: return "network unreachable";
    default: return "socket error " + std::to_string(error);
    }
}

// Prints each result as soon as it is known and counts the failures. That count is what Leave
// turns into the result line and the exit code, so a check that should affect the exit code has to
// go through Fail; Note and Pass leave it alone.
class Report {
public:
    // The format string is argument 2 and the values start at 3 because a member function's hidden
    // this pointer counts as argument 1. The attribute makes the compiler check the values against
    // the format.
    void Pass(const char* format, ...) __attribute__((format(printf, 2, 3)))
    {
        va_list args;
        va_start(args, format);
        Line("  ok  ", format, args);
        va_end(args);
    }
    void Fail(const char* format, ...) __attribute__((format(printf, 2, 3)))
    {
        va_list args;
        va_start(args, format);
        Line(" FAIL ", format, args);
        va_end(args);
        ++m_Failures;
    }
    // What happened that is neither a pass nor a failure.
    void Note(const char* format, ...) __attribute__((format(printf, 2, 3)))
    {
        va_list args;
        va_start(args, format);
        Line(" note ", format, args);
        va_end(args);
    }
    int Failures() const { return m_Failures; }

private:
    void Line(const char* tag, const char* format, va_list args)
    {
        printf("  [%s] ", tag);
        vprintf(format, args);
        printf("\n");
        // Flushed after each line because stdout is usually buffered in blocks when it is a pipe
        // or a file; a script can then follow the stages while the probe still runs.
        fflush(stdout);
    }
    int m_Failures = 0;
};

struct CommandStats {
    long long messages = 0;
    long long bytes = 0;
    // -1 until the first message of this command, so that the first size is taken as the smallest
    // whatever it is.
    long long smallest = -1;
    long long largest = 0;
};

// Splits the Screen connection's bytes into messages with the relay's framing.
class ScreenParser {
public:
    // maxLength is the largest length field accepted; a longer one counts as lost framing.
    // checkNumbered makes each whole message go through CheckNumbered as well.
    ScreenParser(unsigned long long maxLength, bool checkNumbered)
        : m_MaxLength(maxLength), m_CheckNumbered(checkNumbered)
    {
    }

    // False on a framing error (m_Error says which).
    bool Feed(const char* data, size_t n)
    {
        // A read may end anywhere, so new bytes join what was left over from earlier calls. The
        // loop then takes out as many whole messages as there are and leaves an unfinished one for
        // the next call.
        m_Pending.append(data, n);
        for (;;) {
            const size_t available = m_Pending.size() - m_Offset;
            if (available < 1)
                break;
            const unsigned char command = static_cast<unsigned char>(m_Pending[m_Offset]);
            // A command without a length field is a complete message of one byte, so this size
            // stands unless the branch below computes another.
            size_t size = 1;
            if (IsScreenLengthCommand(command)) {
                // The length field itself may be split between two reads; wait for the rest before
                // reading it.
                if (available < 1 + VT_SCR_LENGTH_BYTES)
                    break;
                const unsigned char* p =
                    reinterpret_cast<const unsigned char*>(m_Pending.data() + m_Offset + 1);
                const unsigned long long length = ReadBigEndian32(p);
                // Checked before waiting for the body. A length read from misplaced bytes could
                // announce up to 4 GB, and the parser would gather data for it instead of
                // reporting that the framing was lost.
                if (length > m_MaxLength) {
                    char text[200];
                    snprintf(text, sizeof text,
                             "framing error: screen message 0x%02x announces a length of %llu "
                             "bytes, more than --max-screen-length %llu",
                             command, length, m_MaxLength);
                    m_Error = text;
                    return false;
                }
                // The length field does not count the command, itself or the extra body bytes.
                // With 4 length bytes and 4 extra bytes, as the offsets in CheckNumbered have it,
                // a length of 10 makes a message of 19 bytes.
                size = 1 + VT_SCR_LENGTH_BYTES + static_cast<size_t>(length) + VT_SCR_BODY_EXTRA;
            }
            if (available < size) {
                m_PartialCommand = command;
                m_PartialSize = size;
                break;
            }
            // Must run before m_Messages is raised: the check uses that count as the number this
            // message should carry, starting from 0.
            if (m_CheckNumbered && !CheckNumbered(m_Pending.data() + m_Offset, size))
                return false;
            CommandStats& stats = m_Stats[command];
            ++stats.messages;
            stats.bytes += static_cast<long long>(size);
            if (stats.smallest < 0 || static_cast<long long>(size) < stats.smallest)
                stats.smallest = static_cast<long long>(size);
            stats.largest = std::max(stats.largest, static_cast<long long>(size));
            ++m_Messages;
            m_Offset += size;
        }
        // Keep the unparsed tail only, now and then, so that parsing stays linear.
        if (m_Offset > (1u << 16) && m_Offset * 2 > m_Pending.size()) {
            // The first condition avoids frequent small erasures; the second ensures that fewer
            // bytes are moved than are dropped. With 70000 of 100000 bytes parsed, 70000 go and
            // 30000 are moved to the front.
            m_Pending.erase(0, m_Offset);
            m_Offset = 0;
        }
        return true;
    }

    // Bytes received that do not yet form a whole message. Zero after Feed means the stream stands
    // on a message boundary, which is how RelayLoop tells an end between messages from one inside
    // a message.
    size_t PendingBytes() const { return m_Pending.size() - m_Offset; }
    unsigned char PartialCommand() const { return m_PartialCommand; }
    size_t PartialSize() const { return m_PartialSize; }
    long long Messages() const { return m_Messages; }
    // The index is the command byte, so callers must keep it within 0 to 255.
    const CommandStats& Stats(int command) const { return m_Stats[command]; }
    const std::string& Error() const { return m_Error; }

private:
    // Message n of handheld-emu --numbered: command '2', tag n, payload byte i equal to
    // (i * 7 + n * 13) & 0xff. Anything else means bytes lost, added or changed.
    bool CheckNumbered(const char* message, size_t size)
    {
        const unsigned char* m = reinterpret_cast<const unsigned char*>(message);
        char text[240];
        // The size test covers the command, the length field and the extra bytes that hold the
        // tag. It has to come before the tag is read, since a message without a length field is
        // just one byte long.
        if (m[0] != '2' || size < 1 + VT_SCR_LENGTH_BYTES + VT_SCR_BODY_EXTRA) {
            snprintf(text, sizeof text,
                     "numbered check: message %lld is not a numbered message (command 0x%02x, "
                     "%u bytes)", m_Messages, m[0], static_cast<unsigned>(size));
            m_Error = text;
            return false;
        }
        const unsigned long tag = ReadBigEndian32(m + 5);
        // The count is narrowed to unsigned long, 32 bits on Windows like the tag, so both wrap at
        // the same point.
        if (tag != static_cast<unsigned long>(m_Messages)) {
            snprintf(text, sizeof text,
                     "numbered check: message %lld carries number %lu (messages lost, doubled "
                     "or out of order)", m_Messages, tag);
            m_Error = text;
            return false;
        }
        const unsigned char* payload = m + 9;
        const size_t length = size - 9;
        for (size_t i = 0; i < length; ++i) {
            // The pattern depends on both the position and the message number, so shifted bytes
            // and bytes from a neighbouring message show up. For message 2, byte 3 the value is 3
            // * 7 + 2 * 13 = 47, or 0x2f.
            const unsigned char want = static_cast<unsigned char>((i * 7 + tag * 13) & 0xFF);
            if (payload[i] != want) {
                snprintf(text, sizeof text,
                         "numbered check: message %lu, payload byte %u is 0x%02x, not 0x%02x",
                         tag, static_cast<unsigned>(i), payload[i], want);
                m_Error = text;
                return false;
            }
        }
        return true;
    }

    unsigned long long m_MaxLength;
    bool m_CheckNumbered;
    std::string m_Pending;
    size_t m_Offset = 0;
    unsigned char m_PartialCommand = 0;
    size_t m_PartialSize = 0;
    long long m_Messages = 0;
    CommandStats m_Stats[256];
    std::string m_Error;
};

// Remembers when a UI chunk went out, so that RelayLoop can time its answer. The chunk counts as
// answered once the total of UI bytes received reaches endOffset: with chunks of 16 bytes the
// second one is answered at 32 bytes.
struct Chunk {
    DWORD sentAt;
    unsigned long long endOffset;  // UI bytes sent up to and including this chunk
};

// How long a viewer leaving mid-message waits for a message to be in flight.
constexpr DWORD MID_MESSAGE_WAIT_MS = 5000;

// The viewer's two connections.
struct Viewer {
    // Both start as INVALID_SOCKET so that Leave can skip a connection that the set-up never got
    // to.
    SOCKET ui = INVALID_SOCKET;
    SOCKET screen = INVALID_SOCKET;
};

// What the relay run saw, for the summary.
struct Relayed {
    explicit Relayed(const Options& o) : parser(o.maxScreenLength, o.checkNumbered) {}

    ScreenParser parser;
    // Kept whole for the entire run, because the echo check compares it with uiSent from the first
    // byte on and the round trips go by its size.
    std::string uiReceived;
    std::string uiSent;  // kept with --expect-echo only
    std::vector<DWORD> roundTrips;
    long long uiChunksSent = 0;
    unsigned long long uiBytesSent = 0;
    // Empty means that the run did not fail. Apart from a Screen connection that ends inside a
    // message, a close by the bridge does not replace a failure already recorded.
    std::string runFailure;
    DWORD start = 0;
    // runMs is the length asked for; ranMs is the time the loop really took, including any grace
    // or wait for a half-read message. The summary uses the smaller of the two as the length of
    // the run.
    DWORD runMs = 0;
    DWORD ranMs = 0;
    // The Screen bytes of the run itself (not of the grace), from the first one on.
    long long runScreenBytes = 0;
    // Has a meaning only when runScreenBytes is not 0.
    DWORD firstScreenByte = 0;
    // Ends that the bridge made, when it may (--bridge-may-end): what and when.
    std::string uiEnded, screenEnded;
    // Set anew for each connection the bridge ends, so when both have ended it holds the later
    // time. It is valid only when uiEnded or screenEnded has a text.
    DWORD bridgeEndedAt = 0;
    bool leftMidMessage = false;
};

// The viewer leaves, as --leave says, and the result line. The exit code.
int Leave(const Options& o, const Viewer& v, int failures)
{
    // A reset: no lingering, so that closing sends RST instead of FIN.
    const linger abort = {1, 0};
    for (SOCKET s : {v.ui, v.screen}) {
        if (s == INVALID_SOCKET)
            continue;
        // The option has to be set before closesocket, which looks at it to decide how the
        // connection ends.
        if (o.leaveReset)
            setsockopt(s, SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&abort), sizeof abort);
        closesocket(s);
    }
    if (v.ui != INVALID_SOCKET || v.screen != INVALID_SOCKET)
        printf("left: %s\n", o.leaveReset ? "reset" : "close");
    if (v.ui != INVALID_SOCKET || v.screen != INVALID_SOCKET) {
        // When the viewer left, on the system's clock (Unix milliseconds), so that a
        // script can time what the bridge does next.
        FILETIME now;
        GetSystemTimeAsFileTime(&now);
        const unsigned long long ticks =
            (static_cast<unsigned long long>(now.dwHighDateTime) << 32) | now.dwLowDateTime;
        // FILETIME counts steps of 100 ns from 1601, so dividing by 10000 gives milliseconds. The
        // constant is the number of milliseconds from 1601 to 1970, where Unix time starts.
        printf("closed: unix_ms=%llu\n", ticks / 10000 - 11644473600000ULL);
    }
    printf("result: %s", failures ? "FAIL" : "PASS");
    if (failures)
        printf(" (%d stage%s or check%s failed)", failures, failures == 1 ? "" : "s",
               failures == 1 ? "" : "s");
    printf("\n");
    // Any number of failures gives 1, since 2 is kept for usage errors.
    return failures ? 1 : 0;
}

// Connects one of the two sockets and reports the outcome as a stage. Connect returns 0 or a
// socket error code, and the two most likely errors get a message with the address, so that a
// bridge that is not started can be told from one that does not answer.
bool ConnectStage(const Options& o, Report& report, const char* name, SOCKET* s)
{
    const int error = vtsock::Connect(vtsock::Address(o.host.c_str(), o.port),
                                      static_cast<DWORD>(o.connectTimeoutSeconds) * 1000, s);
    if (error == 0) {
        report.Pass("connect the %s connection", name);
        return true;
    }
    if (error == WSAECONNREFUSED)
        report.Fail("connect the %s connection: refused by %s:%u (is the bridge started? "
                    "it refuses a viewer while it serves another)",
                    name, o.host.c_str(), o.port);
    else if (error == WSAETIMEDOUT)
        report.Fail("connect the %s connection: time-out, no answer from %s:%u within %d s",
                    name, o.host.c_str(), o.port, o.connectTimeoutSeconds);
    else
        report.Fail("connect the %s connection: %s", name, SocketErrorText(error).c_str());
    return false;
}

// Sends the single byte that opens a connection's traffic and reports it. The message splits the
// value up: 0x82 is shown as sensitivity 2 with tracing on. On failure it reads the socket error
// in the same statement, before another call can change it.
bool SettingsStage(Report& report, const char* name, SOCKET s, int settings)
{
    const char byte = static_cast<char>(settings);
    if (vtsock::SendAll(s, &byte, 1, 5000)) {
        report.Pass("send the %s settings byte 0x%02x (sensitivity %d%s)", name, settings,
                    settings & VT_SETTINGS_SENSITIVITY,
                    settings & VT_SETTINGS_TRACE ? ", tracing on" : "");
        return true;
    }
    report.Fail("send the %s settings byte: %s", name, SocketErrorText(WSAGetLastError()).c_str());
    return false;
}

// A set-up that --stop-after ended early: the viewer stays for --hold, or until the
// bridge lets it go (--expect-closed).
void HoldUnfinishedSetUp(const Options& o, Report& report, SOCKET ui)
{
    printf("set-up stopped after the %s\n",
           o.stopAfter == STOP_AFTER_UI_CONNECT ? "UI connect" : "UI settings byte");
    fflush(stdout);
    // Staying: the bridge sends nothing during a set-up, so anything readable on the
    // UI connection is its end (or bytes that should not be there).
    const DWORD start = GetTickCount();
    // Consistent has made sure that exactly one of the two options is set, so a negative holdMs
    // means expectClosedSeconds is valid.
    const DWORD limit = o.holdMs >= 0 ? static_cast<DWORD>(o.holdMs)
                                      : static_cast<DWORD>(o.expectClosedSeconds) * 1000;
    int closedBy = 0;  // 0 still open, 1 closed, 2 reset or error
    long long unexpected = 0;
    for (;;) {
        // The time left is worked out anew on every pass, so unexpected bytes from the bridge
        // cannot prolong the stay.
        const DWORD left = vtsock::Remaining(start, limit);
        if (left == 0)
            break;
        char buffer[256];
        // The results used here: a positive count is data, 0 an orderly close, -1 a time-out, and
        // any other negative value a reset or another error.
        const int n = vtsock::RecvSome(ui, buffer, sizeof buffer, left);
        if (n > 0) {
            // Counted and read away instead of ending the wait, so that a close that follows is
            // still noticed. The total is reported as a failure afterwards.
            unexpected += n;
            continue;
        }
        if (n == -1)
            break;  // time-out: the hold is over
        closedBy = n == 0 ? 1 : 2;
        break;
    }
    const double held = Seconds(TickElapsed(start, GetTickCount()));
    if (unexpected)
        report.Fail("the bridge sent %lld bytes during the set-up", unexpected);
    if (closedBy)
        printf("bridge-closed: after %.2f s (%s)\n", held, closedBy == 1 ? "closed" : "reset");
    // The same close is judged by what was asked. With --expect-closed it is the pass and silence
    // the failure; with --hold it is just a note, and staying to the end is the pass.
    if (o.expectClosedSeconds >= 0) {
        if (closedBy)
            report.Pass("the bridge let the unfinished set-up go after %.2f s (%s)", held,
                        closedBy == 1 ? "closed" : SocketErrorText(WSAGetLastError()).c_str());
        else
            report.Fail("the bridge still held the unfinished set-up after %d s",
                        o.expectClosedSeconds);
    } else if (closedBy) {
        report.Note("the bridge let the set-up go after %.2f s, before the viewer left", held);
    } else {
        report.Pass("held the unfinished set-up for %.2f s, then left", held);
    }
}

// The set-up, as far as the options take it. True when both connections are open with
// their settings bytes sent, so that the relay run can begin.
bool SetUp(const Options& o, Report& report, Viewer* v)
{
    // The stages run in a fixed order: UI connection, UI settings byte, Screen connection, Screen
    // settings byte. The first failure ends the set-up, and the stage concerned has already
    // reported it.
    if (!ConnectStage(o, report, "UI", &v->ui))
        return false;
    if (o.stopAfter == STOP_AFTER_UI_CONNECT || o.stopAfter == STOP_AFTER_UI_SETTINGS) {
        if (o.stopAfter == STOP_AFTER_UI_SETTINGS && !SettingsStage(report, "UI", v->ui, o.uiSettings))
            return false;
        HoldUnfinishedSetUp(o, report, v->ui);
        // False here means that there is no relay run to make, not that something failed. The exit
        // code still comes from the failures counted in the report.
        return false;
    }
    return SettingsStage(report, "UI", v->ui, o.uiSettings) &&
           ConnectStage(o, report, "Screen", &v->screen) &&
           SettingsStage(report, "Screen", v->screen, o.screenSettings);
}

// The relay run: UI chunks out on a schedule, everything that comes back counted.
void RelayLoop(const Options& o, Report& report, const Viewer& v, Relayed& r)
{
    std::vector<Chunk> chunks;
    // Index of the oldest chunk that has not been answered in full; it only moves forward.
    size_t nextRoundTrip = 0;
    // Runs on from one chunk to the next, so the letters form one continuous sequence: with 16
    // bytes per chunk the first is a to p, the second q to z followed by a to f. A lost or
    // repeated chunk thus tends to show in an echo.
    unsigned patternCounter = 0;

    r.start = GetTickCount();
    r.runMs = static_cast<DWORD>(o.durationSeconds * 1000);
    // The first chunk is due at once.
    DWORD nextSend = r.start;
    bool uiOpen = true, screenOpen = true;
    bool inGrace = false;
    DWORD graceStart = 0;
    // At least 64 KB, and larger when --read-chunk asks for more, because a paced turn collects
    // all of its bytes in this buffer before they are parsed.
    std::vector<char> buffer(std::max(1 << 16, o.readChunk));
    const bool paced = o.readEveryMs > 0;
    DWORD nextScreenRead = r.start;
    auto bridgeEnded = [&](std::string* which, const std::string& text) {
        *which = text;
        r.bridgeEndedAt = GetTickCount();
    };
    // --leave-mid-message: past the run, waiting for a message to be half read.
    bool leaving = false;
    // --send-may-stall: the bridge stopped taking UI bytes.
    bool sendStalled = false;

    // One pass looks at the clock, sends at most one chunk, waits briefly for data and then reads
    // the connections that are ready. A single thread does it all, so a send that blocks also
    // delays the reading. The loop ends when the time is up, when both connections have ended, on
    // a failure, or when a message is half read and the viewer is to leave.
    for (;;) {
        const DWORD now = GetTickCount();
        const DWORD elapsed = TickElapsed(r.start, now);
        // With --leave-mid-message this state takes the place of the grace: the test for the grace
        // below requires that leaving is false, so the two never hold together.
        if (o.leaveMidMessage && !leaving && elapsed >= r.runMs)
            leaving = true;
        if (leaving && elapsed >= r.runMs + MID_MESSAGE_WAIT_MS)
            break;
        if (!leaving && !inGrace && elapsed >= r.runMs) {
            inGrace = true;
            graceStart = now;
        }
        // The grace lasts only while an expected echo is incomplete and the UI connection is open.
        // Without --expect-echo the loop therefore ends here as soon as the run time is over.
        if (inGrace) {
            const bool waitingForEcho = o.expectEcho && uiOpen && r.uiReceived.size() < r.uiBytesSent;
            if (!waitingForEcho || TickElapsed(graceStart, now) >= static_cast<DWORD>(o.graceMs))
                break;
        }

        // A chunk is due: the payload, or a pattern that numbers its bytes.
        const bool mayStillSend = !inGrace && !leaving && !sendStalled && !o.sendNothing &&
                                  (o.intervalMs > 0 || r.uiChunksSent == 0);
        // Both times are measured from the start of the run before they are compared, so that the
        // comparison does not depend on the absolute tick values.
        if (uiOpen && mayStillSend && TickElapsed(r.start, now) >= TickElapsed(r.start, nextSend)) {
            std::string chunk = o.payload;
            if (chunk.empty())
                for (int i = 0; i < o.patternSize; ++i)
                    chunk += static_cast<char>('a' + (patternCounter++ % 26));
            // A viewer whose bytes may stall gives up on them at the end of the run.
            const DWORD sendLimit =
                o.sendMayStall ? std::max<DWORD>(std::min<DWORD>(60000, r.runMs - elapsed), 1) : 60000;
            // With --send-may-stall the limit is the rest of the run. The subtraction cannot wrap,
            // because a chunk is sent only while elapsed is below runMs: from then on the loop is
            // in its grace or leaving.
            if (!vtsock::SendAll(v.ui, chunk, sendLimit)) {
                // Fetched first, since the calls that follow may overwrite the thread's last
                // error.
                const int error = WSAGetLastError();
                if (o.sendMayStall && error == WSAETIMEDOUT) {
                    report.Note("the bridge stopped taking UI bytes after about %llu were sent "
                                "(%.2f s into the run)", r.uiBytesSent, Seconds(TickElapsed(r.start, GetTickCount())));
                    // Ends the sending for good but keeps both connections, so screen messages are
                    // still read and checked until the run is over.
                    sendStalled = true;
                    continue;
                }
                if (o.bridgeMayEnd) {
                    bridgeEnded(&r.uiEnded, "sending UI bytes failed: " + SocketErrorText(error));
                    uiOpen = false;
                    continue;
                }
                r.runFailure = "sending UI bytes failed: " + SocketErrorText(error);
                break;
            }
            // Raised before the chunk is recorded, because endOffset has to include the chunk's
            // own bytes.
            r.uiBytesSent += chunk.size();
            if (o.expectEcho)
                r.uiSent += chunk;
            chunks.push_back({GetTickCount(), r.uiBytesSent});
            ++r.uiChunksSent;
            // Added to the planned time, not to the current one, so delays do not add up. With an
            // interval of 200 ms, a chunk sent at 215 ms still leaves the next one due at 400 ms.
            nextSend += static_cast<DWORD>(o.intervalMs);
        }

        fd_set readable;
        FD_ZERO(&readable);
        if (uiOpen)
            FD_SET(v.ui, &readable);
        // A paced reader leaves the Screen bytes waiting until its next turn.
        const DWORD beforeRead = GetTickCount();
        // Worked out once and used again after select, so that a turn that falls due during the
        // wait is left to the next pass, when the socket has been put in the set.
        const bool screenDue = !paced || TickRemaining(nextScreenRead, beforeRead) == 0;
        if (screenOpen && screenDue)
            FD_SET(v.screen, &readable);
        if (!uiOpen && !screenOpen)
            break;
        // At most 10 ms, so that the clock checks and the next chunk are not held up by a quiet
        // bridge. A paced reader whose turn comes sooner shortens it: 4 ms to go gives 4000
        // microseconds.
        long waitUs = 10000;
        if (paced && !screenDue)
            waitUs = std::min<long>(waitUs, static_cast<long>(TickRemaining(nextScreenRead, beforeRead)) * 1000);
        timeval tv{0, waitUs};
        // Winsock ignores the first argument. A time-out returns 0 and leaves the set empty, so
        // neither read below takes place and the loop starts again.
        if (select(0, &readable, nullptr, nullptr, &tv) < 0) {
            r.runFailure = "waiting for the bridge failed: " + SocketErrorText(WSAGetLastError());
            break;
        }
        if (uiOpen && FD_ISSET(v.ui, &readable)) {
            const int n = recv(v.ui, buffer.data(), static_cast<int>(buffer.size()), 0);
            if (n > 0) {
                r.uiReceived.append(buffer.data(), static_cast<size_t>(n));
                const DWORD at = GetTickCount();
                // One read can complete several chunks, and each gets its own sample with the same
                // arrival time. With chunks ending at 16 and 32, a total of 20 bytes answers the
                // first and 32 the second. This goes by the number of bytes alone; their content
                // is compared in CheckRun.
                while (nextRoundTrip < chunks.size() && r.uiReceived.size() >= chunks[nextRoundTrip].endOffset)
                    r.roundTrips.push_back(TickElapsed(chunks[nextRoundTrip++].sentAt, at));
            } else if (n == 0 || WSAGetLastError() != WSAEWOULDBLOCK) {
                // Stops both sending and reading on this connection. Whether the end is a note or
                // a failure depends on --bridge-may-end; when it is a note, the Screen connection
                // is still read.
                uiOpen = false;
                char text[160];
                snprintf(text, sizeof text, "the bridge closed the UI connection after %.2f s%s",
                         Seconds(TickElapsed(r.start, GetTickCount())),
                         n == 0 ? "" : (" (" + SocketErrorText(WSAGetLastError()) + ")").c_str());
                if (o.bridgeMayEnd)
                    bridgeEnded(&r.uiEnded, text);
                else if (r.runFailure.empty())
                    r.runFailure = text;
            }
        }
        if (screenOpen && screenDue && FD_ISSET(v.screen, &readable)) {
            // A viewer about to leave mid-message reads in odd-sized bites: whole
            // messages that fill the buffer exactly would never leave one half read.
            const int ask = paced ? o.readChunk : leaving ? 4093 : static_cast<int>(buffer.size());
            int n = recv(v.screen, buffer.data(), ask, 0);
            // Paced: this turn's K bytes, as far as they are there already.
            while (paced && n > 0 && n < ask) {
                // Takes what has already arrived until the turn's share is complete. If there is
                // nothing more, the turn ends short; an orderly close met here is seen again by
                // the first recv of the next turn.
                const int more = recv(v.screen, buffer.data() + n, ask - n, 0);
                if (more <= 0)
                    break;
                n += more;
            }
            if (paced) {
                nextScreenRead += static_cast<DWORD>(o.readEveryMs);
                // A reader that fell far behind does not catch up in one burst.
                const DWORD afterRead = GetTickCount();
                // The first test makes sure that the planned time has passed, so that the elapsed
                // time has a meaning. With --read-every 50, a reader up to 200 ms late catches up
                // through turns in quick succession, while one later than that starts again from
                // now.
                if (TickRemaining(nextScreenRead, afterRead) == 0 &&
                    TickElapsed(nextScreenRead, afterRead) > static_cast<DWORD>(4 * o.readEveryMs))
                    nextScreenRead = afterRead;
            }
            if (n > 0 && !inGrace) {
                if (r.runScreenBytes == 0)
                    r.firstScreenByte = GetTickCount();
                r.runScreenBytes += n;
            }
            if (n > 0) {
                // There is no way to find the start of the next message once the framing is lost,
                // so a parse error ends the run even when the bridge may end the visit.
                if (!r.parser.Feed(buffer.data(), static_cast<size_t>(n))) {
                    r.runFailure = r.parser.Error();
                    break;
                }
                // Feed has taken out every whole message, so bytes still pending belong to an
                // unfinished one, and this is the moment to leave.
                if (leaving && r.parser.PendingBytes()) {
                    r.leftMidMessage = true;
                    break;
                }
            } else if (n == 0 || WSAGetLastError() != WSAEWOULDBLOCK) {
                screenOpen = false;
                char text[200];
                if (r.parser.PendingBytes())
                    snprintf(text, sizeof text,
                             "framing error: the Screen connection ended inside a message "
                             "(command 0x%02x, %u of %u bytes)",
                             r.parser.PartialCommand(), static_cast<unsigned>(r.parser.PendingBytes()),
                             static_cast<unsigned>(r.parser.PartialSize()));
                else
                    snprintf(text, sizeof text, "the bridge closed the Screen connection after %.2f s",
                             Seconds(TickElapsed(r.start, GetTickCount())));
                // --bridge-may-end excuses an end between messages only. One inside a message is a
                // framing error, and the branch below lets it replace an earlier failure because
                // it says more about the stream.
                if (o.bridgeMayEnd && !r.parser.PendingBytes())
                    bridgeEnded(&r.screenEnded, text);
                else if (r.runFailure.empty() || r.parser.PendingBytes())
                    r.runFailure = text;
            }
        }
        // During the grace a failure does not end the loop here; the grace has its own limits
        // above, and CheckRun reports the failure in any case.
        if (!r.runFailure.empty() && !inGrace)
            break;
    }
    r.ranMs = TickElapsed(r.start, GetTickCount());
}

// The checks that the run's end and the options ask for.
void CheckRun(const Options& o, Report& report, const Relayed& r)
{
    // True when at least one connection was ended by a bridge that was allowed to. It also excuses
    // an incomplete echo further down.
    const bool ended = !r.uiEnded.empty() || !r.screenEnded.empty();
    if (!r.runFailure.empty())
        report.Fail("relay: %s", r.runFailure.c_str());
    else if (ended)
        report.Pass("relay for %.2f s, until the bridge ended the visit: screen framing sound",
                    Seconds(TickElapsed(r.start, r.bridgeEndedAt)));
    else
        report.Pass("relay for %.1f s: both connections stayed up, screen framing sound",
                    Seconds(std::min(r.ranMs, r.runMs)));
    for (const std::string* text : {&r.uiEnded, &r.screenEnded})
        if (!text->empty())
            report.Note("%s", text->c_str());
    if (o.expectEnd) {
        // Both connections must have ended. If just one did, the check fails and names the one
        // still open.
        if (!r.uiEnded.empty() && !r.screenEnded.empty())
            report.Pass("the bridge ended the visit (%.2f s into the run)", Seconds(TickElapsed(r.start, r.bridgeEndedAt)));
        else
            report.Fail("the bridge did not end the visit within the run's %.1f s (%s still open)",
                        o.durationSeconds,
                        r.uiEnded.empty() && r.screenEnded.empty() ? "both connections"
                        : r.uiEnded.empty()                      ? "the UI connection"
                                                               : "the Screen connection");
    }
    if (r.leftMidMessage)
        report.Note("left in the middle of a screen message (command 0x%02x, %u of %u bytes read)",
                    r.parser.PartialCommand(), static_cast<unsigned>(r.parser.PendingBytes()),
                    static_cast<unsigned>(r.parser.PartialSize()));
    else if (o.leaveMidMessage)
        report.Note("no screen message was in flight within %u ms after the run; left between messages",
                    static_cast<unsigned>(MID_MESSAGE_WAIT_MS));
    // A bad numbered message makes Feed fail and is reported above as a relay failure, so this
    // line needs only the good case. A run without messages gives a note, not a failure;
    // --min-screen-messages is the option that demands some.
    if (o.checkNumbered && r.runFailure.empty() && r.parser.Messages() > 0)
        report.Pass("numbered check: %lld screen messages intact, numbered 0 to %lld in order",
                    r.parser.Messages(), r.parser.Messages() - 1);
    else if (o.checkNumbered && r.runFailure.empty())
        report.Note("numbered check: no whole screen message came");

    if (o.expectEcho) {
        // The comparison covers the part that both strings have; a difference in length is judged
        // afterwards, and only if that part agrees.
        const size_t common = std::min(r.uiSent.size(), r.uiReceived.size());
        size_t mismatch = 0;
        while (mismatch < common && r.uiSent[mismatch] == r.uiReceived[mismatch])
            ++mismatch;
        // If nothing differs, mismatch ends equal to common and the sizes decide. With 48 bytes
        // sent and 32 back, the echo passes if the visit was cut short and otherwise fails with 16
        // missing. The casts to unsigned char keep a byte such as 0xff from being printed with its
        // sign extended.
        if (mismatch < common)
            report.Fail("echo: byte %u came back as 0x%02x, 0x%02x was sent",
                        static_cast<unsigned>(mismatch),
                        static_cast<unsigned char>(r.uiReceived[mismatch]),
                        static_cast<unsigned char>(r.uiSent[mismatch]));
        else if (r.uiReceived.size() < r.uiSent.size() && (ended || r.leftMidMessage))
            report.Pass("echo: the %u UI bytes that came back (of %u sent) are those sent, unchanged "
                        "and in order", static_cast<unsigned>(r.uiReceived.size()),
                        static_cast<unsigned>(r.uiSent.size()));
        else if (r.uiReceived.size() < r.uiSent.size())
            report.Fail("echo: time-out, %u of %u bytes sent had not come back %d ms after the run",
                        static_cast<unsigned>(r.uiSent.size() - r.uiReceived.size()),
                        static_cast<unsigned>(r.uiSent.size()), o.graceMs);
        else if (r.uiReceived.size() > r.uiSent.size())
            report.Fail("echo: %u bytes more came back than were sent",
                        static_cast<unsigned>(r.uiReceived.size() - r.uiSent.size()));
        else
            report.Pass("echo: all %u UI bytes came back unchanged and in order",
                        static_cast<unsigned>(r.uiSent.size()));
    }
    // Negative means the check was not asked for. It is made on whatever arrived, even after a
    // failed run.
    if (o.minUIReplies >= 0) {
        if (static_cast<long long>(r.uiReceived.size()) >= o.minUIReplies)
            report.Pass("UI replies: %u bytes (at least %lld asked for)",
                        static_cast<unsigned>(r.uiReceived.size()), o.minUIReplies);
        else
            report.Fail("UI replies: %u bytes, fewer than the %lld asked for",
                        static_cast<unsigned>(r.uiReceived.size()), o.minUIReplies);
    }
    if (o.minScreenMessages >= 0) {
        if (r.parser.Messages() >= o.minScreenMessages)
            report.Pass("screen messages: %lld (at least %lld asked for)", r.parser.Messages(),
                        o.minScreenMessages);
        else
            report.Fail("screen messages: %lld, fewer than the %lld asked for", r.parser.Messages(),
                        o.minScreenMessages);
    }
}

// What flowed, and one line of the figures for scripts.
void PrintTraffic(const Relayed& r)
{
    printf("traffic:\n");
    printf("  UI bytes sent       %llu in %lld chunk%s\n", r.uiBytesSent, r.uiChunksSent,
           r.uiChunksSent == 1 ? "" : "s");
    printf("  UI bytes received   %u\n", static_cast<unsigned>(r.uiReceived.size()));
    long long screenBytes = 0;
    for (int c = 0; c < 256; ++c)
        screenBytes += r.parser.Stats(c).bytes;
    // The grace is left out, and the minimum of 1 ms prevents a division by zero for a run of no
    // length.
    const double spanSeconds = Seconds(std::max<DWORD>(std::min(r.ranMs, r.runMs), 1));
    printf("  screen messages     %lld (%lld bytes), %.1f messages/s\n", r.parser.Messages(),
           screenBytes, r.parser.Messages() / spanSeconds);
    for (int c = 0; c < 256; ++c) {
        const CommandStats& s = r.parser.Stats(c);
        if (!s.messages)
            continue;
        // isprint needs a value that fits an unsigned char, which the loop's range of 0 to 255
        // guarantees.
        printf("    0x%02x %c  %lld message%s, %lld bytes", c, isprint(c) ? c : '.', s.messages,
               s.messages == 1 ? "" : "s", s.bytes);
        if (s.smallest == s.largest)
            printf(", %lld bytes each\n", s.largest);
        else
            printf(", %lld to %lld bytes\n", s.smallest, s.largest);
    }
    // From the first Screen byte of the run to its end (the time before the first byte
    // is the set-up, not the relay).
    const DWORD runEnd = r.start + std::min(r.ranMs, r.runMs);
    // 0 stands for "no Screen bytes during the run" and suppresses the throughput line. When there
    // were some, the time is at least 1 ms, so the divisions below have a divisor.
    const DWORD screenMs = r.runScreenBytes ? std::max<DWORD>(TickElapsed(r.firstScreenByte, runEnd), 1) : 0;
    if (screenMs)
        printf("  screen throughput   %.2f MB/s, %.0f messages/s (%lld bytes in %.3f s)\n",
               r.runScreenBytes / (screenMs / 1000.0) / 1e6,
               r.parser.Messages() / (screenMs / 1000.0), r.runScreenBytes, screenMs / 1000.0);
    // Both stay 0 without samples. The line for scripts prints rtt_samples too, so that a script
    // can tell this from real round trips of 0 ms.
    unsigned long p50 = 0, p99 = 0;
    if (!r.roundTrips.empty()) {
        std::vector<DWORD> sorted = r.roundTrips;
        std::sort(sorted.begin(), sorted.end());
        unsigned long long sum = 0;
        for (DWORD t : sorted)
            sum += t;
        // Nearest rank: the smallest sample that at least that share of samples reach.
        auto rank = [&](double share) {
            // Adding just under 1 before the cut rounds up. For 10 samples, p50 gives 5.999999 and
            // so the 5th smallest, while p99 gives about 10.9 and so the 10th, the largest. The
            // limits on k keep the index inside the vector.
            size_t k = static_cast<size_t>(share * sorted.size() + 0.999999);
            k = std::max<size_t>(k, 1);
            return static_cast<unsigned long>(sorted[std::min(k, sorted.size()) - 1]);
        };
        p50 = rank(0.50);
        p99 = rank(0.99);
        printf("  UI round trip       %u sample%s: min %lu ms, p50 %lu ms, avg %llu ms, p99 %lu ms, "
               "max %lu ms\n",
               static_cast<unsigned>(sorted.size()), sorted.size() == 1 ? "" : "s",
               static_cast<unsigned long>(sorted.front()), p50, sum / sorted.size(), p99,
               static_cast<unsigned long>(sorted.back()));
    } else {
        printf("  UI round trip       no sample (no chunk was answered by as many bytes)\n");
    }
    // One line for scripts (scripts/bench): the figures above, as numbers.
    printf("figures: screen_bytes=%lld screen_ms=%lu screen_messages=%lld rtt_samples=%u "
           "rtt_p50_ms=%lu rtt_p99_ms=%lu\n",
           r.runScreenBytes, static_cast<unsigned long>(screenMs), r.parser.Messages(),
           static_cast<unsigned>(r.roundTrips.size()), p50, p99);
}

// Carries one visit from set-up to leaving and returns the exit code. The checks and the traffic
// figures need a complete set-up, but Leave runs in any case, so that open sockets are closed and
// a result line is printed for each visit.
int Run(const Options& o)
{
    Report report;
    printf("vtprobe: viewer probe for the bridge at %s:%u\n", o.host.c_str(), o.port);
    printf("stages:\n");
    Viewer viewer;
    if (SetUp(o, report, &viewer)) {
        Relayed relayed(o);
        RelayLoop(o, report, viewer, relayed);
        // Printed before the viewer leaves, so both connections are still held while the results
        // are written; the close time that Leave prints is taken after this.
        CheckRun(o, report, relayed);
        PrintTraffic(relayed);
    }
    return Leave(o, viewer, report.Failures());
}

}  // namespace

int main(int argc, char** argv)
{
    Options options;
    const int parsed = ParseOptions(argc, argv, &options);
    if (parsed == 1) {
        Usage(stdout);
        return 0;
    }
    if (parsed == 2)
        return 2;
    // Host names are refused here, because inet_addr reads numeric addresses only. It needs no
    // started socket library, so a wrong address is still a usage error with exit code 2.
    if (inet_addr(options.host.c_str()) == INADDR_NONE) {
        fprintf(stderr, "vtprobe: --host wants an IPv4 address such as 192.168.0.7, not \"%s\"\n",
                options.host.c_str());
        return 2;
    }
    WSADATA data;
    // Has to succeed before Run makes its first connection. A failure gives 1, not 2, since the
    // command line was in order.
    if (WSAStartup(MAKEWORD(2, 2), &data) != 0) {
        fprintf(stderr, "vtprobe: the socket library did not start\n");
        return 1;
    }
    const int result = Run(options);
    // Comes after Run, which has closed the viewer's sockets through Leave by then.
    WSACleanup();
    return result;
}
