// The texts the program shows for itself. The version and build are built in (from the
// build's version, VtVersion.h), not read from the version resource, so that what the
// user reads is what support expects.
#pragma once

#include "VtVersion.h"

constexpr const char* VT_PRODUCT_VERSION = VT_VERSION_SHOWN;
constexpr const char* VT_PRODUCT_BUILD = VT_VERSION_BUILD;
// The maker's copyright line (About box and splash picture), short enough for the About
// box's line. "\xA9" is the copyright sign in the Windows ANSI code page the program's
// texts are drawn in.
constexpr const char* VT_COPYRIGHT_LINE = "Copyright \xA9 2003-2026 Ostrevan";
