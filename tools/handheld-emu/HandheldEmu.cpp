// The emulated handheld: the far end of the device link that the stand-in RAPI.DLL
// speaks. It serves the control connection and the two entries of "VtCtrlSv", and
// reports on stdout, one line per event, what the bridge did. Tests choose its
// misbehaviour on the command line; a long run (scripts/soak) changes it from one
// session to the next through a control file, without starting the handheld again.
//
// A session is one control connection (one CeRapiInitEx) and the streams invoked while
// it lasts. Each session takes its behaviour when it begins: the command line, then the
// control file's options on top. When the control connection ends, so do the session's
// streams ("UI CLOSED WITH ITS SESSION"), as a handheld's server library ends with RAPI.

#include "CommandLine.h"
#include "SocketIo.h"

#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using vtcli::ParseHex;
using vtsock::SendAll;

// The longest request line we take.
constexpr size_t kMaxLine = 512;
// A stream that is read looks this often whether its session has ended.
constexpr DWORD kSessionLookMs = 50;

const char kUsage[] =
    "usage: handheld-emu [options]\n"
    "  --listen HOST:PORT     address to listen on (default: VT_HANDHELD, else\n"
    "                         127.0.0.1:5495); port 0 picks a free port\n"
    "  --never-ready          answer HELLO with nothing\n"
    "  --ready-delay MS       wait MS before READY\n"
    "  --ready-hr HEX         READY with this code instead of 0\n"
    "  --invoke-fail N:HR:ERR answer the first N invokes with FAIL HR ERR\n"
    "  --undock-after MS      close the control connection MS after READY\n"
    "  --ui-greeting HEX      bytes the UI entry sends when its stream opens\n"
    "  --no-echo              the UI entry does not echo what it receives\n"
    "  --screen-script HEX    the screen entry sends exactly these bytes, then nothing\n"
    "  --fps N                generated screen frames per second (default 5)\n"
    "  --flood SIZE           instead of frames, send '2' messages of SIZE bytes each\n"
    "                         (command, length and body; at least 9) back to back\n"
    "  --cut ui|screen:N      end sending on that stream after N bytes (mid-message)\n"
    "                         and go on reading\n"
    "  --stop-reading ui|screen  never read that stream (until its session ends)\n"
    "  --numbered SIZE[:RATE] instead of frames, send '2' messages of SIZE bytes each\n"
    "                         (at least 9) whose tag counts from 0 and whose payload\n"
    "                         byte i is (i * 7 + n * 13) & 0xff for message n; RATE\n"
    "                         messages a second (0 or none: back to back)\n"
    "  --invoke-fail N:HR:ERR[:FUNCTION]  as above, counting only invokes of FUNCTION\n"
    "  --control FILE         each new session reads FILE (if it is there) for more of\n"
    "                         the options above, separated by white space; they hold\n"
    "                         for that session only, and its --invoke-fail counts anew\n"
    "  --help                 this text\n"
    "Reports on stdout: LISTENING HOST:PORT, SESSION n [options], CONTROL ...,\n"
    "INVOKE ..., UI/SCREEN OPEN, RECV n hex, CUT n, END received=N closebyte=yes|no.\n";

struct Options {
    std::string host = "127.0.0.1";
    int port = 5495;
    bool neverReady = false;
    DWORD readyDelay = 0;
    unsigned long readyHr = 0;
    int invokeFails = 0;
    unsigned long failHr = 0x80004005UL;
    unsigned long failError = 0;
    long undockAfter = -1;
    std::string uiGreeting;
    bool echo = true;
    bool haveScreenScript = false;
    std::string screenScript;
    int fps = 5;
    long floodSize = 0;  // 0: frames at fps
    long cutUi = -1;
    long cutScreen = -1;
    bool stopReadingUi = false;
    bool stopReadingScreen = false;
    std::string failFunction;  // empty: every invoke counts for --invoke-fail
    long numberedSize = 0;     // 0: not numbered
    long numberedRate = 0;     // numbered messages a second; 0: back to back
    std::string controlFile;
};

