/*
 * Loads the icon at the system's small and big sizes and hands both to a window with WM_SETICON.
 */
#include "shell/AppIcon.h"

#include "res/resource.h"

namespace {

HICON LoadAppIcon(int cxMetric, int cyMetric)
{
    return static_cast<HICON>(::LoadImageA(::GetModuleHandleA(nullptr), MAKEINTRESOURCEA(IDR_APP),
                                           IMAGE_ICON, ::GetSystemMetrics(cxMetric),
                                           ::GetSystemMetrics(cyMetric), 0));
}

}  // namespace

void GiveAppIcon(HWND window)
{
    // A load that fails is not tried again: the null stays, and that size is skipped for later
    // windows too.
    static const HICON s_hSmall = LoadAppIcon(SM_CXSMICON, SM_CYSMICON);
    static const HICON s_hBig = LoadAppIcon(SM_CXICON, SM_CYICON);
    if (s_hSmall)
        ::SendMessageA(window, WM_SETICON, ICON_SMALL, reinterpret_cast<LPARAM>(s_hSmall));
    if (s_hBig)
        ::SendMessageA(window, WM_SETICON, ICON_BIG, reinterpret_cast<LPARAM>(s_hBig));
}
