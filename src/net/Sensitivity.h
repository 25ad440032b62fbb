// The viewer's sensitivity: how long a read on a viewer connection waits for data.
// Written through SetSensitivity alone (by the comm manager's set-up, from the viewer's
// settings byte), read by every CSocketComm::Read without a lock (a late value only
// changes one read's time-out).
#pragma once

#include <atomic>

// 0 at process start; 2 while the viewer's connections are being accepted, then the
// value the viewer sent (0 to 127).
extern std::atomic<int> g_Sensitivity;
// g_Sensitivity's one writer.
void SetSensitivity(int sensitivity);

// First wait of a read, in seconds, per sensitivity. Any value without an entry of its
// own waits like sensitivity 0.
constexpr long SENSITIVITY_WAIT_0_S = 6;
constexpr long SENSITIVITY_WAIT_1_S = 9;
constexpr long SENSITIVITY_WAIT_2_S = 30;
// This sensitivity reads without any time limit.
constexpr int SENSITIVITY_NO_LIMIT = 3;
// After data stopped coming part-way, a read waits once more for a third of the first
// wait, kept within these bounds.
constexpr long SENSITIVITY_SHORT_DIVISOR = 3;
constexpr long SENSITIVITY_SHORT_MIN_S = 5;
constexpr long SENSITIVITY_SHORT_MAX_S = 10;

// The two waits of a read, in seconds: the first one, which every byte that arrives
// starts afresh, and the shortened one after data stopped coming part-way. -1: no limit.
struct SensitivityWaits {
    long first;
    long shortened;
};

// The waits a read uses at this sensitivity.
SensitivityWaits WaitsForSensitivity(int sensitivity);
// The shortened wait that follows a first wait of that many seconds.
long ShortenedWait(long firstSeconds);
