// The Configure dialog: the one option the user can change, trace logging.
#pragma once

#include "framework/Dialog.h"

class CConfigureDlg : public CDialog {
public:
    explicit CConfigureDlg(CWnd* pParent = nullptr);

    // The check box: 1 ticked, 0 unticked. The caller fills it before DoModal and reads
    // it after IDOK.
    BOOL m_bEnableLogging;
    // The administrator set the logging by policy: the box shows it, greyed, with a note.
    bool m_bLoggingByPolicy = false;

protected:
    void DoDataExchange(CDataExchange* pDX) override;
    BOOL OnInitDialog() override;
};
