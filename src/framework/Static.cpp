/*
 * Defines the run-time class record of CStatic, derived from CWnd.
 */
#include "framework/Static.h"

IMPLEMENT_DYNAMIC(CStatic, CWnd)
