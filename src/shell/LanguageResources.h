// Where the program's interface texts come from: the executable, or in builds for
// another language the language resource library that start-up loads.
#pragma once

#include <windows.h>

#include <string>

// The interface language this program was built for (a build setting).
extern const WORD g_UILanguage;
// File name of the language resource library, whatever the language.
extern const char* const g_LanguageLibraryName;
// The loaded language library, or null: resources then come from the executable. Never
// released; it stays loaded until the process ends.
extern HINSTANCE g_hLanguageLibrary;

// String resource id from the language library (the executable while none is loaded);
// at most 1,023 characters, empty when the string is missing.
std::string LoadResString(UINT id);
