// The socket loops that our tools and tests share: connect with a time-out, send every
// byte, wait until a socket is readable or writable, receive an exact count or a line.
// Winsock only, no exceptions: failures come back as false or as a Winsock error code,
// with WSAGetLastError() telling the cause (WSAETIMEDOUT when a time-out ran out, 0 when
// the peer ended the connection in an orderly way).
//
// The loops work on blocking and on non-blocking sockets alike. With no time-out
// (INFINITE) a blocking socket goes straight into send/recv, so that a thread parked
// there is woken, as before, by another thread closing the socket; only a non-blocking
// socket that has nothing to give, or a call with a time-out, waits in select first.
#pragma once

#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include "net/Ticks.h"

#include <string>

namespace vtsock {

// Milliseconds left of timeoutMs since start: INFINITE stays INFINITE, 0 once it is over.
inline DWORD Remaining(DWORD start, DWORD timeoutMs)
{
    if (timeoutMs == INFINITE)
        return INFINITE;
    const DWORD spent = TickElapsed(start, GetTickCount());
    return spent >= timeoutMs ? 0 : timeoutMs - spent;
}

// Waits until s is readable (data, end of stream or an error to collect), or writable
// (room to send, or a connect that has finished). 1 ready, 0 time-out, -1 error.
inline int WaitReady(SOCKET s, bool readable, DWORD timeoutMs)
{
    fd_set set;
    FD_ZERO(&set);
    FD_SET(s, &set);
    // A connect that fails shows up in the error set, not as writable.
    fd_set errors = set;
    timeval limit{static_cast<long>(timeoutMs / 1000), static_cast<long>((timeoutMs % 1000) * 1000)};
    const int r = select(0, readable ? &set : nullptr, readable ? nullptr : &set,
                         readable ? nullptr : &errors, timeoutMs == INFINITE ? nullptr : &limit);
    return r < 0 ? -1 : (r > 0 ? 1 : 0);
}

inline int WaitReadable(SOCKET s, DWORD timeoutMs) { return WaitReady(s, true, timeoutMs); }
inline int WaitWritable(SOCKET s, DWORD timeoutMs) { return WaitReady(s, false, timeoutMs); }

inline void SetNoDelay(SOCKET s)
{
    BOOL on = TRUE;
    setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&on), sizeof on);
}

// Makes a non-blocking socket and starts connecting it. 0 when it is connected already,
// WSAEWOULDBLOCK while the connect is under way (finish it with FinishConnect), else the
// error, with *out closed again.
inline int StartConnect(const sockaddr_in& address, SOCKET* out)
{
    *out = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (*out == INVALID_SOCKET)
        return WSAGetLastError();
    u_long nonBlocking = 1;
    ioctlsocket(*out, FIONBIO, &nonBlocking);
    if (connect(*out, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0)
        return 0;
    const int error = WSAGetLastError();
    if (error == WSAEWOULDBLOCK || error == WSAEINPROGRESS)
        return WSAEWOULDBLOCK;
    closesocket(*out);
    *out = INVALID_SOCKET;
    return error;
}

// Waits up to timeoutMs for a connect that StartConnect left under way: 0 connected,
// WSAEWOULDBLOCK still under way (wait again or close it), else why it failed (which
// may be WSAETIMEDOUT from the network stack itself).
inline int FinishConnect(SOCKET s, DWORD timeoutMs)
{
    fd_set writable, failed;
    FD_ZERO(&writable);
    FD_SET(s, &writable);
    failed = writable;
    timeval limit{static_cast<long>(timeoutMs / 1000), static_cast<long>((timeoutMs % 1000) * 1000)};
    const int r = select(0, nullptr, &writable, &failed, timeoutMs == INFINITE ? nullptr : &limit);
    if (r == 0)
        return WSAEWOULDBLOCK;
    if (r < 0)
        return WSAGetLastError();
    int error = 0;
    int size = sizeof error;
    getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&error), &size);
    // Wine may have cleared the error of a refused connect by the time we ask.
    return FD_ISSET(s, &failed) && error == 0 ? WSAECONNREFUSED : error;
}

// Connects to address within timeoutMs: 0 with *out a connected non-blocking socket
// (TCP_NODELAY set, as a viewer and the device link want), else the error
// (WSAECONNREFUSED when nobody listens, WSAETIMEDOUT) and *out INVALID_SOCKET.
inline int Connect(const sockaddr_in& address, DWORD timeoutMs, SOCKET* out)
{
    int error = StartConnect(address, out);
    if (error == WSAEWOULDBLOCK)
        error = FinishConnect(*out, timeoutMs);
    if (error == WSAEWOULDBLOCK)
        error = WSAETIMEDOUT;
    if (error != 0) {
        if (*out != INVALID_SOCKET)
            closesocket(*out);
        *out = INVALID_SOCKET;
        return error;
    }
    SetNoDelay(*out);
    return 0;
}

