// Holds a critical section for the length of a scope.
#pragma once

#include "net/WinCritSection.h"

class CWinLock {
public:
    explicit CWinLock(CWinCritSection* section) : m_Section(section)
    {
        if (m_Section)
            EnterCriticalSection(&m_Section->m_Section);
    }
    ~CWinLock()
    {
        if (m_Section)
            LeaveCriticalSection(&m_Section->m_Section);
    }
    CWinLock(const CWinLock&) = delete;
    CWinLock& operator=(const CWinLock&) = delete;

private:
    CWinCritSection* m_Section;
};
