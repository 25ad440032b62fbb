/*
 * Looks up handlers in the chained message maps and routes commands through them. OnCmdMsg finds a
 * WM_COMMAND entry and either reports it or calls its thunk. CCmdUI::DoUpdate sends its update
 * request along the same route, so a menu item's state comes from the targets the command itself
 * would reach.
 */
#include "framework/CmdTarget.h"

const CRuntimeClass CObject::classCObject = {"CObject", int(sizeof(CObject)), nullptr, nullptr};

IMPLEMENT_DYNAMIC(CCmdTarget, CObject)

const AFX_MSGMAP* CCmdTarget::GetThisMessageMap()
{
    static const AFX_MSGMAP_ENTRY entries[] = {{0, 0, 0, 0, nullptr, nullptr}};
    // The null base getter ends the walk that both Find methods make up the chain.
    static const AFX_MSGMAP map = {nullptr, &entries[0]};
    return &map;
}

const AFX_MSGMAP* CCmdTarget::GetMessageMap() const { return GetThisMessageMap(); }

const AFX_MSGMAP_ENTRY* CCmdTarget::FindMessageEntry(UINT nMessage, UINT nCode, UINT nID) const
{
    // Derived maps come first, so a derived class's entry hides its base's.
    for (const AFX_MSGMAP* map = GetMessageMap(); map;
         map = map->pfnGetBaseMap ? map->pfnGetBaseMap() : nullptr) {
        for (const AFX_MSGMAP_ENTRY* e = map->lpEntries; e->pfn; ++e) {
            // Both ends of the id range count: an entry from 100 to 105 matches 105 but not 106.
            // Registered entries are left to FindRegisteredEntry.
            if (!e->pnRegistered && e->nMessage == nMessage && e->nCode == nCode &&
                e->nID <= nID && nID <= e->nLastID)
                return e;
        }
    }
    return nullptr;
}

const AFX_MSGMAP_ENTRY* CCmdTarget::FindRegisteredEntry(UINT nMessage) const
{
    // A variable left at 0 by a failed registration would otherwise match message 0 (WM_NULL).
    if (nMessage == 0)
        return nullptr;
    for (const AFX_MSGMAP* map = GetMessageMap(); map;
         map = map->pfnGetBaseMap ? map->pfnGetBaseMap() : nullptr) {
        for (const AFX_MSGMAP_ENTRY* e = map->lpEntries; e->pfn; ++e) {
            if (e->pnRegistered && *e->pnRegistered == nMessage)
                return e;
        }
    }
    return nullptr;
}

BOOL CCmdTarget::OnCmdMsg(UINT nID, int nCode, void* pExtra, AFX_CMDHANDLERINFO* pHandlerInfo)
{
    const AFX_MSGMAP_ENTRY* e = FindMessageEntry(WM_COMMAND, UINT(nCode), nID);
    if (!e)
        return FALSE;
    if (pHandlerInfo) {
        pHandlerInfo->pTarget = this;
        pHandlerInfo->pfn = e->pfn;
        return TRUE;
    }
    AFX_MSGCALL call = {WM_COMMAND, WPARAM(nID), 0, pExtra, 0};
    return e->pfn(this, call);
}

void CCmdUI::Enable(BOOL bOn)
{
    if (m_hMenu)
        ::EnableMenuItem(m_hMenu, m_nIndex, MF_BYPOSITION | (bOn ? MF_ENABLED : (MF_DISABLED | MF_GRAYED)));
    m_bEnableChanged = TRUE;
}

void CCmdUI::SetCheck(int nCheck)
{
    if (m_hMenu)
        ::CheckMenuItem(m_hMenu, m_nIndex, MF_BYPOSITION | (nCheck ? MF_CHECKED : MF_UNCHECKED));
}

BOOL CCmdUI::DoUpdate(CCmdTarget* pTarget, BOOL bDisableIfNoHandler)
{
    m_bEnableChanged = FALSE;
    BOOL bHandled = pTarget->OnCmdMsg(m_nID, CN_UPDATE_COMMAND_UI, this, nullptr);
    // Enable sets m_bEnableChanged, so an update handler that only calls SetCheck still gets the
    // automatic enabling. Passing info makes OnCmdMsg look for the handler without running the
    // command.
    if (bDisableIfNoHandler && !m_bEnableChanged) {
        AFX_CMDHANDLERINFO info = {nullptr, nullptr};
        Enable(pTarget->OnCmdMsg(m_nID, CN_COMMAND, nullptr, &info));
    }
    return bHandled;
}
