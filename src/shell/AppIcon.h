// The program's icon on a window of its own: in the caption, on the taskbar button and
// in the task switcher. Taken from the executable in every language (only it carries the
// icon), loaded once at each size and kept for the process: not shared, since a shared
// icon is one size wherever it is asked for.
#pragma once

#include <windows.h>

void GiveAppIcon(HWND window);
