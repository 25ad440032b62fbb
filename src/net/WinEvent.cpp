/*
 * Creating and attaching both close the held handle first, so an object owns at most one handle at
 * a time.
 */
#include "net/WinEvent.h"

void CWinEvent::Create(int kind)
{
    Close();
    if (kind == WE_MANUAL_RESET || kind == WE_AUTO_RESET)
        m_Handle = CreateEventA(nullptr, kind == WE_MANUAL_RESET, FALSE, nullptr);
}

void CWinEvent::Close()
{
    if (m_Handle) {
        CloseHandle(m_Handle);
        m_Handle = nullptr;
    }
}

void CWinEvent::Attach(HANDLE& handle)
{
    Close();
    m_Handle = handle;
}
