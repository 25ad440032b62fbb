#include "diag/Library.h"

#include "diag/LibraryImports.h"
#include "diag/Log.h"
#include "diag/Settings.h"

#include <string>
#include <vector>

namespace {

// Windows has the search flags of LoadLibraryEx exactly where kernel32 has this entry:
// from Windows 8 on, and on Vista and 7 with KB2533623. Looked up at run time, since
// the program also runs where it is missing.
bool HasSearchFlags()
{
    HMODULE kernel = GetModuleHandleA("kernel32.dll");
    return kernel && GetProcAddress(kernel, "SetDefaultDllDirectories");
}

// How deep the libraries found outside the system folder may import one another.
constexpr int MAX_DEPENDENCY_DEPTH = 8;

bool Exists(const std::string& path)
{
    const DWORD attributes = GetFileAttributesA(path.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && !(attributes & FILE_ATTRIBUTE_DIRECTORY);
}

// The folders a library and its dependencies may come from, in their order: the
// program's, the one the process named, the system folder (last). An entry is empty
// where there is none.
struct TrustedFolders {
    std::string folders[3];
    const std::string& System() const { return folders[2]; }
};

TrustedFolders FindTrustedFolders()
{
    char named[MAX_PATH];
    const DWORD namedLength = GetDllDirectoryA(sizeof named, named);
    char system[MAX_PATH];
    const UINT systemLength = GetSystemDirectoryA(system, sizeof system);
    return TrustedFolders{{
        GetProgramDirectory(),
        namedLength > 0 && namedLength < sizeof named ? std::string(named) + "\\" : std::string(),
        systemLength > 0 && systemLength < sizeof system ? std::string(system) + "\\" : std::string(),
    }};
}

// Loaded with its full path, a library's dependencies are looked for beside it, then in
// the system folders, and then in the current folder and on PATH, where anyone may have
// put one of that name. So every library that the one at path imports is loaded first,
// from the trusted folders (or found loaded already), and the loader then takes that
// one; held keeps them until the library itself holds them. False, said in the log,
// when one of them is in none of the trusted folders or cannot be loaded.
bool LoadDependencies(const std::string& path, const TrustedFolders& trusted,
                      std::vector<HMODULE>* held, int depth)
{
    std::vector<std::string> names;
    if (!ReadImportedLibraries(path, &names)) {
        // help: troubleshooting.htm
        LogAlways("LoadTrustedLibrary:The libraries that %s needs cannot be read from it, not "
                  "loaded",
                  path.c_str());
        SetLastError(ERROR_BAD_EXE_FORMAT);
        return false;
    }
    for (const std::string& name : names) {
        if (GetModuleHandleA(name.c_str()))
            continue;  // in the process already: the loader takes that one
        bool loaded = false;
        for (const std::string& folder : trusted.folders) {
            if (folder.empty() || !Exists(folder + name))
                continue;
            // Beside the system's own libraries, a system library finds its own.
            if (&folder != &trusted.System() &&
                (depth >= MAX_DEPENDENCY_DEPTH ||
                 !LoadDependencies(folder + name, trusted, held, depth + 1)))
                return false;
            HMODULE library =
                LoadLibraryExA((folder + name).c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
            if (!library)
                return false;
            held->push_back(library);
            loaded = true;
            break;
        }
        if (!loaded) {
            // help: troubleshooting.htm
            LogAlways("LoadTrustedLibrary:%s needs %s, which is not in the program's folder or "
                      "the system folder, not loaded",
                      path.c_str(), name.c_str());
            SetLastError(ERROR_MOD_NOT_FOUND);
            return false;
        }
    }
    return true;
}

// The library at path, its dependencies first (above); null with the error when it
// cannot be loaded so.
HMODULE LoadFrom(const std::string& folder, const char* name, const TrustedFolders& trusted)
{
    if (folder.empty() || !Exists(folder + name)) {
        SetLastError(ERROR_MOD_NOT_FOUND);
        return nullptr;
    }
    std::vector<HMODULE> held;
    HMODULE library = nullptr;
    if (LoadDependencies(folder + name, trusted, &held, 0))
        library = LoadLibraryExA((folder + name).c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
    const DWORD error = GetLastError();
    // A loaded library holds what it imports itself.
    for (HMODULE dependency : held)
        FreeLibrary(dependency);
    SetLastError(error);
    return library;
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
    const TrustedFolders trusted = FindTrustedFolders();
    // A library found but not loaded (say, a 64-bit one beside the 32-bit program) says
    // more than "not found" in the folders after it.
    DWORD error = ERROR_MOD_NOT_FOUND;
    for (const std::string& folder : trusted.folders) {
        if (HMODULE library = LoadFrom(folder, name, trusted))
            return library;
        if (error == ERROR_MOD_NOT_FOUND)
            error = GetLastError();
    }
    SetLastError(error);
    return nullptr;
}
