// The set-up's three long waits: the UI connection's settings byte (the first wait of a
// read at VT_SETUP_SENSITIVITY, 30 s), the Screen connection (VT_SCREEN_ACCEPT_SECONDS,
// 20 s) and the person's answer (AskTimeoutSeconds, 15 s by default). A test that is not
// about one of these times may shorten it with that wait's variable (Protocol.h), in
// milliseconds; each is read once per process, here only.
#pragma once

#include <windows.h>

// The UI connection's settings byte is waited for this long.
DWORD SetupSettingsWaitMs();
// The Screen connection is waited for this long after the settings byte.
DWORD SetupScreenAcceptMs();
// The person at the PC has this long to answer the question: the setting's seconds
// (AskTimeoutSeconds, read by the caller for each question).
DWORD SetupAnswerMs(unsigned seconds);

// The product's figure productMs, unless the environment variable name holds a positive
// number of milliseconds (for tests).
DWORD WaitFromTestVariable(const char* name, DWORD productMs);
