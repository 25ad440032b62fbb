// The dialogs that the calling thread has open under a window, found as what they are:
// the last active popup may as well be another thread's window (the splash) or the
// owner itself.
#pragma once

#include <windows.h>

#include <vector>

std::vector<HWND> DialogsOfThisThreadOwnedBy(HWND owner);
