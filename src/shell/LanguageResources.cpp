/*
 * Defines the shared language globals and looks up interface strings, choosing the source module
 * afresh on each call.
 */
#include "shell/LanguageResources.h"

const WORD g_UILanguage = VT_UI_LANGUAGE;
const char* const g_LanguageLibraryName = "FrenchCanada.dll";
HINSTANCE g_hLanguageLibrary = nullptr;

namespace {

// LoadResString's buffer, in characters (its NUL included).
constexpr int RES_STRING_BUFFER = 1024;

}  // namespace

std::string LoadResString(UINT id)
{
    char buffer[RES_STRING_BUFFER];
    HINSTANCE from = g_hLanguageLibrary ? g_hLanguageLibrary : ::GetModuleHandleA(nullptr);
    const int length = ::LoadStringA(from, id, buffer, RES_STRING_BUFFER);
    // A missing string gives length 0, so nothing is read from the uninitialised buffer.
    return std::string(buffer, length > 0 ? size_t(length) : 0);
}
