// The texts the program shows for itself. The version and build are fixed here, not
// read from the version resource, so that what the user reads is what support expects.
#pragma once

constexpr const char* VT_PRODUCT_VERSION = "4.05";
constexpr const char* VT_PRODUCT_BUILD = "29";
// The maker's copyright line (About box and splash picture), short enough for the About
// box's line. "\xA9" is the copyright sign in the Windows ANSI code page the program's
// texts are drawn in.
constexpr const char* VT_COPYRIGHT_LINE = "Copyright \xA9 2003-2026 Ostrevan";
