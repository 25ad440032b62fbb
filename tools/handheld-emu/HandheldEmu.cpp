// The emulated handheld: the far end of the device link that the stand-in RAPI.DLL
// speaks. It serves the control connection and the two entries of "VtCtrlSv", and
// reports on stdout, one line per event, what the bridge did. Tests choose its
// misbehaviour on the command line.

#include "CommandLine.h"
#include "SocketIo.h"

#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using vtcli::ParseHex;
using vtsock::SendAll;

// The longest request line we take.
constexpr size_t kMaxLine = 512;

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
    "  --stop-reading ui|screen  never read that stream\n"
    "  --help                 this text\n"
    "Reports on stdout: LISTENING HOST:PORT, CONTROL ..., INVOKE ..., UI/SCREEN OPEN,\n"
    "RECV n hex, CUT n, END received=N closebyte=yes|no.\n";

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
};

Options g_Options;
std::atomic<int> g_InvokeFailsLeft{0};
std::mutex g_OutLock;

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

// Returns 0 to run, 1 after --help, 2 for a bad command line.
int ParseArguments(int argc, char** argv, Options* options)
{
    char env[256];
    const DWORD n = GetEnvironmentVariableA("VT_HANDHELD", env, sizeof env);
    if (n > 0 && n < sizeof env && !ParseAddress(env, options)) {
        fprintf(stderr, "handheld-emu: VT_HANDHELD is not HOST:PORT: %s\n", env);
        return 2;
    }
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        auto value = [&](const char** out) {
            return vtcli::OptionValue("handheld-emu", argc, argv, &i, out);
        };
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
            unsigned long count = 0, hr = 0, error = 0;
            char extra = 0;
            ok = value(&v) && sscanf(v, "%lu:%lx:%lu%c", &count, &hr, &error, &extra) == 3;
            options->invokeFails = static_cast<int>(count);
            options->failHr = hr;
            options->failError = error;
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

    // Reads until the bridge ends the stream; each chunk goes to onChunk.
    template <typename OnChunk>
    void ReadToEnd(OnChunk onChunk)
    {
        char buffer[4096];
        long received = 0;
        unsigned char last = 0xFF;
        for (;;) {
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

void ServeUi(SOCKET s)
{
    DeviceStream stream(s, "UI", g_Options.cutUi);
    Report("UI OPEN");
    if (!g_Options.uiGreeting.empty())
        stream.Send(g_Options.uiGreeting.data(), g_Options.uiGreeting.size());
    if (g_Options.stopReadingUi) {
        Report("UI NOT READING");
        for (;;)
            Sleep(INFINITE);  // the process ends us
    }
    stream.ReadToEnd([&](const char* data, size_t size) {
        if (g_Options.echo)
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

void ServeScreen(SOCKET s)
{
    DeviceStream stream(s, "SCREEN", g_Options.cutScreen);
    Report("SCREEN OPEN");
    std::thread sender([&] {
        if (g_Options.haveScreenScript) {
            stream.Send(g_Options.screenScript.data(), g_Options.screenScript.size());
            return;
        }
        if (g_Options.floodSize > 0) {
            // As fast as the bridge takes them: one message, sent again and again.
            const std::string message =
                Framed('2', 0, std::string(static_cast<size_t>(g_Options.floodSize) - 9, '\x05'));
            while (stream.Send(message.data(), message.size())) {
            }
            return;
        }
        const DWORD pause = 1000u / static_cast<DWORD>(g_Options.fps);
        for (unsigned frame = 0; !stream.Ended(); ++frame) {
            for (const std::string& message : FrameMessages(frame))
                if (!stream.Send(message.data(), message.size()))
                    return;
            Sleep(pause);
        }
    });
    if (g_Options.stopReadingScreen) {
        Report("SCREEN NOT READING");
        for (;;)
            Sleep(INFINITE);
    }
    stream.ReadToEnd([](const char*, size_t) {});
    sender.join();
}

void ServeControl(SOCKET s, const std::string& hello)
{
    Report("CONTROL %s", hello.c_str());
    if (!g_Options.neverReady) {
        Sleep(g_Options.readyDelay);
        char ready[32];
        snprintf(ready, sizeof ready, "READY %lx\n", g_Options.readyHr);
        SendAll(s, ready, strlen(ready));
        Report("CONTROL READY %lx", g_Options.readyHr);
    }
    const DWORD start = GetTickCount();
    for (;;) {
        if (g_Options.undockAfter >= 0 && !g_Options.neverReady) {
            const DWORD elapsed = GetTickCount() - start;
            if (elapsed >= static_cast<DWORD>(g_Options.undockAfter)) {
                Report("CONTROL UNDOCK");
                return;  // the caller closes the connection
            }
            const DWORD left = static_cast<DWORD>(g_Options.undockAfter) - elapsed;
            if (vtsock::WaitReadable(s, left) == 0)
                continue;
        }
        char c;
        if (recv(s, &c, 1, 0) <= 0)
            break;
    }
    Report("CONTROL END");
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

    unsigned long failHr = 0, failError = 0;
    const bool known = strcmp(dll, "VtCtrlSv") == 0 &&
                       (strcmp(function, "VtInvoke") == 0 || strcmp(function, "VtScreen") == 0);
    if (g_InvokeFailsLeft.fetch_sub(1) > 0) {
        failHr = g_Options.failHr;
        failError = g_Options.failError;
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
        ServeUi(s);
    else
        ServeScreen(s);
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
