#include "shell/RestartAfterUpdate.h"

#include "diag/Log.h"

#include <windows.h>

#include <ctype.h>
#include <string.h>

namespace {

// The flags we register with, and their name for the log.
constexpr DWORD RESTART_FLAGS = RESTART_NO_REBOOT;
constexpr const char* RESTART_FLAGS_NAME = "RESTART_NO_REBOOT";

using RegisterApplicationRestartFn = HRESULT(WINAPI*)(PCWSTR, DWORD);

}  // namespace

void RegisterForRestartAfterUpdate()
{
    HMODULE kernel32 = ::GetModuleHandleA("kernel32.dll");
    auto registerRestart = kernel32 ? reinterpret_cast<RegisterApplicationRestartFn>(
                                          reinterpret_cast<void*>(::GetProcAddress(
                                              kernel32, "RegisterApplicationRestart")))
                                    : nullptr;
    if (!registerRestart)
        return;  // no Restart Manager, so no update closes us either
    // The switch is plain ASCII: widened character by character, its NUL too.
    wchar_t commandLine[sizeof VT_RESTARTED_SWITCH];
    for (size_t i = 0; i < sizeof VT_RESTARTED_SWITCH; ++i)
        commandLine[i] = wchar_t(static_cast<unsigned char>(VT_RESTARTED_SWITCH[i]));
    const HRESULT result = registerRestart(commandLine, RESTART_FLAGS);
    if (FAILED(result)) {
        // help: troubleshooting.htm
        LogAlways("App::InitInstance:RegisterApplicationRestart failed (0x%08lx): an update "
                  "that closes the bridge leaves it ended until the next log-on",
                  static_cast<unsigned long>(result));
        return;
    }
    // help: troubleshooting.htm
    LogAlways("App::InitInstance:After an update Windows starts the bridge again as \"%s\" "
              "(flags %lu, %s)",
              VT_RESTARTED_SWITCH, static_cast<unsigned long>(RESTART_FLAGS),
              RESTART_FLAGS_NAME);
}

bool StartedAgainAfterUpdate(const char* commandLine)
{
    if (!commandLine)
        return false;
    while (*commandLine == ' ' || *commandLine == '\t')
        ++commandLine;
    const size_t length = sizeof VT_RESTARTED_SWITCH - 1;
    if (_strnicmp(commandLine, VT_RESTARTED_SWITCH, length) != 0)
        return false;
    // The whole word, not the start of a longer one.
    const char next = commandLine[length];
    return next == '\0' || isspace(static_cast<unsigned char>(next));
}