Options g_Options;
std::atomic<int> g_InvokeFailsLeft{0};
std::mutex g_OutLock;

// One control connection and the streams invoked while it lasts.
struct Session {
    int number = 0;
    Options options;
    // The command line's invoke failures count over the whole run; a control file's
    // over its session.
    std::atomic<int> ownFailsLeft{0};
    std::atomic<int>* failsLeft = &g_InvokeFailsLeft;
    HANDLE ended = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    ~Session() { CloseHandle(ended); }
};

std::mutex g_SessionLock;
std::shared_ptr<Session> g_Session;  // the latest; streams belong to it
int g_Sessions = 0;

void Report(const char* format, ...) __attribute__((format(printf, 1, 2)));
void Report(const char* format, ...)
{
    std::lock_guard<std::mutex> hold(g_OutLock);
    va_list args;
    va_start(args, format);
    vprintf(format, args);
    va_end(args);
    putchar('\n');
    fflush(stdout);
}

bool ParseNumber(const char* text, long* value, int base = 10)
{
    char* end = nullptr;
    const unsigned long v = strtoul(text, &end, base);
    if (!*text || *end)
        return false;
    *value = static_cast<long>(v);
    return true;
}

bool ParseAddress(const std::string& text, Options* options)
{
    const size_t colon = text.rfind(':');
    long port = 0;
    if (colon == std::string::npos || colon == 0 ||
        !ParseNumber(text.c_str() + colon + 1, &port) || port > 65535)
        return false;
    options->host = text.substr(0, colon);
    options->port = static_cast<int>(port);
    return true;
}

// stream:N with stream ui or screen.
bool ParseStreamCount(const char* text, long* ui, long* screen)
{
    const char* colon = strchr(text, ':');
    long n = 0;
    if (!colon || !ParseNumber(colon + 1, &n))
        return false;
    const std::string name(text, colon);
    if (name == "ui")
        *ui = n;
    else if (name == "screen")
        *screen = n;
    else
        return false;
    return true;
}

