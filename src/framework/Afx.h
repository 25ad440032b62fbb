// The whole framework in one include, for the shell's sources.
#pragma once

#include "framework/Bitmap.h"
#include "framework/CmdTarget.h"
#include "framework/DC.h"
#include "framework/DataExchange.h"
#include "framework/Dialog.h"
#include "framework/Font.h"
#include "framework/FrameWnd.h"
#include "framework/Menu.h"
#include "framework/Object.h"
#include "framework/Static.h"
#include "framework/WinApp.h"
#include "framework/WinThread.h"
#include "framework/Wnd.h"
