// The Configure dialog: trace logging, and what the person at the PC is told and asked.
#pragma once

#include "framework/Dialog.h"

class CConfigureDlg : public CDialog {
public:
    explicit CConfigureDlg(CWnd* pParent = nullptr);

    // The check box: 1 ticked, 0 unticked. The caller fills it before DoModal and reads
    // it after IDOK.
    BOOL m_bEnableLogging;
    // The administrator set it by policy: the box shows it, greyed, with a note.
    bool m_bLoggingByPolicy = false;
    bool m_bNotifyByPolicy = false;
    bool m_bAskByPolicy = false;
    // Balloons when a viewer connects or leaves; the question before one takes control.
    BOOL m_bNotify;
    BOOL m_bAskBeforeConnect;

protected:
    void DoDataExchange(CDataExchange* pDX) override;
    BOOL OnInitDialog() override;
};
