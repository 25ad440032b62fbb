/*
 * Works out wait lengths in milliseconds, letting an environment variable replace a default. Each
 * static keeps what its first call found.
 */
#include "relay/SetupWaits.h"

#include "net/Sensitivity.h"
#include "relay/Protocol.h"

#include <stdlib.h>

DWORD WaitFromTestVariable(const char* name, DWORD productMs)
{
    char text[32];
    const DWORD length = GetEnvironmentVariableA(name, text, sizeof text);
    // An unset or empty variable gives 0; a value too long for text gives the size needed, so text
    // holds nothing usable.
    if (length == 0 || length >= sizeof text)
        return productMs;
    char* end = nullptr;
    const unsigned long ms = strtoul(text, &end, 10);
    if (end == text || *end != '\0' || ms == 0)
        return productMs;
    return static_cast<DWORD>(ms);
}

DWORD SetupSettingsWaitMs()
{
    static const DWORD ms = WaitFromTestVariable(
        VT_SETTINGS_WAIT_TEST_VARIABLE,
        static_cast<DWORD>(WaitsForSensitivity(VT_SETUP_SENSITIVITY).first) * 1000);
    return ms;
}

DWORD SetupScreenAcceptMs()
{
    static const DWORD ms =
        WaitFromTestVariable(VT_SCREEN_ACCEPT_TEST_VARIABLE, VT_SCREEN_ACCEPT_SECONDS * 1000);
    return ms;
}

DWORD SetupAnswerMs(unsigned seconds)
{
    // Here 0 stands for no override, since seconds may differ between calls and cannot be cached.
    static const DWORD testMs = WaitFromTestVariable(VT_ASK_ANSWER_TEST_VARIABLE, 0);
    return testMs ? testMs : static_cast<DWORD>(seconds) * 1000;
}
