// minrelay: the least relay a viewer's screen can go through, as a yardstick for the
// bridge. It takes one viewer's two connections as the bridge does (UI first, then
// Screen, a settings byte on each), opens the handheld's two streams through RAPI.DLL
// (the one beside this program), and then only reads command, length and body from the
// screen stream and sends each message once, with nothing else going on: no tracing, no
// flushing rules, no UI relay. It serves one visit and ends when the viewer leaves.
//
// With --generate SIZE there is no handheld at all: it sends '2' messages of SIZE bytes
// of its own, back to back. That is a viewer's "direct" connection to a sender under the
// same Wine, with nothing between.
//
// Exit code: 0 the visit ran and the viewer left, 1 a step failed (said on stderr),
// 2 a usage error.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include "device/Rapi.h"
#include "relay/BigEndian.h"
#include "relay/Protocol.h"

#include "SocketIo.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

namespace {

struct Options {
    unsigned short port = 5493;
    long generate = 0;
    int sendBuffer = VT_SCREEN_SEND_BUFFER;
};

const char kUsage[] =
    "usage: minrelay [--port N] [--generate SIZE] [--send-buffer BYTES]\n"
    "  --port N            viewer port to listen on, 127.0.0.1 (default 5493)\n"
    "  --generate SIZE     send '2' messages of SIZE bytes (at least 9) of our own\n"
    "                      instead of relaying the handheld's\n"
    "  --send-buffer BYTES the Screen connection's send buffer (default: the bridge's,\n"
    "                      262144; 0 keeps the system's)\n"
    "Prints LISTENING, VISIT and END lines; one visit, then it ends.\n";

bool Number(const char* text, long low, long high, long* out)
{
    char* end = nullptr;
    const long v = strtol(text, &end, 0);
    if (!*text || *end || v < low || v > high)
        return false;
    *out = v;
    return true;
}

int Fail(const char* what, long code)
{
    fprintf(stderr, "minrelay: %s (%ld / 0x%lx)\n", what, code, static_cast<unsigned long>(code));
    return 1;
}

// Accepts one connection and takes its settings byte.
bool AcceptViewer(SOCKET listener, SOCKET* out)
{
    *out = accept(listener, nullptr, nullptr);
    if (*out == INVALID_SOCKET)
        return false;
    vtsock::SetNoDelay(*out);
    char settings = 0;
    return vtsock::RecvExact(*out, &settings, 1, 20000);
}

void PutLength(std::string* message, unsigned long length)
{
    for (int shift = 24; shift >= 0; shift -= 8)
        message->push_back(static_cast<char>((length >> shift) & 0xFF));
}

// Reads exactly count bytes from a RAPI stream.
bool ReadStream(IRAPIStream* stream, char* into, ULONG count)
{
    ULONG got = 0;
    return SUCCEEDED(stream->Read(into, count, &got)) && got == count;
}

// The relay itself: one message at a time, read whole, sent once. Returns when either
// side ends.
void RelayScreen(IRAPIStream* stream, SOCKET viewer, long long* messages, long long* bytes)
{
    std::vector<char> message(1 + VT_SCR_LENGTH_BYTES);
    for (;;) {
        if (!ReadStream(stream, message.data(), 1))
            return;
        size_t size = 1;
        const unsigned char command = static_cast<unsigned char>(message[0]);
        if (IsScreenLengthCommand(command)) {
            if (!ReadStream(stream, message.data() + 1, VT_SCR_LENGTH_BYTES))
                return;
            const unsigned char* p = reinterpret_cast<const unsigned char*>(message.data() + 1);
            const unsigned long length = ReadBigEndian32(p);
            const size_t body = static_cast<size_t>(length) + VT_SCR_BODY_EXTRA;
            size = 1 + VT_SCR_LENGTH_BYTES + body;
            if (message.size() < size)
                message.resize(size);
            if (!ReadStream(stream, message.data() + 1 + VT_SCR_LENGTH_BYTES,
                            static_cast<ULONG>(body)))
                return;
        }
        if (!vtsock::SendAll(viewer, message.data(), size))
            return;
        ++*messages;
        *bytes += static_cast<long long>(size);
    }
}

int Run(const Options& o)
{
    SOCKET listener = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in address = vtsock::Address("127.0.0.1", o.port);
    BOOL reuse = TRUE;  // Linux under Wine keeps the port of the last run in TIME_WAIT
    setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<const char*>(&reuse),
               sizeof reuse);
    if (listener == INVALID_SOCKET ||
        bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        listen(listener, VT_LISTEN_BACKLOG) != 0)
        return Fail("cannot listen", WSAGetLastError());
    printf("LISTENING 127.0.0.1:%u\n", o.port);
    fflush(stdout);

