// The time of day a visit began, as the person at the PC reads it: the tray's tooltip and
// the bar at the top of the screen say it in the same words (the string IDS_TIP_TIME of
// the interface's language: "14:02", "14 h 02").
#pragma once

#include <windows.h>

#include <string>

// The local time of day at which tick (a GetTickCount value) was.
SYSTEMTIME LocalTimeOfTick(DWORD tick);
// That time of day in the interface's language; "" when the string is missing.
std::string VisitTimeText(DWORD tick);
