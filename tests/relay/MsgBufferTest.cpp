// The message buffer's growth rule and its failure path.
#include "relay/MsgBuffer.h"

#include "TestLog.h"

#include <gtest/gtest.h>

#include <limits.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

namespace {

TEST(MsgBuffer, GrowsByWhatIsNeededPlusTheStep)
{
    CMsgBuffer buffer(0);
    ASSERT_TRUE(buffer.MakeRoom(0));
    EXPECT_EQ(buffer.m_Data, nullptr);  // nothing allocated for nothing
    EXPECT_EQ(buffer.m_Capacity, 0);

    // One-byte appends, as the device UI reader does them: one growth per 1,025 bytes.
    for (int i = 0; i < 1025; ++i) {
        ASSERT_TRUE(buffer.AppendByte(0x100 + i));  // only the low 8 bits are stored
        ASSERT_EQ(buffer.m_Capacity, 1025) << "after " << i + 1 << " bytes";
    }
    ASSERT_TRUE(buffer.AppendByte(7));
    EXPECT_EQ(buffer.m_Capacity, 2050);
    EXPECT_EQ(buffer.m_Length, 1026);
    for (int i = 0; i < 1025; ++i)
        ASSERT_EQ(buffer.m_Data[i], static_cast<unsigned char>(i));
    EXPECT_EQ(buffer.m_Data[1025], 7);

    // Emptied, not freed: a fill up to the capacity allocates nothing.
    unsigned char* const block = buffer.m_Data;
    buffer.Clear();
    EXPECT_EQ(buffer.m_Length, 0);
    ASSERT_TRUE(buffer.MakeRoom(2050));
    EXPECT_EQ(buffer.m_Data, block);
    EXPECT_EQ(buffer.m_Capacity, 2050);
}

TEST(MsgBuffer, NewCapacityIsCountedFromTheLength)
{
    struct Case {
        int capacity, length, growStep, n, expected;
    };
    const Case cases[] = {
        {12, 10, 100, 5, 115},  // from the length: 10 + 100 + 5, not 12 + ...
        {0, 0, 0, 1, 1025},     // the default step
        {12, 10, 100, 2, 12},   // room enough: unchanged
        {40, 0, 7, 41, 48},
    };
    for (const Case& c : cases) {
        CMsgBuffer buffer(c.growStep);
        if (c.capacity) {
            buffer.m_Data = static_cast<unsigned char*>(malloc(c.capacity));
            memset(buffer.m_Data, 0x5A, c.capacity);
            buffer.m_Capacity = c.capacity;
            buffer.m_Length = c.length;
        }
        ASSERT_TRUE(buffer.MakeRoom(c.n));
        EXPECT_EQ(buffer.m_Capacity, c.expected) << c.length << " in " << c.capacity << " + " << c.n;
        EXPECT_EQ(buffer.m_Length, c.length);
        for (int i = 0; i < c.length; ++i)
            ASSERT_EQ(buffer.m_Data[i], 0x5A);
        // Direct filling after MakeRoom.
        memset(buffer.m_Data + buffer.m_Length, 0x33, c.n);
        buffer.m_Length += c.n;
        ASSERT_TRUE(buffer.Append("x", 1));
        EXPECT_EQ(buffer.m_Data[buffer.m_Length - 1], 'x');
    }
}

TEST(MsgBuffer, FailedGrowthChangesNothing)
{
    vttest::UseFreshLog("relay_msgbuffer.log");
    CMsgBuffer buffer(0);
    ASSERT_TRUE(buffer.Append("0123456789", 10));
    unsigned char* const block = buffer.m_Data;
    const int capacity = buffer.m_Capacity;

    // INT_MAX: length plus step plus n no longer fits the 32-bit sizes. It must fail
    // rather than wrap to a small block. Half of it: more than a 32-bit process's heap
    // can give.
    std::vector<int> huge = {INT_MAX, INT_MAX - 1024};
    if (sizeof(void*) == 4)
        huge.push_back(INT_MAX / 2 + 4096);
    for (int n : huge) {
        EXPECT_FALSE(buffer.MakeRoom(n)) << n;
        EXPECT_FALSE(buffer.Append("abc", n)) << n;
        EXPECT_EQ(buffer.m_Data, block);
        EXPECT_EQ(buffer.m_Capacity, capacity);
        EXPECT_EQ(buffer.m_Length, 10);
        EXPECT_EQ(memcmp(buffer.m_Data, "0123456789", 10), 0);
        const std::string line = "MB::MakeRoom:Error resizing buffer BufLen=" +
                                 std::to_string(capacity) + " DataLen=10 DataLen=" +
                                 std::to_string(n);
        EXPECT_TRUE(vttest::LogContains(line + "\r\n\r\n"))  // its own newline: an empty line
            << line;
    }
    // It still works afterwards.
    ASSERT_TRUE(buffer.AppendByte('!'));
    EXPECT_EQ(buffer.m_Length, 11);
}

}  // namespace
