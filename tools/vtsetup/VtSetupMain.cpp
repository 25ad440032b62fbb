// vtsetup.exe's entry (see VtSetup.h); the work is in VtSetup.cpp, which the tests link too.
// Runs without a window; its account is the system's.
#include "VtSetup.h"

#include <windows.h>

int main(int argc, char** argv)
{
    std::vector<std::string> args(argv + 1, argv + argc);
    return vtsetup::Run(args);
}
