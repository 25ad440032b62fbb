// Owner of one GDI object handle: deleted with the wrapper unless detached.
#pragma once

#include <windows.h>

// Keeps one handle in m_hObject and deletes it when it is replaced or the wrapper dies. Detach
// hands it over undeleted, and copying is disabled because two wrappers would delete the same
// object.
class CGdiObject {
public:
    HGDIOBJ m_hObject = nullptr;

    CGdiObject() = default;
    virtual ~CGdiObject() { DeleteObject(); }
    CGdiObject(const CGdiObject&) = delete;
    CGdiObject& operator=(const CGdiObject&) = delete;

    HGDIOBJ GetSafeHandle() const { return m_hObject; }
    BOOL Attach(HGDIOBJ hObject)
    {
        // Null is refused before the old object is touched, so a failed creation loses nothing.
        if (!hObject)
            return FALSE;
        DeleteObject();
        m_hObject = hObject;
        return TRUE;
    }
    HGDIOBJ Detach()
    {
        HGDIOBJ h = m_hObject;
        m_hObject = nullptr;
        return h;
    }
    BOOL DeleteObject()
    {
        if (!m_hObject)
            return FALSE;
        BOOL ok = ::DeleteObject(m_hObject);
        m_hObject = nullptr;
        return ok;
    }
    int GetObject(int nCount, LPVOID lpObject) const
    {
        return m_hObject ? ::GetObjectA(m_hObject, nCount, lpObject) : 0;
    }
};
