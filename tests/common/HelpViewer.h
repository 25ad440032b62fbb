// The HTML Help viewer as the tests and the screenshot driver look at it.
#pragma once

#include <windows.h>

#include <commctrl.h>

#include <string.h>

namespace vttest {

namespace detail {

inline BOOL CALLBACK AddTreeItems(HWND child, LPARAM total)
{
    char cls[32] = "";
    GetClassNameA(child, cls, sizeof cls);
    if (strcmp(cls, "SysTreeView32") == 0)
        *reinterpret_cast<LRESULT*>(total) += SendMessageA(child, TVM_GETCOUNT, 0, 0);
    return TRUE;
}

}  // namespace detail

// The entries in a help viewer's contents pane (the items of its tree views); 0 while the
// pane is still empty or for no viewer.
inline LRESULT HelpContentsEntries(HWND viewer)
{
    LRESULT total = 0;
    if (viewer)
        EnumChildWindows(viewer, detail::AddTreeItems, reinterpret_cast<LPARAM>(&total));
    return total;
}

}  // namespace vttest
