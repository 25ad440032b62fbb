#include "shell/MainFrame.h"

#include "diag/Log.h"
#include "diag/Settings.h"
#include "framework/WinApp.h"
#include "res/resource.h"
#include "shell/ConfigureDlg.h"

#include <htmlhelp.h>

#include <string.h>

IMPLEMENT_DYNAMIC(CMainFrame, CFrameWnd)

namespace {

constexpr size_t PATH_BUFFER = MAX_PATH;  // 260, as every path buffer of the program

const UINT TRAY_STATES[] = {IDR_STATE_CONNECTED,     IDR_STATE_WAITING,
                            IDR_STATE_SUSPENDED,     IDR_STATE_NEGOTIATING_1,
                            IDR_STATE_NEGOTIATING_2, IDR_STATE_NEGOTIATING_3};

// Writes into out (size bytes) the executable's directory followed by name, or the bare
// name when the executable's name cannot be read, holds no backslash, or the whole would
// not fit: then the file is used from the current directory rather than from a cut-off
// path.
void PathBesideExecutable(const char* name, char* out, size_t size)
{
    const size_t nameLength = strlen(name);
    if (nameLength + 1 > size)
        return;
    memcpy(out, name, nameLength + 1);

    char module[PATH_BUFFER];
    const DWORD length = ::GetModuleFileNameA(nullptr, module, DWORD(sizeof module));
    // A name that filled the buffer was cut short (older systems do not even terminate
    // it): its directory is not ours to trust.
    if (length == 0 || length >= sizeof module)
        return;
    module[length] = '\0';
    const char* lastBackslash = strrchr(module, '\\');
    if (!lastBackslash)
        return;
    const size_t dirLength = size_t(lastBackslash + 1 - module);
    if (dirLength + nameLength + 1 > size)
        return;
    memcpy(out, module, dirLength);
    memcpy(out + dirLength, name, nameLength + 1);
}

UINT TrayStateQueryMessage()
{
    static const UINT message = ::RegisterWindowMessageA(VT_TRAY_STATE_QUERY);
    return message;
}

UINT TrayTipQueryMessage()
{
    static const UINT message = ::RegisterWindowMessageA(VT_TRAY_TIP_QUERY);
    return message;
}

// The relay's way to the main window: the frame that is the application's main window.
BridgeWindow MainFrameAccessor()
{
    CWnd* pMain = AfxGetMainWnd();
    if (!pMain || !pMain->IsKindOf(RUNTIME_CLASS(CMainFrame)))
        return BridgeWindow{};
    CMainFrame* pFrame = static_cast<CMainFrame*>(pMain);
    return BridgeWindow{pFrame->m_hWnd, &pFrame->m_TrayIcon};
}

// HTML Help is loaded when first asked for, so that a system without it costs nothing
// and shows nothing. The library stays loaded: its viewer runs in our process.
using HtmlHelpFn = HWND(WINAPI*)(HWND, LPCSTR, UINT, DWORD_PTR);

HtmlHelpFn HtmlHelpEntry()
{
    static HtmlHelpFn entry = [] {
        HMODULE library = ::LoadLibraryA("hhctrl.ocx");
        return library ? reinterpret_cast<HtmlHelpFn>(
                             reinterpret_cast<void*>(::GetProcAddress(library, "HtmlHelpA")))
                       : nullptr;
    }();
    return entry;
}

}  // namespace

BEGIN_MESSAGE_MAP(CMainFrame, CFrameWnd)
    ON_WM_CREATE()
    ON_COMMAND(ID_BRIDGE_START, OnStart)
    ON_COMMAND(ID_APP_EXIT, OnExit)
    ON_COMMAND(ID_BRIDGE_SUSPEND, OnSuspend)
    ON_UPDATE_COMMAND_UI(ID_BRIDGE_START, OnUpdateStart)
    ON_UPDATE_COMMAND_UI(ID_BRIDGE_SUSPEND, OnUpdateSuspend)
    ON_COMMAND(ID_BRIDGE_CONFIGURE, OnConfigure)
    ON_MESSAGE(WM_TRAY_NOTIFY, OnTrayNotify)
    ON_WM_CLOSE()
    ON_COMMAND(ID_HELP, OnHelpContents)
    ON_MESSAGE(WM_BRIDGE_RESTART, OnBridgeRestart)
