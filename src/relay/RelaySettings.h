// What a run of the relay takes from the settings at its Start: who may control the
// handheld (AllowedViewers) and the address to listen on (ListenAddress), by policy, in
// the settings file beside the program or as the machine's value, read anew at every
// Start; and how a policy change announced later weighs against what was taken.
#pragma once

#include "diag/Policy.h"
#include "net/ViewerAccess.h"

#include <winsock2.h>

#include <string>

class CSocketComm;

class CRelaySettings {
public:
    // Reads the settings, says in the log what is wrong with them, and keeps what the
    // run goes by; false when they keep the relay from listening.
    bool Read();
    // The last Read found the settings file held by another program (and said so once):
    // a later try may read it.
    bool IniBusy() const { return m_IniBusy; }
    // Who may connect, as the last Read took it.
    const CViewerAccess& Access() const { return m_Access; }
    // The address to listen on (host byte order), as the last Read took it.
    unsigned long ListenAddress() const { return m_ListenAddress; }
    // The always-written line that names the allow list in effect and its source.
    void LogAccessInEffect() const;

    // A policy change announced while the relay runs, from the main window's thread: the
    // policy's AllowedViewers, ListenAddress and AskBeforeConnect as they lie now, weighed
    // against what the last Read took. With a viewer connected (on uiSocket), the settings
    // the next Start would take are read (without a line) to see whether they still let it
    // in; one they exclude is said in the log and the Event Log, and the caller ends it.
    enum class PolicyEffect {
        UNCHANGED,     // nothing the relay takes has changed
        RESTART,       // changed, and no viewer is connected: Start again now
        VIEWER_STAYS,  // changed, but the connected viewer is still let in; the Start
                       // after its visit takes the new values
        END_VIEWER,    // changed, and the connected viewer is not let in any more
    };
    PolicyEffect WeighPolicyChange(bool connected, const CSocketComm& uiSocket);

private:
    // Where the list in effect came from, highest first.
    enum AccessFrom { ACCESS_FROM_POLICY, ACCESS_FROM_INI, ACCESS_FROM_MACHINE, ACCESS_FROM_DEFAULT };
    // What that reading finds. listRefusesAll: the list (or the file it lies in) is
    // unusable, so that no viewer is let in whatever the address.
    struct AccessSettings {
        CViewerAccess access;
        std::string text;  // the list as written; empty: every address
        AccessFrom from = ACCESS_FROM_DEFAULT;
        std::string where;  // the registry key of a list from the policy or the machine
        bool iniPresent = false;
        bool listRefusesAll = false;
        // The file could not be read because another program holds it open without
        // sharing it (a scanner, a backup, an editor): a later try may read it.
        bool iniBusy = false;
        unsigned long listenAddress = INADDR_ANY;  // host byte order
    };
    // The reading itself; say: log and report what is wrong (false: only look).
    bool ReadAccessSettings(AccessSettings* into, bool say);
    // Takes a list as the access check; on a bad item logs it (with say) with where (the
    // value's name and place) and refuses everyone.
    bool TakeViewerList(AccessSettings* into, bool say, const std::string& text, AccessFrom from,
                        const std::string& where, const std::string& source);

    // Read by Start on the main thread before the UI TCP thread runs; used by it.
    CViewerAccess m_Access;
    std::string m_AccessText;   // the list as written; empty: every address
    bool m_IniPresent = false;  // the settings file is there
    AccessFrom m_AccessFrom = ACCESS_FROM_DEFAULT;
    std::string m_AccessWhere;  // the registry key of a list from the policy or the machine
    unsigned long m_ListenAddress = INADDR_ANY;  // host byte order
    // The policy's values as the last reading of the settings found them.
    RelayPolicies m_TakenPolicies;
    bool m_IniBusy = false;
};
