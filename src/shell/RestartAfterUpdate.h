// Windows' Restart Manager: an installer that has to replace our files while we run asks
// us to close (WM_ENDSESSION with ENDSESSION_CLOSEAPP) and, once it is done, starts us
// again with the command line we registered.
#pragma once

// What Windows starts us with after an update closed us. A copy started so shows no
// splash: nobody sat down to start it.
constexpr char VT_RESTARTED_SWITCH[] = "/Restarted";

// Asks Windows to start us again after an update has closed us, but not after a reboot:
// the Run entry starts us then, and a second copy would only end at once. Looked up at
// run time, since Windows before Vista has no Restart Manager (then nothing happens).
// Says in the log what was registered.
void RegisterForRestartAfterUpdate();

// Whether commandLine (the program's arguments, without its name) is the one Windows
// restarts us with.
bool StartedAgainAfterUpdate(const char* commandLine);
