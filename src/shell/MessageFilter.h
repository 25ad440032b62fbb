// Lets a message from programs of a lower integrity level reach a window. A copy run as
// administrator would otherwise never hear the shell's TaskbarCreated broadcast and lose
// its icon for good when Explorer restarts.
#pragma once

#include <windows.h>

// Looked up at run time: systems before Windows 7 lack the per-window filter, systems
// before Vista the filter itself (and need nothing). A message of 0 is left alone.
void AllowThroughMessageFilter(HWND window, UINT message);