// Options from argv[first] on. Returns 0 to run, 1 after --help, 2 for a bad option.
// A session's options (inSession) cannot name the address, the control file or --help.
int ParseOptions(int argc, char** argv, int first, bool inSession, Options* options)
{
    for (int i = first; i < argc; ++i) {
        const std::string arg = argv[i];
        auto value = [&](const char** out) {
            return vtcli::OptionValue("handheld-emu", argc, argv, &i, out);
        };
        if (inSession && (arg == "--help" || arg == "-h" || arg == "--listen" || arg == "--control")) {
            fprintf(stderr, "handheld-emu: %s cannot change within a run\n", arg.c_str());
            return 2;
        }
        const char* v = nullptr;
        long number = 0;
        bool ok = true;
        if (arg == "--help" || arg == "-h") {
            fputs(kUsage, stdout);
            return 1;
        } else if (arg == "--never-ready") {
            options->neverReady = true;
        } else if (arg == "--no-echo") {
            options->echo = false;
        } else if (arg == "--listen") {
            ok = value(&v) && ParseAddress(v, options);
        } else if (arg == "--ready-delay") {
            ok = value(&v) && ParseNumber(v, &number);
            options->readyDelay = static_cast<DWORD>(number);
        } else if (arg == "--ready-hr") {
            ok = value(&v) && ParseNumber(v, &number, 16);
            options->readyHr = static_cast<unsigned long>(number);
        } else if (arg == "--invoke-fail") {
            // N:HR:ERR or N:HR:ERR:FUNCTION
            ok = value(&v);
            std::vector<std::string> parts;
            for (const char* p = v; ok;) {
                const char* colon = strchr(p, ':');
                parts.push_back(std::string(p, colon ? colon : p + strlen(p)));
                if (!colon)
                    break;
                p = colon + 1;
            }
            long count = 0, hr = 0, error = 0;
            ok = ok && (parts.size() == 3 || (parts.size() == 4 && !parts[3].empty())) &&
                 ParseNumber(parts[0].c_str(), &count) && ParseNumber(parts[1].c_str(), &hr, 16) &&
                 ParseNumber(parts[2].c_str(), &error);
            options->invokeFails = static_cast<int>(count);
            options->failHr = static_cast<unsigned long>(hr);
            options->failError = static_cast<unsigned long>(error);
            options->failFunction = ok && parts.size() == 4 ? parts[3] : "";
        } else if (arg == "--numbered") {
            long size = 0, rate = 0;
            ok = value(&v);
            const char* colon = ok ? strchr(v, ':') : nullptr;
            const std::string sizeText = ok ? std::string(v, colon ? colon : v + strlen(v)) : "";
            ok = ok && ParseNumber(sizeText.c_str(), &size) && size >= 9 && size <= (16L << 20) &&
                 (!colon || (ParseNumber(colon + 1, &rate) && rate <= 100000));
            options->numberedSize = size;
            options->numberedRate = rate;
        } else if (!inSession && arg == "--control") {
            ok = value(&v) && *v;
            if (ok)
                options->controlFile = v;
        } else if (arg == "--undock-after") {
            ok = value(&v) && ParseNumber(v, &number);
            options->undockAfter = number;
        } else if (arg == "--ui-greeting") {
            ok = value(&v) && ParseHex(v, &options->uiGreeting);
        } else if (arg == "--screen-script") {
            ok = value(&v) && ParseHex(v, &options->screenScript);
            options->haveScreenScript = true;
        } else if (arg == "--fps") {
            ok = value(&v) && ParseNumber(v, &number) && number > 0 && number <= 100;
            options->fps = static_cast<int>(number);
        } else if (arg == "--flood") {
            ok = value(&v) && ParseNumber(v, &number) && number >= 9 && number <= (16L << 20);
            options->floodSize = number;
        } else if (arg == "--cut") {
            ok = value(&v) && ParseStreamCount(v, &options->cutUi, &options->cutScreen);
        } else if (arg == "--stop-reading") {
            ok = value(&v);
            if (ok && strcmp(v, "ui") == 0)
                options->stopReadingUi = true;
            else if (ok && strcmp(v, "screen") == 0)
                options->stopReadingScreen = true;
            else
                ok = false;
        } else {
            fprintf(stderr, "handheld-emu: unknown option %s (see --help)\n", arg.c_str());
            return 2;
        }
        if (!ok) {
            if (v)
                fprintf(stderr, "handheld-emu: bad value for %s: %s (see --help)\n", arg.c_str(), v);
            return 2;
        }
    }
    return 0;
}

// Returns 0 to run, 1 after --help, 2 for a bad command line.
int ParseArguments(int argc, char** argv, Options* options)
{
    char env[256];
    const DWORD n = GetEnvironmentVariableA("VT_HANDHELD", env, sizeof env);
    if (n > 0 && n < sizeof env && !ParseAddress(env, options)) {
        fprintf(stderr, "handheld-emu: VT_HANDHELD is not HOST:PORT: %s\n", env);
        return 2;
    }
    return ParseOptions(argc, argv, 1, false, options);
}

