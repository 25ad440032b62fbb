// Message maps, command routing and command-update handlers.
//
// A message map is a static table per class, chained to its base class's table. Each
// entry names a message (or command id range with a notification code) and a small
// typed thunk that calls the handler with the right arguments; the thunks are generated
// from the member pointers in the map macros, so a handler of the wrong signature does
// not compile.
#pragma once

#include "framework/Object.h"

#include <windows.h>

class CCmdTarget;
class CCmdUI;
class CDC;

// Notification codes of WM_COMMAND entries besides the controls' own codes.
constexpr int CN_COMMAND = 0;             // menu item, accelerator, button click
constexpr int CN_UPDATE_COMMAND_UI = -1;  // "is this command enabled?" (pExtra: CCmdUI*)

// Messages a control gets back from its parent ("reflected") are mapped at this offset.
constexpr UINT WM_REFLECT_BASE = WM_USER + 0x7C00;
// All WM_CTLCOLOR* requests share one reflected entry.
constexpr UINT VT_WM_CTLCOLOR = 0x0019;

// One dispatched call: what the thunk gets and where it leaves its result.
struct AFX_MSGCALL {
    UINT message;
    WPARAM wParam;
    LPARAM lParam;
    void* pExtra;
    LRESULT result;
};

// Returns FALSE when the handler declined (for example a colour handler returning no
// brush), so that default processing goes on.
using AFX_PTHUNK = BOOL (*)(CCmdTarget* pTarget, AFX_MSGCALL& call);

struct AFX_MSGMAP_ENTRY {
    UINT nMessage;  // window message, WM_COMMAND, or WM_REFLECT_BASE + message
    UINT nCode;     // notification code (commands and reflected notifications)
    UINT nID;       // first command id
    UINT nLastID;   // last command id
    AFX_PTHUNK pfn;
    // A registered message (ON_REGISTERED_MESSAGE): the variable that holds its id, read
    // as the message comes; nMessage is 0 then. Null for every other entry.
    const UINT* pnRegistered;
};

struct AFX_MSGMAP {
    const AFX_MSGMAP* (*pfnGetBaseMap)();
    const AFX_MSGMAP_ENTRY* lpEntries;
};

// Filled instead of calling the handler when OnCmdMsg is asked only whether one exists.
struct AFX_CMDHANDLERINFO {
    CCmdTarget* pTarget;
    AFX_PTHUNK pfn;
};

#define afx_msg

#define DECLARE_MESSAGE_MAP()                               \
protected:                                                  \
    static const AFX_MSGMAP* GetThisMessageMap();           \
    const AFX_MSGMAP* GetMessageMap() const override;

#define BEGIN_MESSAGE_MAP(theClass, baseClass)                                   \
    const AFX_MSGMAP* theClass::GetMessageMap() const { return GetThisMessageMap(); } \
    const AFX_MSGMAP* theClass::GetThisMessageMap()                              \
    {                                                                            \
        typedef theClass ThisClass;                                              \
        typedef baseClass TheBaseClass;                                          \
        static const AFX_MSGMAP_ENTRY _messageEntries[] = {

#define END_MESSAGE_MAP()                                                        \
            {0, 0, 0, 0, nullptr, nullptr}};                                              \
        static const AFX_MSGMAP messageMap = {&TheBaseClass::GetThisMessageMap,  \
                                              &_messageEntries[0]};              \
        return &messageMap;                                                      \
    }

namespace vtfw {

template <class T, auto F>
BOOL ThunkVoid(CCmdTarget* p, AFX_MSGCALL&)
{
    (static_cast<T*>(p)->*F)();
    return TRUE;
}

template <class T, auto F>
BOOL ThunkCmdUI(CCmdTarget* p, AFX_MSGCALL& c)
{
    (static_cast<T*>(p)->*F)(static_cast<CCmdUI*>(c.pExtra));
    return TRUE;
}

template <class T, auto F>
BOOL ThunkMessage(CCmdTarget* p, AFX_MSGCALL& c)
{
    c.result = (static_cast<T*>(p)->*F)(c.wParam, c.lParam);
    return TRUE;
}

template <class T, auto F>
BOOL ThunkCreate(CCmdTarget* p, AFX_MSGCALL& c)
{
    c.result = (static_cast<T*>(p)->*F)(reinterpret_cast<LPCREATESTRUCTA>(c.lParam));
    return TRUE;
}

template <class T, auto F>
BOOL ThunkTimer(CCmdTarget* p, AFX_MSGCALL& c)
{
    (static_cast<T*>(p)->*F)(static_cast<UINT_PTR>(c.wParam));
    return TRUE;
}

template <class T, auto F>
BOOL ThunkInitMenuPopup(CCmdTarget* p, AFX_MSGCALL& c)
{
    (static_cast<T*>(p)->*F)(reinterpret_cast<HMENU>(c.wParam), UINT(LOWORD(c.lParam)),
                             BOOL(HIWORD(c.lParam)));
    return TRUE;
}

// The system's own handling follows the handler (FALSE), as it did before there was one.
template <class T, auto F>
BOOL ThunkSettingChange(CCmdTarget* p, AFX_MSGCALL& c)
{
    (static_cast<T*>(p)->*F)(UINT(c.wParam), reinterpret_cast<LPCSTR>(c.lParam));
    return FALSE;
}

// Defined with CDC (DC.h): wraps the colour request's device context.
BOOL CallCtlColor(CCmdTarget* p, AFX_MSGCALL& c, HBRUSH (*call)(CCmdTarget*, CDC*, UINT));

template <class T, auto F>
HBRUSH CallCtlColorOf(CCmdTarget* p, CDC* pDC, UINT nCtlColor)
{
    return (static_cast<T*>(p)->*F)(pDC, nCtlColor);
}

template <class T, auto F>
BOOL ThunkCtlColor(CCmdTarget* p, AFX_MSGCALL& c)
{
    return CallCtlColor(p, c, &CallCtlColorOf<T, F>);
}

}  // namespace vtfw

