// The main window's settings: the Configure command, whose boxes a policy greys, and a
// changed policy (WM_SETTINGCHANGE "Policy"): Log and Enabled read again and applied, and
// what the relay takes at Start weighed against the new values.
#include "shell/MainFrame.h"

#include "diag/Log.h"
#include "diag/Policy.h"
#include "diag/SettingOrder.h"
#include "diag/Settings.h"
#include "shell/ConfigureDlg.h"

void CMainFrame::OnConfigure()
{
    CConfigureDlg dlg;
    const Settled log = LogSetting();
    dlg.m_bEnableLogging = log.value == 1 ? 1 : 0;
    dlg.m_bLoggingByPolicy = log.Forced();
    const Settled notifyNow = SettleSetting(SETTING_NOTIFY), askNow = SettleSetting(SETTING_ASK_BEFORE_CONNECT);
    const bool notify = notifyNow.value == 1, askFirst = askNow.value == 1;
    dlg.m_bNotify = notify ? 1 : 0;
    dlg.m_bNotifyByPolicy = notifyNow.Forced();
    dlg.m_bAskBeforeConnect = askFirst ? 1 : 0;
    dlg.m_bAskByPolicy = askNow.Forced();
    if (dlg.DoModal() != IDOK)
        return;
    // A box the policy sets was greyed: the user's own value stays for the day it goes.
    // Logging follows the box at once, for every thread's next trace (a viewer's trace
    // request adds to it for the rest of its visit).
    if (!log.Forced())
        ChooseLog(dlg.m_bEnableLogging != 0);
    // Stored only when changed from what was shown: a value that the settings file gives
    // is shown, and the user's own value stays what it was unless the user changed the box.
    if ((dlg.m_bNotify != 0) != notify)
        SetNotify(dlg.m_bNotify != 0);
    if ((dlg.m_bAskBeforeConnect != 0) != askFirst)
        SetAskBeforeConnect(dlg.m_bAskBeforeConnect != 0);
    // The next visit's balloons follow at once; the question from the next Start on.
    m_TrayLook.SetNotify(GetNotify());
}

void CMainFrame::OnPolicyChange()
{
    ReadStartPolicies();
    auto said = [](const PolicySwitch& s) { return !s.set ? "not set" : s.malformed ? "malformed" : s.on ? "1" : "0"; };
    // Any program may announce a policy change, as often as it likes: what changed is
    // always written, the same again only a few times a minute.
    const std::string now = std::string(said(m_Policies.log)) + "/" + said(m_Policies.enabled);
    if (now != m_PoliciesSaid || m_SamePoliciesLine.Allow())
        LogAlways("MF::OnPolicyChange:Policy read again: Log %s, Enabled %s", said(m_Policies.log),
                  said(m_Policies.enabled));
    m_PoliciesSaid = now;
    // Notify counts from the next visit: at once when none is under way, else read again
    // by the Start after it.
    if (m_bStarted && m_CommManager.IsConnected())
        m_NotifyAfterVisit = true;
    else
        m_TrayLook.SetNotify(GetNotify());
    if (EnabledForced()) {
        if (m_Policies.enabled.on && !m_bStarted) {
            // This Start reads every value of the relay anew.
            OnStart();
            return;
        }
        if (!m_Policies.enabled.on && m_bStarted) {
            m_CommManager.ReportEndedByPolicy(m_Policies.enabled.where);
            SuspendRelay(SuspendFor::CHOICE);
            return;
        }
    }
    if (m_bStarted)
        ApplyRelayPolicies();
}

void CMainFrame::ApplyRelayPolicies()
{
    switch (m_CommManager.WeighPolicyChange()) {
    case CCommManager::PolicyEffect::UNCHANGED:
        return;
    case CCommManager::PolicyEffect::VIEWER_STAYS:
        // help: troubleshooting.htm
        LogAlways("MF::OnPolicyChange:AllowedViewers, ListenAddress or AskBeforeConnect changed; "
                  "the connected viewer is still allowed and stays, the new values count from "
                  "the end of its visit");
        return;
    case CCommManager::PolicyEffect::END_VIEWER:
        // Said by the comm manager, with the viewer and why.
        RestartRelay();
        return;
    case CCommManager::PolicyEffect::RESTART:
        break;
    }
    // help: troubleshooting.htm
    LogAlways("MF::OnPolicyChange:AllowedViewers, ListenAddress or AskBeforeConnect changed, "
              "starting the listener again");
    // A relay that listens (or sets a visit up) is stopped first; one that retries or was
    // refused by its settings listens nowhere yet and simply starts again, now.
    if (m_StartResult == START_LISTENING)
        RestartRelay();
    else
        StartRelay();
}
