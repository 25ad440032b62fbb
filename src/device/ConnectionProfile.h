// The device connection's parameters. They are the same for both channels and for every
// visit, so they are constants, not a record that the channels are pointed at.
#pragma once

#include <windows.h>

// The device named in the start failure line "Error starting %s channel for %s": none.
constexpr char VT_DEVICE_NAME[] = "";
// How long a channel's Start waits for the handheld: 20 s.
constexpr DWORD VT_DEVICE_CONNECT_TIMEOUT_MS = 20 * 1000;
// The input size passed to CeRapiInvoke; no input data is passed.
constexpr unsigned char VT_INVOKE_INPUT_SIZE = 0;
