// The splash picture: a topmost borderless window exactly as large as its bitmap, with
// the product's name, version and legal notices drawn over it. Lives on the splash
// thread and deletes itself once its window is gone.
#pragma once

#include "framework/Bitmap.h"
#include "framework/Font.h"
#include "framework/Wnd.h"

class CSplashBitmapWnd : public CWnd {
public:
    // The splash window that exists, or null. Used on the splash thread only.
    static CSplashBitmapWnd* s_pInstance;

    // Creates and paints the window, owned by pOwner's window (none when null). On any
    // failure nothing is shown and s_pInstance stays null.
    static void ShowSplash(CWnd* pOwner);

    ~CSplashBitmapWnd() override;

protected:
    CSplashBitmapWnd();

    CBitmap m_bitmap;
    CFont m_fontTitle;
    CFont m_fontVersion;
    CFont m_fontNotice;

    afx_msg int OnCreate(LPCREATESTRUCTA lpCreateStruct);
    afx_msg void OnPaint();
    afx_msg void OnTimer(UINT_PTR nIDEvent);
    void PostNcDestroy() override;

    DECLARE_MESSAGE_MAP()
};
