// What the bridge has said about a value it works around (a malformed limit, a settings
// entry passed over): values read at each question, visit or menu would otherwise put the
// same line and event into the logs at every visit, and an administrator's real news would
// drown in them. A slip is said the first time, and again only when it changes (another
// place, another flaw) or after the value was read sound or was gone.
#pragma once

#include <map>
#include <mutex>
#include <string>

class CSlipNotes {
public:
    // True when this slip of the value (how: where and what is wrong) is news: the
    // caller says it. Any thread.
    bool FirstSaying(const std::string& name, const std::string& how);
    // The value was read sound or was gone: its next slip is news again.
    void Forget(const std::string& name);
    // Every value's (a test that lays the same slip again).
    void ForgetAll();

private:
    std::mutex m_Lock;
    std::map<std::string, std::string> m_Said;  // name -> the slip last said
};

// The program's one memory of slips said.
CSlipNotes& SlipNotes();
