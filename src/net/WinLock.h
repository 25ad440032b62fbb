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

// Holds a critical section for the length of a scope if it could be had at once (free, or
// held by this thread already); Held says whether it was.
class CWinTryLock {
public:
    explicit CWinTryLock(CWinCritSection* section)
        : m_Section(section), m_Held(section && TryEnterCriticalSection(&section->m_Section))
    {
    }
    ~CWinTryLock()
    {
        if (m_Held)
            LeaveCriticalSection(&m_Section->m_Section);
    }
    CWinTryLock(const CWinTryLock&) = delete;
    CWinTryLock& operator=(const CWinTryLock&) = delete;
    bool Held() const { return m_Held; }

private:
    CWinCritSection* m_Section;
    bool m_Held;
};
