/*
 * Walks the calling thread's top-level windows and keeps the handles of those that are dialogs
 * owned by the given window.
 */
#include "shell/OwnedDialogs.h"

#include <string.h>

namespace {

struct DialogSearch {
    HWND owner;
    std::vector<HWND> found;
};

BOOL CALLBACK CollectDialog(HWND window, LPARAM param)
{
    auto* search = reinterpret_cast<DialogSearch*>(param);
    char cls[16] = "";
    ::GetClassNameA(window, cls, sizeof cls);
    if (strcmp(cls, "#32770") == 0 && ::GetWindow(window, GW_OWNER) == search->owner)
        search->found.push_back(window);
    // FALSE would end the enumeration at this window and miss later dialogs.
    return TRUE;
}

}  // namespace

std::vector<HWND> DialogsOfThisThreadOwnedBy(HWND owner)
{
    DialogSearch search{owner, {}};
    ::EnumThreadWindows(::GetCurrentThreadId(), CollectDialog, reinterpret_cast<LPARAM>(&search));
    return search.found;
}
