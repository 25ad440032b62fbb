#include "diag/SlipNotes.h"

bool CSlipNotes::FirstSaying(const std::string& name, const std::string& how)
{
    std::lock_guard<std::mutex> hold(m_Lock);
    auto said = m_Said.find(name);
    if (said != m_Said.end() && said->second == how)
        return false;
    m_Said[name] = how;
    return true;
}

void CSlipNotes::Forget(const std::string& name)
{
    std::lock_guard<std::mutex> hold(m_Lock);
    m_Said.erase(name);
}

void CSlipNotes::ForgetAll()
{
    std::lock_guard<std::mutex> hold(m_Lock);
    m_Said.clear();
}

CSlipNotes& SlipNotes()
{
    // Made at its first use and never destroyed: relay threads left behind may still
    // read a value while the program ends.
    static CSlipNotes* notes = new CSlipNotes;
    return *notes;
}
