#include "diag/Library.h"

#include "diag/Settings.h"

#include <string>

namespace {

// Windows has the search flags of LoadLibraryEx exactly where kernel32 has this entry:
// from Windows 8 on, and on Vista and 7 with KB2533623. Looked up at run time, since
// the program also runs where it is missing.
bool HasSearchFlags()
{
    HMODULE kernel = GetModuleHandleA("kernel32.dll");
    return kernel && GetProcAddress(kernel, "SetDefaultDllDirectories");
}

HMODULE LoadFrom(const std::string& folder, const char* name)
{
    if (folder.empty()) {
        SetLastError(ERROR_MOD_NOT_FOUND);
        return nullptr;
    }
    // With its full path, the library's dependencies are looked for beside it first.
    return LoadLibraryExA((folder + name).c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
}

}  // namespace

HMODULE LoadTrustedLibrary(const char* name)
{
    if (!HasSearchFlags())
        return LoadTrustedLibraryByPath(name);
    return LoadLibraryExA(name, nullptr,
                          LOAD_LIBRARY_SEARCH_APPLICATION_DIR | LOAD_LIBRARY_SEARCH_USER_DIRS |
                              LOAD_LIBRARY_SEARCH_SYSTEM32);
}

HMODULE LoadTrustedLibraryByPath(const char* name)
{
    char named[MAX_PATH];
    const DWORD namedLength = GetDllDirectoryA(sizeof named, named);
    char system[MAX_PATH];
    const UINT systemLength = GetSystemDirectoryA(system, sizeof system);
    const std::string folders[] = {
        GetProgramDirectory(),
        namedLength > 0 && namedLength < sizeof named ? std::string(named) + "\\" : std::string(),
        systemLength > 0 && systemLength < sizeof system ? std::string(system) + "\\" : std::string(),
    };
    // A library found but not loaded (say, a 64-bit one beside the 32-bit program) says
    // more than "not found" in the folders after it.
    DWORD error = ERROR_MOD_NOT_FOUND;
    for (const std::string& folder : folders) {
        if (HMODULE library = LoadFrom(folder, name))
            return library;
        if (error == ERROR_MOD_NOT_FOUND)
            error = GetLastError();
    }
    SetLastError(error);
    return nullptr;
}
