#include "relay/MsgBuffer.h"

#include "diag/Log.h"

#include <limits.h>
#include <stdlib.h>
#include <string.h>

CMsgBuffer::CMsgBuffer(int growStep)
    : m_Data(nullptr), m_Capacity(0), m_Length(0), m_GrowStep(growStep)
{
}

CMsgBuffer::~CMsgBuffer()
{
    free(m_Data);
}

bool CMsgBuffer::MakeRoom(int n)
{
    if (m_Capacity - m_Length >= n)
        return true;

    // From the length, not the old capacity: after a growth exactly step + n bytes
    // are free. Summed wide, because a length announced by a peer can be anything up
    // to the largest int, and a sum that wrapped would give a block too short for it.
    const long long step = m_GrowStep != 0 ? m_GrowStep : MB_DEFAULT_GROW_STEP;
    const long long wanted = static_cast<long long>(m_Length) + step + n;
    void* block = nullptr;
    if (wanted <= INT_MAX && wanted > m_Capacity)
        block = realloc(m_Data, static_cast<size_t>(wanted));
    if (!block) {
        LogAlways("MB::MakeRoom:Error resizing buffer BufLen=%d DataLen=%d DataLen=%d\n",
                  m_Capacity, m_Length, n);
        return false;
    }
    m_Data = static_cast<unsigned char*>(block);
    m_Capacity = static_cast<int>(wanted);
    return true;
}

bool CMsgBuffer::Append(const void* bytes, int n)
{
    if (n < 0 || !MakeRoom(n))
        return false;
    if (n > 0)
        memcpy(m_Data + m_Length, bytes, static_cast<size_t>(n));
    m_Length += n;
    return true;
}

bool CMsgBuffer::AppendByte(int b)
{
    const unsigned char byte = static_cast<unsigned char>(b & 0xFF);
    return Append(&byte, 1);
}
