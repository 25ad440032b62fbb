/*
 * Registers the query messages and sends a text answer back to the window that asked.
 */
#include "shell/DiagnosticQueries.h"

#include "diag/BridgeNames.h"

// Registered by name: another process registering the same string gets the same message number.
const UINT g_TrayStateQueryMsg = ::RegisterWindowMessageA(VT_TRAY_STATE_QUERY);
const UINT g_TrayTipQueryMsg = ::RegisterWindowMessageA(VT_TRAY_TIP_QUERY);
const UINT g_BalloonQueryMsg = ::RegisterWindowMessageA(VT_BALLOON_QUERY);

LRESULT TellAsker(HWND self, UINT message, WPARAM asker, const std::string& text, UINT replyMs)
{
    HWND hAsker = reinterpret_cast<HWND>(asker);
    if (!::IsWindow(hAsker))
        return 0;
    // The size counts the terminating null, so the asker receives a complete C string.
    COPYDATASTRUCT data = {message, DWORD(text.size() + 1), const_cast<char*>(text.c_str())};
    // Bounded: an asker that hangs gets no answer, and the tray goes on.
    DWORD_PTR ignored = 0;
    // Nonzero means the asker handled the message in time; what it returned is ignored.
    return ::SendMessageTimeoutA(hAsker, WM_COPYDATA, WPARAM(self), LPARAM(&data),
                                 SMTO_ABORTIFHUNG | SMTO_BLOCK, replyMs, &ignored) != 0
               ? 1
               : 0;
}