    SOCKET ui = INVALID_SOCKET, screen = INVALID_SOCKET;
    if (!AcceptViewer(listener, &ui) || !AcceptViewer(listener, &screen))
        return Fail("the viewer's connections did not come", WSAGetLastError());
    closesocket(listener);
    if (o.sendBuffer > 0)
        setsockopt(screen, SOL_SOCKET, SO_SNDBUF, reinterpret_cast<const char*>(&o.sendBuffer),
                   sizeof o.sendBuffer);
    printf("VISIT\n");
    fflush(stdout);

    long long messages = 0, bytes = 0;
    if (o.generate > 0) {
        std::string message(1, static_cast<char>(VT_SCR_CMD_2));
        PutLength(&message, static_cast<unsigned long>(o.generate - 9));
        PutLength(&message, 0);
        message.append(static_cast<size_t>(o.generate) - 9, '\x05');
        while (vtsock::SendAll(screen, message)) {
            ++messages;
            bytes += static_cast<long long>(message.size());
        }
    } else {
        HMODULE rapi = LoadLibraryA("RAPI.DLL");
        if (!rapi)
            return Fail("no RAPI.DLL", static_cast<long>(GetLastError()));
        auto initEx = reinterpret_cast<PFN_CeRapiInitEx>(
            reinterpret_cast<void*>(GetProcAddress(rapi, "CeRapiInitEx")));
        auto uninit = reinterpret_cast<PFN_CeRapiUninit>(
            reinterpret_cast<void*>(GetProcAddress(rapi, "CeRapiUninit")));
        auto invoke = reinterpret_cast<PFN_CeRapiInvoke>(
            reinterpret_cast<void*>(GetProcAddress(rapi, "CeRapiInvoke")));
        if (!initEx || !uninit || !invoke)
            return Fail("RAPI.DLL lacks an entry", 0);
        RAPIINIT init = {sizeof init, nullptr, E_FAIL};
        HRESULT hr = initEx(&init);
        if (FAILED(hr))
            return Fail("CeRapiInitEx failed", hr);
        if (WaitForSingleObject(init.heRapiInit, 30000) != WAIT_OBJECT_0 || FAILED(init.hrRapiInit))
            return Fail("the handheld did not come up", init.hrRapiInit);
        IRAPIStream* uiStream = nullptr;
        IRAPIStream* screenStream = nullptr;
        DWORD outSize = 0;
        BYTE* out = nullptr;
        hr = invoke(L"VtCtrlSv", L"VtInvoke", 0, nullptr, &outSize, &out, &uiStream, 0);
        if (FAILED(hr))
            return Fail("opening the UI stream failed", hr);
        hr = invoke(L"VtCtrlSv", L"VtScreen", 0, nullptr, &outSize, &out, &screenStream, 0);
        if (FAILED(hr))
            return Fail("opening the Screen stream failed", hr);
        RelayScreen(screenStream, screen, &messages, &bytes);
        uninit();
    }
    printf("END messages=%lld bytes=%lld\n", messages, bytes);
    fflush(stdout);
    closesocket(ui);
    closesocket(screen);
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    Options o;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        long n = 0;
        const bool hasValue = i + 1 < argc;
        if (arg == "--help" || arg == "-h") {
            fputs(kUsage, stdout);
            return 0;
        } else if (arg == "--port" && hasValue && Number(argv[i + 1], 1, 65535, &n)) {
            o.port = static_cast<unsigned short>(n);
        } else if (arg == "--generate" && hasValue && Number(argv[i + 1], 9, 16L << 20, &n)) {
            o.generate = n;
        } else if (arg == "--send-buffer" && hasValue && Number(argv[i + 1], 0, 1L << 26, &n)) {
            o.sendBuffer = static_cast<int>(n);
        } else {
            fprintf(stderr, "minrelay: bad option or value: %s (see --help)\n", arg.c_str());
            return 2;
        }
        ++i;
    }
    WSADATA data;
    if (WSAStartup(MAKEWORD(2, 2), &data) != 0)
        return Fail("no sockets", 0);
    return Run(o);
}
