// The help file's table of contents in the HTML Help viewer. HTML Help is loaded when
// first asked for, so that a system without it costs nothing and shows nothing, and from
// the system folder alone. The library stays loaded: its viewer runs in our process, and
// its windows must not outlive the program (CloseAll).
#pragma once

#include <windows.h>

class CHelpViewer {
public:
    // Opens path's table of contents; false (nothing shown, nothing said) without HTML Help.
    bool ShowContents(const char* path);
    // Closes every viewer window that ShowContents opened.
    void CloseAll();

private:
    using HtmlHelpFn = HWND(WINAPI*)(HWND, LPCSTR, UINT, DWORD_PTR);
    HtmlHelpFn Entry();
    HtmlHelpFn m_HtmlHelp = nullptr;
    bool m_bTried = false;
};
