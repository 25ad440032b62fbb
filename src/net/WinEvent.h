// One owned waitable handle: an event, a thread handle or a socket event object.
#pragma once

#include <winsock2.h>
#include <windows.h>

enum WinEventKind {
    WE_MANUAL_RESET = 0,
    WE_AUTO_RESET = 1,
    WE_NONE = 2,  // any other value acts the same: no handle until Attach
};

class CWinEvent {
public:
    explicit CWinEvent(int kind) { Create(kind); }
    ~CWinEvent() { Close(); }
    CWinEvent(const CWinEvent&) = delete;
    CWinEvent& operator=(const CWinEvent&) = delete;

    // Closes the held handle and creates the one the kind calls for.
    void Create(int kind);
    void Close();
    HANDLE GetHandle() const { return m_Handle; }
    // Takes ownership of handle, closing whatever was held before.
    void Attach(HANDLE& handle);
    bool Set() { return m_Handle && SetEvent(m_Handle); }
    bool Reset() { return m_Handle && ResetEvent(m_Handle); }

private:
    HANDLE m_Handle = nullptr;
};
