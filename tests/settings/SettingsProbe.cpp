// Reports what the settings store of a freshly started process decided: the registry
// root, the two paths, the program directory and the "Log" setting as read through that
// root. Usage: settings_probe OUTPUT-FILE
#include "diag/Log.h"
#include "diag/Settings.h"

#include <stdio.h>

int main(int argc, char** argv)
{
    if (argc < 2)
        return 2;
    // Any number of calls; only the first one may form the paths.
    for (int i = 0; i < 3; ++i)
        InitPaths();
    const bool log = GetLog();
    InitPaths();

    FILE* out = fopen(argv[1], "w");
    if (!out)
        return 3;
    const char* root = gHKEY == HKEY_CURRENT_USER    ? "HKCU"
                       : gHKEY == HKEY_LOCAL_MACHINE ? "HKLM"
                                                     : "other";
    fprintf(out, "root=%s\n", root);
    fprintf(out, "log=%d\n", log ? 1 : 0);
    fprintf(out, "dir=%s\n", GetProgramDirectory().c_str());
    fprintf(out, "logpath=%s\n", g_LogPath);
    fprintf(out, "inipath=%s\n", g_IniPath);
    fclose(out);
    return 0;
}
