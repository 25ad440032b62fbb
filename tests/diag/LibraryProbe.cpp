// Loads one library as the program does and prints which file it got.
// Usage: library_probe NAME flags|paths
// Prints "loaded PATH" or "none ERROR" (hex). "paths" takes the way of a Windows
// without the search flags.
#include "diag/Library.h"

#include <windows.h>

#include <stdio.h>
#include <string.h>

int main(int argc, char** argv)
{
    if (argc < 3)
        return 2;
    HMODULE library = strcmp(argv[2], "paths") == 0 ? LoadTrustedLibraryByPath(argv[1])
                                                    : LoadTrustedLibrary(argv[1]);
    if (!library) {
        printf("none %lx\n", GetLastError());
        return 0;
    }
    char path[MAX_PATH] = "";
    GetModuleFileNameA(library, path, sizeof path);
    printf("loaded %s\n", path);
    return 0;
}
