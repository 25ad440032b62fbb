/*
 * Brackets painting with BeginPaint and EndPaint, and lends a colour handler a temporary CDC
 * around the request's HDC.
 */
#include "framework/DC.h"

#include "framework/CmdTarget.h"
#include "framework/Wnd.h"

CPaintDC::CPaintDC(CWnd* pWnd) : m_hWnd(pWnd->m_hWnd)
{
    m_hDC = ::BeginPaint(m_hWnd, &m_ps);
}

CPaintDC::~CPaintDC()
{
    ::EndPaint(m_hWnd, &m_ps);
    // EndPaint has already given the context back; with m_bOwned false the base destructor deletes
    // nothing.
    m_hDC = nullptr;
}

BOOL vtfw::CallCtlColor(CCmdTarget* p, AFX_MSGCALL& c, HBRUSH (*call)(CCmdTarget*, CDC*, UINT))
{
    CDC dc;
    dc.Attach(reinterpret_cast<HDC>(c.wParam));
    HBRUSH hBrush = call(p, &dc, UINT(reinterpret_cast<UINT_PTR>(c.pExtra)));
    dc.Detach();
    if (!hBrush)
        return FALSE;  // the parent colours the control the default way
    c.result = reinterpret_cast<LRESULT>(hBrush);
    return TRUE;
}
