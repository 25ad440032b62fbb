// A growable byte buffer, reused for the life of its owner: emptied without being freed,
// grown by what is asked for plus a fixed step.
#pragma once

// Extra bytes added at each growth when the buffer was built with a step of 0.
constexpr int MB_DEFAULT_GROW_STEP = 1024;

class CMsgBuffer {
public:
    explicit CMsgBuffer(int growStep = 0);
    virtual ~CMsgBuffer();
    CMsgBuffer(const CMsgBuffer&) = delete;
    CMsgBuffer& operator=(const CMsgBuffer&) = delete;

    // Makes sure at least n bytes are free after the data. After true, a user may
    // write up to n bytes at m_Data + m_Length itself and then add what it wrote to
    // m_Length. On false nothing has changed.
    bool MakeRoom(int n);
    bool Append(const void* bytes, int n);
    // Stores the low 8 bits of b.
    bool AppendByte(int b);
    // Forgets the data; the block stays for the next fill.
    void Clear() { m_Length = 0; }

    unsigned char* m_Data;
    int m_Capacity;
    int m_Length;
    int m_GrowStep;
};
