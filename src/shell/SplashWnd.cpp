/*
 * Creates the splash window on its own thread, so that thread's message loop receives the window's
 * input and ends it at the first key or button press.
 */
#include "shell/SplashWnd.h"

#include "shell/SplashBitmapWnd.h"

IMPLEMENT_DYNCREATE(CSplashWnd, CWinThread)

CWnd* CSplashWnd::s_pOwnerFrame = nullptr;

BOOL CSplashWnd::InitInstance()
{
    if (!CSplashBitmapWnd::s_pInstance)
        CSplashBitmapWnd::ShowSplash(s_pOwnerFrame);
    // Even without a window the loop runs; the thread then idles until the process ends.
    return TRUE;
}

BOOL CSplashWnd::PreTranslateMessage(MSG* pMsg)
{
    if (CSplashBitmapWnd::s_pInstance) {
        switch (pMsg->message) {
        case WM_KEYDOWN:
        case WM_SYSKEYDOWN:
        case WM_LBUTTONDOWN:
        case WM_RBUTTONDOWN:
        case WM_MBUTTONDOWN:
        case WM_NCLBUTTONDOWN:
        case WM_NCRBUTTONDOWN:
        case WM_NCMBUTTONDOWN:
            // This deletes the object too, through PostNcDestroy, and its destructor clears
            // s_pInstance, so later messages skip this switch.
            CSplashBitmapWnd::s_pInstance->DestroyWindow();
            ::PostQuitMessage(0);
            // TRUE stops the message here; its window no longer exists.
            return TRUE;
        default:
            break;
        }
    }
    return CWinThread::PreTranslateMessage(pMsg);
}
