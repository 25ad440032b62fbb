#include "shell/HelpViewer.h"

#include <htmlhelp.h>

#include <string.h>

CHelpViewer::HtmlHelpFn CHelpViewer::Entry()
{
    if (m_bTried)
        return m_HtmlHelp;
    m_bTried = true;
    // From the system folder by its full path: a library of that name in the program's
    // folder or the current directory must never be run in its place.
    char path[MAX_PATH];
    const char name[] = "\\hhctrl.ocx";
    const UINT length = ::GetSystemDirectoryA(path, UINT(sizeof path));
    if (length == 0 || length + sizeof name > sizeof path)
        return nullptr;
    memcpy(path + length, name, sizeof name);
    if (HMODULE library = ::LoadLibraryA(path))
        m_HtmlHelp = reinterpret_cast<HtmlHelpFn>(
            reinterpret_cast<void*>(::GetProcAddress(library, "HtmlHelpA")));
    return m_HtmlHelp;
}

bool CHelpViewer::ShowContents(const char* path)
{
    HtmlHelpFn htmlHelp = Entry();
    if (!htmlHelp)
        return false;
    htmlHelp(nullptr, path, HH_DISPLAY_TOC, 0);
    return true;
}

void CHelpViewer::CloseAll()
{
    if (m_HtmlHelp)
        m_HtmlHelp(nullptr, nullptr, HH_CLOSE_ALL, 0);
}