END_MESSAGE_MAP()

CMainFrame::CMainFrame() : m_TrayIcon(IDR_TRAY), m_bStarted(0)
{
    PathBesideExecutable("VTBridge.log", g_LogPath, sizeof g_LogPath);
    g_LogEnabled = GetLog() ? 1 : 0;
    m_nTaskbarCreatedMsg = 0;
    SetBridgeWindowAccessor(&MainFrameAccessor);
}

CMainFrame::~CMainFrame()
{
    // Normally OnClose has stopped the relay already and this is a no-op. A failed
    // start-up destroys the frame without WM_CLOSE, and the relay's threads must not
    // outlive the engine they work in.
    m_CommManager.Stop();
}

BOOL CMainFrame::PreCreateWindow(CREATESTRUCTA& cs)
{
    cs.lpszName = MAIN_WINDOW_NAME;
    return CFrameWnd::PreCreateWindow(cs);
}

int CMainFrame::OnCreate(LPCREATESTRUCTA lpCreateStruct)
{
    if (CFrameWnd::OnCreate(lpCreateStruct) == -1)
        return -1;

    // A double click opens the menu, like a single one.
    m_TrayIcon.m_bDefaultItem = FALSE;
    m_TrayIcon.SetOwnerWindow(this, WM_TRAY_NOTIFY);
    m_bStarted = 0;
    m_TrayIcon.ShowState(IDR_STATE_SUSPENDED);
    m_nTaskbarCreatedMsg = ::RegisterWindowMessageA("TaskbarCreated");

    if (!GetEnabled())
        return 0;
    m_TrayIcon.ShowState(IDR_STATE_SUSPENDED);
    m_bStarted = 1;
    ShowStarted(m_CommManager.Start());
    return 0;
}

void CMainFrame::OnStart()
{
    m_TrayIcon.ShowState(IDR_STATE_SUSPENDED);
    m_bStarted = 1;
    ShowStarted(m_CommManager.Start());
}

void CMainFrame::ShowStarted(bool listening)
{
    // The relay counts as started either way (Suspend, then Start, tries again), but
    // when the settings keep it from listening Waiting would be a lie.
    m_TrayIcon.ShowState(listening ? IDR_STATE_WAITING : IDR_STATE_SUSPENDED);
}

void CMainFrame::OnSuspend()
{
    // Stop blocks this thread; the animation runs on its own and shows that we work.
    m_TrayIcon.Animate(IDR_STATE_NEGOTIATING_1, IDR_STATE_NEGOTIATING_3);
    m_CommManager.Stop();
    m_bStarted = 0;
    m_TrayIcon.StopAndShowState(IDR_STATE_SUSPENDED);
}

void CMainFrame::OnUpdateStart(CCmdUI* pCmdUI) { pCmdUI->Enable(m_bStarted == 0); }

void CMainFrame::OnUpdateSuspend(CCmdUI* pCmdUI) { pCmdUI->Enable(m_bStarted != 0); }

void CMainFrame::OnConfigure()
{
    CConfigureDlg dlg;
    dlg.m_bEnableLogging = GetLog() ? 1 : 0;
    if (dlg.DoModal() != IDOK)
        return;
    SetLog(dlg.m_bEnableLogging != 0);
    // At once, for every thread's next trace; the setting is for the runs to come.
    g_LogEnabled = dlg.m_bEnableLogging ? 1 : 0;
}

LRESULT CMainFrame::OnBridgeRestart(WPARAM, LPARAM)
{
    m_CommManager.Stop();
    m_TrayIcon.StopAndShowState(IDR_STATE_SUSPENDED);
    m_TrayIcon.ShowState(IDR_STATE_SUSPENDED);
    m_bStarted = 1;
    ShowStarted(m_CommManager.Start());
    return 0;
}

void CMainFrame::OnExit()
{
    // The next run starts the relay by itself exactly when it runs now.
    SetEnabled(m_bStarted != 0);
    SendMessage(WM_CLOSE);
}

