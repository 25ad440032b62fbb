// Device contexts: CDC wraps one (owning it only when it created it), CPaintDC brackets
// a WM_PAINT handler with BeginPaint/EndPaint.
#pragma once

#include "framework/Bitmap.h"
#include "framework/Font.h"

#include <windows.h>

#include <string>

class CWnd;

class CDC {
public:
    HDC m_hDC = nullptr;

    CDC() = default;
    virtual ~CDC()
    {
        if (m_bOwned)
            DeleteDC();
    }
    CDC(const CDC&) = delete;
    CDC& operator=(const CDC&) = delete;

    operator HDC() const { return m_hDC; }
    HDC GetSafeHdc() const { return m_hDC; }

    // Wraps a context someone else owns (it is not deleted with the wrapper).
    BOOL Attach(HDC hDC)
    {
        m_hDC = hDC;
        m_bOwned = false;
        return hDC != nullptr;
    }
    HDC Detach()
    {
        HDC h = m_hDC;
        m_hDC = nullptr;
        m_bOwned = false;
        return h;
    }

    // A memory context compatible with pDC (null: with the screen), deleted with us.
    BOOL CreateCompatibleDC(CDC* pDC)
    {
        if (m_bOwned)
            DeleteDC();
        m_hDC = ::CreateCompatibleDC(pDC ? pDC->m_hDC : nullptr);
        m_bOwned = m_hDC != nullptr;
        return m_hDC != nullptr;
    }
    BOOL DeleteDC()
    {
        if (!m_hDC)
            return FALSE;
        BOOL ok = ::DeleteDC(m_hDC);
        m_hDC = nullptr;
        m_bOwned = false;
        return ok;
    }

    // Each returns the object it replaced, to be selected back before the DC goes.
    HGDIOBJ SelectObject(HGDIOBJ hObject) { return ::SelectObject(m_hDC, hObject); }
    HGDIOBJ SelectObject(CFont* pFont) { return ::SelectObject(m_hDC, pFont->m_hObject); }
    HGDIOBJ SelectObject(CBitmap* pBitmap) { return ::SelectObject(m_hDC, pBitmap->m_hObject); }

    BOOL BitBlt(int x, int y, int nWidth, int nHeight, CDC* pSrcDC, int xSrc, int ySrc, DWORD dwRop)
    {
        return ::BitBlt(m_hDC, x, y, nWidth, nHeight, pSrcDC ? pSrcDC->m_hDC : nullptr, xSrc,
                        ySrc, dwRop);
    }
    int DrawText(LPCSTR lpszString, int nCount, LPRECT lpRect, UINT nFormat)
    {
        return ::DrawTextA(m_hDC, lpszString, nCount, lpRect, nFormat);
    }
    int DrawText(const std::string& str, LPRECT lpRect, UINT nFormat)
    {
        return DrawText(str.c_str(), int(str.size()), lpRect, nFormat);
    }
    SIZE GetTextExtent(LPCSTR lpszString, int nCount) const
    {
        SIZE size = {0, 0};
        ::GetTextExtentPoint32A(m_hDC, lpszString, nCount, &size);
        return size;
    }
    SIZE GetTextExtent(const std::string& str) const
    {
        return GetTextExtent(str.c_str(), int(str.size()));
    }
    COLORREF SetTextColor(COLORREF crColor) { return ::SetTextColor(m_hDC, crColor); }
    COLORREF GetTextColor() const { return ::GetTextColor(m_hDC); }
    int SetBkMode(int nBkMode) { return ::SetBkMode(m_hDC, nBkMode); }
    COLORREF SetBkColor(COLORREF crColor) { return ::SetBkColor(m_hDC, crColor); }
    BOOL TextOut(int x, int y, const std::string& str)
    {
        return ::TextOutA(m_hDC, x, y, str.c_str(), int(str.size()));
    }

protected:
    bool m_bOwned = false;
};

class CPaintDC : public CDC {
public:
    PAINTSTRUCT m_ps = {};

    explicit CPaintDC(CWnd* pWnd);
    ~CPaintDC() override;

protected:
    HWND m_hWnd;
};