// The control file's text ("" when there is none or it cannot be read).
std::string ReadControlFile(const std::string& path)
{
    std::string text;
    HANDLE file = CreateFileA(path.c_str(), GENERIC_READ,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return text;
    char buffer[1024];
    DWORD n = 0;
    while (text.size() < 65536 && ReadFile(file, buffer, sizeof buffer, &n, nullptr) && n > 0)
        text.append(buffer, n);
    CloseHandle(file);
    return text;
}

// A new session: the command line's options, then the control file's. A control file
// that does not parse is reported, and the session runs on the command line's options.
std::shared_ptr<Session> BeginSession()
{
    auto session = std::make_shared<Session>();
    session->options = g_Options;
    std::string shown;
    if (!g_Options.controlFile.empty()) {
        std::istringstream words(ReadControlFile(g_Options.controlFile));
        std::vector<std::string> tokens;
        for (std::string word; words >> word;)
            tokens.push_back(word);
        std::vector<char*> argv;
        for (std::string& token : tokens) {
            argv.push_back(&token[0]);
            shown += " " + token;
        }
        Options options = g_Options;
        if (ParseOptions(static_cast<int>(argv.size()), argv.data(), 0, true, &options) != 0) {
            Report("CONTROL FILE REFUSED%s", shown.c_str());
            shown.clear();
        } else {
            session->options = options;
            if (std::find(tokens.begin(), tokens.end(), "--invoke-fail") != tokens.end()) {
                session->ownFailsLeft = options.invokeFails;
                session->failsLeft = &session->ownFailsLeft;
            }
        }
    }
    std::lock_guard<std::mutex> hold(g_SessionLock);
    session->number = ++g_Sessions;
    g_Session = session;
    Report("SESSION %d%s", session->number, shown.c_str());
    return session;
}

// The session that a new stream belongs to: the latest one, or (a stream invoked before
// any control connection) one of the command line's own.
std::shared_ptr<Session> CurrentSession()
{
    std::lock_guard<std::mutex> hold(g_SessionLock);
    if (!g_Session) {
        g_Session = std::make_shared<Session>();
        g_Session->options = g_Options;
    }
    return g_Session;
}

std::string Hex(const char* data, size_t size)
{
    std::string out;
    char two[4];
    const size_t shown = size > 64 ? 64 : size;
    for (size_t i = 0; i < shown; ++i) {
        snprintf(two, sizeof two, "%s%02x", i ? " " : "", static_cast<unsigned char>(data[i]));
        out += two;
    }
    if (shown < size)
        out += " ...";
    return out;
}

// One stream towards the bridge: what we send (with an optional cut) and what we got.
class DeviceStream {
public:
    DeviceStream(SOCKET s, const char* name, long cutAfter)
        : m_Socket(s), m_Name(name), m_CutAfter(cutAfter)
    {
    }

    // False once the stream can take nothing more (cut, or the peer is gone).
    bool Send(const char* data, size_t size)
    {
        std::lock_guard<std::mutex> hold(m_SendLock);
        if (m_Cut || m_Ended)
            return false;
        if (m_CutAfter >= 0 && m_Sent + static_cast<long>(size) >= m_CutAfter) {
            const size_t part = static_cast<size_t>(m_CutAfter - m_Sent);
            SendAll(m_Socket, data, part);
            m_Sent += static_cast<long>(part);
            shutdown(m_Socket, SD_SEND);
            m_Cut = true;
            Report("%s CUT %ld", m_Name, m_Sent);
            return false;
        }
        if (!SendAll(m_Socket, data, size)) {
            m_Ended = true;
            return false;
        }
        m_Sent += static_cast<long>(size);
        return true;
    }

    // Reads until the bridge ends the stream, or its session ends (sessionEnded): a
    // handheld's server library ends with RAPI's connection, whether or not the desktop's
    // library breaks its end of the stream. Each chunk goes to onChunk.
    template <typename OnChunk>
    void ReadToEnd(HANDLE sessionEnded, OnChunk onChunk)
    {
        char buffer[4096];
        long received = 0;
        unsigned char last = 0xFF;
        for (;;) {
            if (WaitForSingleObject(sessionEnded, 0) == WAIT_OBJECT_0) {
                Report("%s CLOSED WITH ITS SESSION", m_Name);
                shutdown(m_Socket, SD_BOTH);
                break;
            }
            if (vtsock::WaitReadable(m_Socket, kSessionLookMs) == 0)
                continue;
            const int n = recv(m_Socket, buffer, sizeof buffer, 0);
            if (n <= 0)
                break;
            received += n;
            last = static_cast<unsigned char>(buffer[n - 1]);
            Report("%s RECV %d %s", m_Name, n, Hex(buffer, static_cast<size_t>(n)).c_str());
            onChunk(buffer, static_cast<size_t>(n));
        }
        m_Ended = true;
        Report("%s END received=%ld closebyte=%s", m_Name, received,
               received > 0 && last == 0x00 ? "yes" : "no");
    }

    bool Ended() const { return m_Ended; }

private:
    SOCKET m_Socket;
    const char* m_Name;
    long m_CutAfter;
    long m_Sent = 0;
    bool m_Cut = false;
    std::atomic<bool> m_Ended{false};
    std::mutex m_SendLock;
};

// A stream that is not read sits until its session ends (CeRapiUninit or an undock),
// as a handheld's library would be ended with its connection; then it is closed.
void StopReading(const Session& session, const char* name)
{
    Report("%s NOT READING", name);
    WaitForSingleObject(session.ended, INFINITE);
    Report("%s NOT READING ended with session %d", name, session.number);
}

void ServeUi(SOCKET s, const Session& session)
{
    const Options& options = session.options;
    DeviceStream stream(s, "UI", options.cutUi);
    Report("UI OPEN");
    if (!options.uiGreeting.empty())
        stream.Send(options.uiGreeting.data(), options.uiGreeting.size());
    if (options.stopReadingUi)
        return StopReading(session, "UI");
    stream.ReadToEnd(session.ended, [&](const char* data, size_t size) {
        if (options.echo)
            stream.Send(data, size);
    });
}

// A picture of a handheld's screen: 240 x 320, one byte per pixel, with a title bar,
// a grid of icons and a bar that moves from frame to frame.
constexpr int kWidth = 240;
constexpr int kHeight = 320;
constexpr int kBandRows = 40;

unsigned char Pixel(int x, int y, unsigned frame)
{
    if (y < 20)
        return (x / 8 + frame) % 16 == 0 ? 15 : 1;  // title bar with a ticking mark
    if (y >= kHeight - 24)
        return static_cast<unsigned>(x) / 4 == (frame * 3) % (kWidth / 4) ? 12 : 7;
    const int cx = x % 60, cy = (y - 20) % 64;
    if (cx >= 14 && cx < 46 && cy >= 10 && cy < 42)
        return static_cast<unsigned char>(2 + (x / 60 + (y - 20) / 64) % 8);  // an icon
    return 0;
}

void PutLength(std::string* message, unsigned long length)
{
    for (int shift = 24; shift >= 0; shift -= 8)
        message->push_back(static_cast<char>((length >> shift) & 0xFF));
}

// A length-carrying message: command, big-endian L, then L + 4 body bytes (a 4-byte
// tag followed by L bytes of payload).
std::string Framed(char command, unsigned long tag, const std::string& payload)
{
    std::string message(1, command);
    PutLength(&message, static_cast<unsigned long>(payload.size()));
    PutLength(&message, tag);
    message += payload;
    return message;
}

std::vector<std::string> FrameMessages(unsigned frame)
{
    std::vector<std::string> messages;
    messages.push_back(std::string(1, 'A'));  // one-byte: a frame begins
    std::string info;
    PutLength(&info, kWidth);
    PutLength(&info, kHeight);
    messages.push_back(Framed('3', frame, info));
    for (int top = 0; top < kHeight; top += kBandRows) {
        std::string band;
        band.reserve(kWidth * kBandRows);
        for (int y = top; y < top + kBandRows; ++y)
            for (int x = 0; x < kWidth; ++x)
                band.push_back(static_cast<char>(Pixel(x, y, frame)));
        messages.push_back(Framed('2', static_cast<unsigned long>(top), band));
    }
    messages.push_back(Framed('y', frame, std::string(16, static_cast<char>(frame & 0xFF))));
    messages.push_back(std::string(1, 'Y'));  // one-byte, case matters: a frame ends
    return messages;
}

// Message n of --numbered: a '2' message whose tag is n and whose payload a viewer
// can check byte by byte (vtprobe --check-numbered).
std::string NumberedMessage(unsigned long n, long size)
{
    std::string payload(static_cast<size_t>(size - 9), '\0');
    for (size_t i = 0; i < payload.size(); ++i)
        payload[i] = static_cast<char>((i * 7 + n * 13) & 0xFF);
    return Framed('2', n, payload);
}

void ServeScreen(SOCKET s, const Session& session)
{
    const Options& options = session.options;
    DeviceStream stream(s, "SCREEN", options.cutScreen);
    Report("SCREEN OPEN");
    std::thread sender([&] {
        if (options.haveScreenScript) {
            stream.Send(options.screenScript.data(), options.screenScript.size());
            return;
        }
        if (options.numberedSize > 0) {
            const DWORD start = GetTickCount();
            for (unsigned long n = 0; !stream.Ended(); ++n) {
                if (options.numberedRate > 0) {
                    // Message n is due n / rate seconds after the first.
                    const unsigned long long due = n * 1000ULL / static_cast<unsigned long>(options.numberedRate);
                    const DWORD spent = TickElapsed(start, GetTickCount());
                    if (due > spent)
                        Sleep(static_cast<DWORD>(due - spent));
                }
                const std::string message = NumberedMessage(n, options.numberedSize);
                if (!stream.Send(message.data(), message.size()))
                    return;
            }
            return;
        }
        if (options.floodSize > 0) {
            // As fast as the bridge takes them: one message, sent again and again.
            const std::string message =
                Framed('2', 0, std::string(static_cast<size_t>(options.floodSize) - 9, '\x05'));
            while (stream.Send(message.data(), message.size())) {
            }
            return;
        }
        const DWORD pause = 1000u / static_cast<DWORD>(options.fps);
        for (unsigned frame = 0; !stream.Ended(); ++frame) {
            for (const std::string& message : FrameMessages(frame))
                if (!stream.Send(message.data(), message.size()))
                    return;
            Sleep(pause);
        }
    });
    if (options.stopReadingScreen) {
        StopReading(session, "SCREEN");
        // The bridge has let go of the stream by now, so the sender's sends fail.
        shutdown(s, SD_BOTH);
        sender.join();
        return;
    }
    stream.ReadToEnd(session.ended, [](const char*, size_t) {});
    sender.join();
}

void ServeControl(SOCKET s, const std::string& hello)
{
    const std::shared_ptr<Session> session = BeginSession();
    const Options& options = session->options;
    Report("CONTROL %s", hello.c_str());
    if (!options.neverReady) {
        Sleep(options.readyDelay);
        char ready[32];
        snprintf(ready, sizeof ready, "READY %lx\n", options.readyHr);
        SendAll(s, ready, strlen(ready));
        Report("CONTROL READY %lx", options.readyHr);
    }
    const DWORD start = GetTickCount();
    for (;;) {
        if (options.undockAfter >= 0 && !options.neverReady) {
            const DWORD elapsed = TickElapsed(start, GetTickCount());
            if (elapsed >= static_cast<DWORD>(options.undockAfter)) {
                Report("CONTROL UNDOCK");
                break;  // the caller closes the connection
            }
            const DWORD left = static_cast<DWORD>(options.undockAfter) - elapsed;
            if (vtsock::WaitReadable(s, left) == 0)
                continue;
        }
        char c;
        if (recv(s, &c, 1, 0) <= 0) {
            Report("CONTROL END");
            break;
        }
    }
    SetEvent(session->ended);
}

void ServeInvoke(SOCKET s, const std::string& request)
{
    char dll[128] = "", function[128] = "";
    unsigned long inputSize = 0;
    if (sscanf(request.c_str(), "INVOKE %127s %127s %lu", dll, function, &inputSize) != 3 ||
        inputSize > 65536) {
        Report("BAD REQUEST %s", request.c_str());
        return;
    }
    std::string input(inputSize, '\0');
    if (!vtsock::RecvExact(s, &input[0], inputSize))
        return;
    Report("INVOKE %s %s %lu", dll, function, inputSize);

    const std::shared_ptr<Session> session = CurrentSession();
    const Options& options = session->options;
    unsigned long failHr = 0, failError = 0;
    const bool known = strcmp(dll, "VtCtrlSv") == 0 &&
                       (strcmp(function, "VtInvoke") == 0 || strcmp(function, "VtScreen") == 0);
    const bool counts = options.failFunction.empty() || options.failFunction == function;
    if (counts && session->failsLeft->fetch_sub(1) > 0) {
        failHr = options.failHr;
        failError = options.failError;
    } else if (!known) {
        failHr = strcmp(dll, "VtCtrlSv") ? 0x8007007EUL : 0x8007007FUL;
        failError = strcmp(dll, "VtCtrlSv") ? 126 : 127;
    }
    if (failHr) {
        char line[64];
        snprintf(line, sizeof line, "FAIL %lx %lu\n", failHr, failError);
        SendAll(s, line, strlen(line));
        Report("INVOKE FAIL %lx %lu", failHr, failError);
        return;
    }
    SendAll(s, "OK\n", 3);
    if (strcmp(function, "VtInvoke") == 0)
        ServeUi(s, *session);
    else
        ServeScreen(s, *session);
}

void ServeConnection(SOCKET s)
{
    vtsock::SetNoDelay(s);
    std::string first;
    if (!vtsock::RecvLine(s, &first, kMaxLine))
        Report("BAD REQUEST (no line)");
    else if (first.compare(0, 6, "HELLO ") == 0)
        ServeControl(s, first);
    else if (first.compare(0, 7, "INVOKE ") == 0)
        ServeInvoke(s, first);
    else
        Report("BAD REQUEST %s", first.c_str());
    closesocket(s);
}

bool UnderWine()
{
    HMODULE ntdll = GetModuleHandleA("ntdll.dll");
    return ntdll && GetProcAddress(ntdll, "wine_get_version");
}

}  // namespace

