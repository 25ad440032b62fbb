/*
 * Holds the shared sensitivity value and turns a sensitivity into a read's two waits, the second
 * derived from the first.
 */
#include "net/Sensitivity.h"

std::atomic<int> g_Sensitivity{0};

void SetSensitivity(int sensitivity) { g_Sensitivity.store(sensitivity, std::memory_order_relaxed); }

SensitivityWaits WaitsForSensitivity(int sensitivity)
{
    long first;
    switch (sensitivity) {
    case 1: first = SENSITIVITY_WAIT_1_S; break;
    case 2: first = SENSITIVITY_WAIT_2_S; break;
    // Returns here because ShortenedWait would turn -1 into a real limit of 5 seconds.
    case SENSITIVITY_NO_LIMIT: return SensitivityWaits{-1, -1};
    default: first = SENSITIVITY_WAIT_0_S; break;
    }
    return SensitivityWaits{first, ShortenedWait(first)};
}

long ShortenedWait(long firstSeconds)
{
    // First waits of 6 and 9 give 2 and 3, both raised to 5; 30 gives exactly 10.
    long shortened = firstSeconds / SENSITIVITY_SHORT_DIVISOR;
    if (shortened < SENSITIVITY_SHORT_MIN_S)
        shortened = SENSITIVITY_SHORT_MIN_S;
    if (shortened > SENSITIVITY_SHORT_MAX_S)
        shortened = SENSITIVITY_SHORT_MAX_S;
    return shortened;
}

