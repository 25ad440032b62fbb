// What a folder holds, as the tests look at it under Wine.
#pragma once

#include <windows.h>

#include <algorithm>
#include <string>
#include <vector>

namespace vttest {

// The names that match pattern (a folder and a file name with wildcards, as FindFirstFile
// takes it), sorted, "." and ".." left out; with filesOnly, folders too.
inline std::vector<std::string> NamesMatching(const std::string& pattern, bool filesOnly = false)
{
    std::vector<std::string> names;
    WIN32_FIND_DATAA found;
    HANDLE search = FindFirstFileA(pattern.c_str(), &found);
    if (search == INVALID_HANDLE_VALUE)
        return names;
    do {
        const std::string name = found.cFileName;
        const bool folder = (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
        if (name != "." && name != ".." && !(filesOnly && folder))
            names.push_back(name);
    } while (FindNextFileA(search, &found));
    FindClose(search);
    std::sort(names.begin(), names.end());
    return names;
}

}  // namespace vttest
