// A 32-bit number as the viewer protocol writes it, most significant byte first: a screen
// message's length field, and the number the tools put into their numbered messages.
// Read byte by byte, so the field needs no alignment and the host's order never matters.
#pragma once

#include <stdint.h>

inline uint32_t ReadBigEndian32(const unsigned char* p)
{
    return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
           (static_cast<uint32_t>(p[2]) << 8) | static_cast<uint32_t>(p[3]);
}
