// Libraries of other makers that the program loads at run time (the device-sync
// software's RAPI.DLL, the language library), taken only from where they belong.
#pragma once

#include <windows.h>

// Loads the library of that bare name from the program's folder, a folder the process
// itself named with SetDllDirectory (the program names none; tests point it at the
// stand-in so) or else the system folder, never from the current directory or a folder
// on PATH: a library of that name that anyone could put there would otherwise run inside
// the program. The libraries it imports come from the same places (or are in the process
// already), on every Windows. Null when it cannot be loaded, with the load's error code
// for GetLastError (ERROR_MOD_NOT_FOUND when it, or a library it imports, is in none of
// those places).
HMODULE LoadTrustedLibrary(const char* name);

// What LoadTrustedLibrary does where Windows cannot limit the search itself (before
// Windows 8, unless update KB2533623 is installed): the program's folder, the
// SetDllDirectory folder, then the system folder, each by full path. Loaded so, a library
// would look for its own imports in the current folder and on PATH after its own folder
// and the system folders; so each library it imports (read from its file) is loaded
// first from those same places, and one that is in none of them keeps it from loading,
// with a line in the log. Apart so that tests reach it on any Windows.
HMODULE LoadTrustedLibraryByPath(const char* name);
