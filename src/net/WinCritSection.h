// A critical section, entered only through CWinLock.
#pragma once

#include <windows.h>

// Ties the section's life to the object's, which must therefore outlive its locks. Copying is
// barred because a CRITICAL_SECTION must not be copied.
class CWinCritSection {
public:
    CWinCritSection() { InitializeCriticalSection(&m_Section); }
    virtual ~CWinCritSection() { DeleteCriticalSection(&m_Section); }
    CWinCritSection(const CWinCritSection&) = delete;
    CWinCritSection& operator=(const CWinCritSection&) = delete;

private:
    friend class CWinLock;
    friend class CWinTryLock;
    CRITICAL_SECTION m_Section;
};
