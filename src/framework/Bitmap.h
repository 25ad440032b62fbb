// A bitmap loaded from the current resource handle.
#pragma once

#include "framework/GdiObject.h"
#include "framework/WinApp.h"

// Loads a bitmap by id or name from the module AfxGetResourceHandle gives and keeps its handle in
// the CGdiObject base; an id becomes a name pointer first.
class CBitmap : public CGdiObject {
public:
    operator HBITMAP() const { return static_cast<HBITMAP>(m_hObject); }

    BOOL LoadBitmap(UINT nIDResource) { return LoadBitmap(MAKEINTRESOURCEA(nIDResource)); }
    BOOL LoadBitmap(LPCSTR lpszResourceName)
    {
        return Attach(::LoadBitmapA(AfxGetResourceHandle(), lpszResourceName));
    }
    int GetBitmap(BITMAP* pBitmap) const { return GetObject(sizeof(BITMAP), pBitmap); }
};