// 127.0.0.1-style IPv4 text and a port.
inline sockaddr_in Address(const char* host, u_short port)
{
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = inet_addr(host);
    return address;
}

// Sends every byte, waiting for room while a non-blocking socket's buffer is full, up to
// timeoutMs in all. False on an error, or on the time-out with WSAETIMEDOUT.
inline bool SendAll(SOCKET s, const void* data, size_t size, DWORD timeoutMs = INFINITE)
{
    const char* from = static_cast<const char*>(data);
    const DWORD start = GetTickCount();
    while (size > 0) {
        // At most 1 MiB a call: send takes an int, and a huge call gains nothing.
        const int part = static_cast<int>(size < (1u << 20) ? size : (1u << 20));
        const int n = send(s, from, part, 0);
        if (n > 0) {
            from += n;
            size -= static_cast<size_t>(n);
            continue;
        }
        if (n == 0 || WSAGetLastError() != WSAEWOULDBLOCK)
            return false;
        const DWORD left = Remaining(start, timeoutMs);
        if (left == 0 || WaitWritable(s, left) == 0) {
            WSASetLastError(WSAETIMEDOUT);
            return false;
        }
    }
    return true;
}

inline bool SendAll(SOCKET s, const std::string& bytes, DWORD timeoutMs = INFINITE)
{
    return SendAll(s, bytes.data(), bytes.size(), timeoutMs);
}

// One recv of at most room bytes, waiting up to timeoutMs for something to read.
// >0 bytes read, 0 the peer ended the stream, -1 time-out (WSAETIMEDOUT), -2 error.
inline int RecvSome(SOCKET s, void* into, size_t room, DWORD timeoutMs = INFINITE)
{
    const DWORD start = GetTickCount();
    const int ask = static_cast<int>(room < (1u << 20) ? room : (1u << 20));
    for (bool waited = false;; waited = true) {
        if (timeoutMs != INFINITE && !waited) {
            // A blocking socket must not sit in recv past the time-out.
            const int ready = WaitReadable(s, timeoutMs);
            if (ready < 0)
                return -2;
            if (ready == 0) {
                WSASetLastError(WSAETIMEDOUT);
                return -1;
            }
        }
        const int n = recv(s, static_cast<char*>(into), ask, 0);
        if (n >= 0) {
            if (n == 0)
                WSASetLastError(0);
            return n;
        }
        if (WSAGetLastError() != WSAEWOULDBLOCK)
            return -2;
        const DWORD left = Remaining(start, timeoutMs);
        const int ready = left == 0 ? 0 : WaitReadable(s, left);
        if (ready < 0)
            return -2;
        if (ready == 0) {
            WSASetLastError(WSAETIMEDOUT);
            return -1;
        }
    }
}

// Receives exactly size bytes, never more, within timeoutMs in all. False on the end of
// the stream, an error or the time-out; *done (if given) tells how many came all the same.
inline bool RecvExact(SOCKET s, void* into, size_t size, DWORD timeoutMs = INFINITE,
                      size_t* done = nullptr)
{
    char* to = static_cast<char*>(into);
    size_t got = 0;
    const DWORD start = GetTickCount();
    bool ok = true;
    while (ok && got < size) {
        const DWORD left = Remaining(start, timeoutMs);
        const int n = left == 0 ? -1 : RecvSome(s, to + got, size - got, left);
        if (left == 0)
            WSASetLastError(WSAETIMEDOUT);
        if (n > 0)
            got += static_cast<size_t>(n);
        else
            ok = false;
    }
    if (done)
        *done = got;
    return ok;
}

// A line up to "\n" (not kept), read a byte at a time so that nothing after it is taken
// from the socket. False on the end, an error, the time-out, or a line longer than
// maxLength characters.
inline bool RecvLine(SOCKET s, std::string* line, size_t maxLength, DWORD timeoutMs = INFINITE)
{
    line->clear();
    const DWORD start = GetTickCount();
    for (;;) {
        char c = 0;
        if (!RecvExact(s, &c, 1, Remaining(start, timeoutMs)))
            return false;
        if (c == '\n')
            return true;
        if (line->size() >= maxLength)
            return false;
        *line += c;
    }
}

}  // namespace vtsock