int main(int argc, char** argv)
{
    const int parsed = ParseArguments(argc, argv, &g_Options);
    if (parsed == 1)
        return 0;
    if (parsed == 2)
        return 2;
    g_InvokeFailsLeft = g_Options.invokeFails;

    WSADATA data;
    if (WSAStartup(MAKEWORD(2, 2), &data) != 0) {
        fprintf(stderr, "handheld-emu: no sockets\n");
        return 1;
    }
    addrinfo hints = {};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (getaddrinfo(g_Options.host.c_str(), nullptr, &hints, &found) != 0 || !found) {
        fprintf(stderr, "handheld-emu: unknown host %s\n", g_Options.host.c_str());
        return 2;
    }
    sockaddr_in address = *reinterpret_cast<sockaddr_in*>(found->ai_addr);
    freeaddrinfo(found);
    address.sin_port = htons(static_cast<u_short>(g_Options.port));

    SOCKET listener = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    // Linux (under Wine) keeps a port in TIME_WAIT from a new listener; Windows does not.
    if (UnderWine()) {
        BOOL reuse = TRUE;
        setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<const char*>(&reuse),
                   sizeof reuse);
    }
    if (listener == INVALID_SOCKET ||
        bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        listen(listener, SOMAXCONN) != 0) {
        fprintf(stderr, "handheld-emu: cannot listen on %s:%d (error %d)\n",
                g_Options.host.c_str(), g_Options.port, WSAGetLastError());
        return 1;
    }
    int size = sizeof address;
    getsockname(listener, reinterpret_cast<sockaddr*>(&address), &size);
    char shown[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &address.sin_addr, shown, sizeof shown);
    Report("LISTENING %s:%u", shown, ntohs(address.sin_port));

    for (;;) {
        SOCKET peer = accept(listener, nullptr, nullptr);
        if (peer == INVALID_SOCKET) {
            Sleep(50);  // out of handles for a moment; try again
            continue;
        }
        std::thread(ServeConnection, peer).detach();
    }
}
