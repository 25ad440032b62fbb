/*
 * Runs dialogs from resource templates, modal through DoModal or modeless through Create, and
 * moves data between controls and members. Both set the creation hook just before the system call
 * and remove it right after, so the object is already bound when WM_INITDIALOG arrives.
 * OnInitDialog then fills the controls, and OnOK reads them back before closing. DDX_Check and
 * DDX_Text copy in the direction m_bSaveAndValidate gives.
 */
#include "framework/Dialog.h"

#include "framework/WinApp.h"

IMPLEMENT_DYNAMIC(CDialog, CWnd)

BEGIN_MESSAGE_MAP(CDialog, CWnd)
    ON_MESSAGE(WM_INITDIALOG, HandleInitDialog)
    ON_COMMAND(IDOK, OnOK)
    ON_COMMAND(IDCANCEL, OnCancel)
END_MESSAGE_MAP()

namespace {

// The dialog window is bound to its object as it is created, so every message reaches
// the object's WindowProc first; what it leaves goes to the dialog manager, which asks
// this procedure, and this procedure leaves everything to the dialog manager's default.
INT_PTR CALLBACK AfxDlgProc(HWND, UINT, WPARAM, LPARAM) { return FALSE; }

}  // namespace

CDialog::CDialog(UINT nIDTemplate, CWnd* pParentWnd)
    : m_lpszTemplateName(MAKEINTRESOURCEA(nIDTemplate)), m_pParentWnd(pParentWnd)
{
}

CDialog::CDialog(LPCSTR lpszTemplateName, CWnd* pParentWnd)
    : m_lpszTemplateName(lpszTemplateName), m_pParentWnd(pParentWnd)
{
}

LPCDLGTEMPLATEA CDialog::LoadTemplate() const
{
    HINSTANCE hRes = AfxGetResourceHandle();
    HRSRC hResource = ::FindResourceA(hRes, m_lpszTemplateName, RT_DIALOG);
    if (!hResource)
        return nullptr;
    HGLOBAL hTemplate = ::LoadResource(hRes, hResource);
    return hTemplate ? static_cast<LPCDLGTEMPLATEA>(::LockResource(hTemplate)) : nullptr;
}

// Returns -1 when the template cannot be loaded, otherwise the system call's result: the value
// given to EndDialog, such as IDOK, or -1 when creation failed.
INT_PTR CDialog::DoModal()
{
    LPCDLGTEMPLATEA pTemplate = LoadTemplate();
    if (!pTemplate)
        return -1;

    HWND hOwner = m_pParentWnd ? m_pParentWnd->m_hWnd : nullptr;
    if (!hOwner) {
        CWnd* pMain = AfxGetMainWnd();
        hOwner = pMain ? pMain->m_hWnd : nullptr;
    }
    // A child window is replaced by its top-level window, the one to be disabled while the modal
    // dialog runs.
    if (hOwner)
        hOwner = ::GetAncestor(hOwner, GA_ROOT);

    m_bModeless = false;
    vtfw::HookWindowCreate(this);
    const INT_PTR result = ::DialogBoxIndirectParamA(AfxGetResourceHandle(), pTemplate, hOwner,
                                                     AfxDlgProc, reinterpret_cast<LPARAM>(this));
    vtfw::UnhookWindowCreate();
    return result;
}

BOOL CDialog::Create(CWnd* pParentWnd)
{
    if (pParentWnd)
        m_pParentWnd = pParentWnd;
    LPCDLGTEMPLATEA pTemplate = LoadTemplate();
    if (!pTemplate) {
        ::SetLastError(ERROR_RESOURCE_NAME_NOT_FOUND);
        return FALSE;
    }
    HWND hOwner = m_pParentWnd ? ::GetAncestor(m_pParentWnd->m_hWnd, GA_ROOT) : nullptr;
    m_bModeless = true;
    vtfw::HookWindowCreate(this);
    HWND hWnd = ::CreateDialogIndirectParamA(AfxGetResourceHandle(), pTemplate, hOwner,
                                             AfxDlgProc, reinterpret_cast<LPARAM>(this));
    // Saved first, since unhooking may change the thread's last error, which the caller is to find
    // as the creation left it.
    const DWORD error = ::GetLastError();
    vtfw::UnhookWindowCreate();
    ::SetLastError(error);
    return hWnd != nullptr;
}

BOOL CDialog::PreTranslateMessage(MSG* pMsg)
{
    // A modal dialog's own loop does this already; the thread's loop sees only
    // modeless ones' messages.
    if (!m_bModeless || !m_hWnd)
        return FALSE;
    if (pMsg->message < WM_KEYFIRST || pMsg->message > WM_KEYLAST)
        return FALSE;
    // IsDialogMessage handles Tab, arrows, Enter and Esc. TRUE means the message has been
    // processed, so it must not be translated or dispatched again.
    return ::IsDialogMessageA(m_hWnd, pMsg);
}

void CDialog::EndDialog(int nResult) { ::EndDialog(m_hWnd, nResult); }

LRESULT CDialog::HandleInitDialog(WPARAM, LPARAM) { return OnInitDialog(); }

BOOL CDialog::OnInitDialog()
{
    UpdateData(FALSE);
    return TRUE;
}

void CDialog::OnOK()
{
    // A missing control makes UpdateData fail, and the dialog then stays open.
    if (!UpdateData(TRUE))
        return;
    EndDialog(IDOK);
}

void CDialog::OnCancel() { EndDialog(IDCANCEL); }

HWND CDataExchange::PrepareCtrl(int nIDC)
{
    m_idLastControl = nIDC;
    HWND hCtl = ::GetDlgItem(m_pDlgWnd->m_hWnd, nIDC);
    if (!hCtl)
        Fail();
    return hCtl;
}

void DDX_Check(CDataExchange* pDX, int nIDC, int& value)
{
    HWND hCtl = pDX->PrepareCtrl(nIDC);
    if (!hCtl)
        return;
    if (pDX->m_bSaveAndValidate)
        value = int(::SendMessageA(hCtl, BM_GETCHECK, 0, 0));
    else
        ::SendMessageA(hCtl, BM_SETCHECK, WPARAM(value), 0);
}

void DDX_Text(CDataExchange* pDX, int nIDC, std::string& value)
{
    HWND hCtl = pDX->PrepareCtrl(nIDC);
    if (!hCtl)
        return;
    if (pDX->m_bSaveAndValidate) {
        const int length = ::GetWindowTextLengthA(hCtl);
        // The extra character holds the NUL that GetWindowText writes: for "abc" length is 3, the
        // buffer 4 and got 3, so the resize drops the NUL.
        value.assign(size_t(length) + 1, '\0');
        const int got = ::GetWindowTextA(hCtl, &value[0], length + 1);
        value.resize(got > 0 ? size_t(got) : 0);
    } else {
        ::SetWindowTextA(hCtl, value.c_str());
    }
}

void DDX_Control(CDataExchange* pDX, int nIDC, CWnd& rControl)
{
    if (rControl.m_hWnd)
        return;  // bound by an earlier exchange
    HWND hCtl = pDX->PrepareCtrl(nIDC);
    // PrepareCtrl has already marked a missing control, so only a refused subclassing is marked
    // here.
    if (hCtl && !rControl.SubclassWindow(hCtl))
        pDX->Fail();
}