// void memberFxn()
#define ON_COMMAND(id, memberFxn) \
    {WM_COMMAND, UINT(CN_COMMAND), UINT(id), UINT(id), &vtfw::ThunkVoid<ThisClass, &ThisClass::memberFxn>, nullptr},
// void memberFxn(CCmdUI* pCmdUI)
#define ON_UPDATE_COMMAND_UI(id, memberFxn)                  \
    {WM_COMMAND, UINT(CN_UPDATE_COMMAND_UI), UINT(id), UINT(id), \
     &vtfw::ThunkCmdUI<ThisClass, &ThisClass::memberFxn>, nullptr},
// LRESULT memberFxn(WPARAM, LPARAM)
#define ON_MESSAGE(message, memberFxn) \
    {UINT(message), 0, 0, 0, &vtfw::ThunkMessage<ThisClass, &ThisClass::memberFxn>, nullptr},
// LRESULT memberFxn(WPARAM, LPARAM) for the registered message whose id nMessageVariable
// (a const UINT, set by RegisterWindowMessage) holds; an id of 0 (registration failed)
// matches nothing.
#define ON_REGISTERED_MESSAGE(nMessageVariable, memberFxn) \
    {0, 0, 0, 0, &vtfw::ThunkMessage<ThisClass, &ThisClass::memberFxn>, &(nMessageVariable)},
// void OnSettingChange(UINT uFlags, LPCSTR lpszSection); the default handling follows.
#define ON_WM_SETTINGCHANGE() \
    {WM_SETTINGCHANGE, 0, 0, 0, &vtfw::ThunkSettingChange<ThisClass, &ThisClass::OnSettingChange>, nullptr},
// int OnCreate(LPCREATESTRUCT)
#define ON_WM_CREATE() {WM_CREATE, 0, 0, 0, &vtfw::ThunkCreate<ThisClass, &ThisClass::OnCreate>, nullptr},
// void OnClose()
#define ON_WM_CLOSE() {WM_CLOSE, 0, 0, 0, &vtfw::ThunkVoid<ThisClass, &ThisClass::OnClose>, nullptr},
// void OnPaint()
#define ON_WM_PAINT() {WM_PAINT, 0, 0, 0, &vtfw::ThunkVoid<ThisClass, &ThisClass::OnPaint>, nullptr},
// void OnTimer(UINT_PTR nIDEvent)
#define ON_WM_TIMER() {WM_TIMER, 0, 0, 0, &vtfw::ThunkTimer<ThisClass, &ThisClass::OnTimer>, nullptr},
// void OnInitMenuPopup(HMENU hPopup, UINT nIndex, BOOL bSysMenu)
#define ON_WM_INITMENUPOPUP() \
    {WM_INITMENUPOPUP, 0, 0, 0, &vtfw::ThunkInitMenuPopup<ThisClass, &ThisClass::OnInitMenuPopup>, nullptr},
// In a control's own map: HBRUSH CtlColor(CDC* pDC, UINT nCtlColor); a null brush lets the
// parent colour the control the default way.
#define ON_WM_CTLCOLOR_REFLECT() \
    {WM_REFLECT_BASE + VT_WM_CTLCOLOR, 0, 0, 0, &vtfw::ThunkCtlColor<ThisClass, &ThisClass::CtlColor>, nullptr},
// In a control's own map: void memberFxn() for the control's notification code wNotifyCode.
#define ON_CONTROL_REFLECT(wNotifyCode, memberFxn) \
    {WM_REFLECT_BASE + WM_COMMAND, UINT(wNotifyCode), 0, 0, &vtfw::ThunkVoid<ThisClass, &ThisClass::memberFxn>, nullptr},

class CCmdTarget : public CObject {
    DECLARE_DYNAMIC(CCmdTarget)
public:
    CCmdTarget() = default;

    // Routes a command (or a command-update request) to this object's map. Derived
    // classes extend the route (the frame goes on to the application object). With
    // pHandlerInfo set, only reports whether a handler exists.
    virtual BOOL OnCmdMsg(UINT nID, int nCode, void* pExtra, AFX_CMDHANDLERINFO* pHandlerInfo);

    // The entry for (message, code, id) in this object's map or its bases'; null if none.
    const AFX_MSGMAP_ENTRY* FindMessageEntry(UINT nMessage, UINT nCode, UINT nID) const;
    // The entry for the registered message nMessage in this object's map or its bases'.
    const AFX_MSGMAP_ENTRY* FindRegisteredEntry(UINT nMessage) const;

protected:
    static const AFX_MSGMAP* GetThisMessageMap();
    virtual const AFX_MSGMAP* GetMessageMap() const;
};

// The state of one user-interface item (here: a popup menu item) as command-update
// handlers see it while the menu opens.
class CCmdUI {
public:
    UINT m_nID = 0;
    UINT m_nIndex = 0;
    HMENU m_hMenu = nullptr;
    BOOL m_bEnableChanged = FALSE;

    virtual ~CCmdUI() = default;
    virtual void Enable(BOOL bOn = TRUE);
    virtual void SetCheck(int nCheck = 1);

    // Asks pTarget's route for an update handler; with none, and bDisableIfNoHandler,
    // the item is enabled exactly when some command handler exists for it.
    BOOL DoUpdate(CCmdTarget* pTarget, BOOL bDisableIfNoHandler);
};