void CMainFrame::OnClose()
{
    if (m_TrayIcon.m_bBusy) {
        // A command's dialog is open below us on this thread's stack, and its handler
        // still has to return into this object: end the dialog as Cancel would, and
        // close once the command is over.
        HWND hPopup = ::GetLastActivePopup(m_hWnd);
        if (hPopup && hPopup != m_hWnd)
            ::PostMessageA(hPopup, WM_COMMAND, IDCANCEL, 0);
        PostMessage(WM_CLOSE);
        return;
    }
    m_CommManager.Stop();
    m_TrayIcon.RemoveIcon();
    CFrameWnd::OnClose();
}

void CMainFrame::OnHelpContents()
{
    char path[PATH_BUFFER];
    PathBesideExecutable("VTBridge.chm", path, sizeof path);
    // Without the help file or HTML Help nothing shows, and nothing needs to.
    if (HtmlHelpFn htmlHelp = HtmlHelpEntry())
        htmlHelp(nullptr, path, HH_DISPLAY_TOC, 0);
}

LRESULT CMainFrame::OnTrayNotify(WPARAM wParam, LPARAM lParam)
{
    return m_TrayIcon.HandleNotify(wParam, lParam);
}

BOOL CMainFrame::OnCommand(WPARAM wParam, LPARAM lParam)
{
    // Exit destroys the frame and its tray icon before it returns: nothing to reset.
    if (wParam == ID_APP_EXIT)
        return CFrameWnd::OnCommand(wParam, lParam);

    // While a command runs (a dialog's modal loop, the blocking Stop of Suspend) a click
    // on the icon only brings us forward. A command run inside another's dialog leaves
    // the flag as that one needs it.
    const BOOL bWasBusy = m_TrayIcon.m_bBusy;
    m_TrayIcon.m_bBusy = TRUE;
    const BOOL bHandled = CFrameWnd::OnCommand(wParam, lParam);
    m_TrayIcon.m_bBusy = bWasBusy;
    return bHandled;
}

UINT CMainFrame::CurrentTrayState()
{
    const HICON hShown = m_TrayIcon.m_iconData.hIcon;
    if (!hShown)
        return 0;
    // State icons are shared: loading one again gives the handle the tray icon holds. In a
    // build for another language the icon shown from start-up came from the executable,
    // the later ones from the language library: look in both.
    const HINSTANCE modules[] = {AfxGetResourceHandle(), AfxGetInstanceHandle()};
    for (HINSTANCE module : modules) {
        for (UINT id : TRAY_STATES) {
            if (::LoadImageA(module, MAKEINTRESOURCEA(id), IMAGE_ICON, 16, 16,
                             LR_SHARED | LR_VGACOLOR) == hShown)
                return id;
        }
    }
    return 0;
}

LRESULT CMainFrame::WindowProc(UINT message, WPARAM wParam, LPARAM lParam)
{
    if (message != 0 && message == TrayStateQueryMessage())
        return LRESULT(CurrentTrayState());
    if (message != 0 && message == TrayTipQueryMessage()) {
        // Diagnostic query, like the one above: the tooltip as the tray record holds it.
        HWND hAsker = reinterpret_cast<HWND>(wParam);
        if (!::IsWindow(hAsker))
            return 0;
        const std::string tip = m_TrayIcon.CurrentTip();
        COPYDATASTRUCT data = {message, DWORD(tip.size() + 1), const_cast<char*>(tip.c_str())};
        ::SendMessageA(hAsker, WM_COPYDATA, WPARAM(m_hWnd), LPARAM(&data));
        return 1;
    }

    if (m_nTaskbarCreatedMsg != 0 && message == m_nTaskbarCreatedMsg) {
        // Explorer has restarted with an empty notification area: show ourselves again.
        UINT id = IDR_STATE_SUSPENDED;
        if (m_bStarted && !m_CommManager.m_StartRefused)
            id = m_CommManager.m_UITCPThread.m_Listening ? IDR_STATE_WAITING : IDR_STATE_CONNECTED;
        // The new area refuses the delete, and the tray icon then adds the icon anew.
        m_TrayIcon.RemoveIcon();
        if (m_TrayIcon.m_bAnimating)
            id = m_TrayIcon.m_nAnimCurrent;
        // The broadcast also comes when the area kept our icon (the delete above then
        // worked and the modify fails): the failure forgets the handle, so a second
        // attempt adds the icon.
        if (!m_TrayIcon.ShowState(id))
            m_TrayIcon.ShowState(id);
    }
    return CFrameWnd::WindowProc(message, wParam, lParam);
}
