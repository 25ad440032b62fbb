// Picks the texts of one interface language for the resource scripts. A script that
// builds another language defines VT_RC_LANG (a Windows language id) before it
// includes anything; without it the texts are US English, the executable's own.
#pragma once

#if defined(VT_RC_LANG) && VT_RC_LANG == 3084
#include "fr-CA.h"
#else
#include "en-US.h"
#endif
