// The stream interface that the device-sync software's RAPI hands out for a device
// stream: the COM stream methods plus two of its own. The viewer connection
// (CSocketComm) presents the same method table, so both can be driven alike.
#pragma once

#include <winsock2.h>
#include <windows.h>
#include <objidl.h>

// Read that got no data in time (the socket connection's time-out result).
constexpr HRESULT SC_E_TIMEOUT = static_cast<HRESULT>(0x8000FADEL);
// The same for a write, as a device stream may report it.
constexpr HRESULT SC_E_WRITE_TIMEOUT = static_cast<HRESULT>(0x8000FADFL);

struct IRAPIStream : public IStream {
    virtual HRESULT STDMETHODCALLTYPE SetRapiStat(DWORD flag, DWORD value) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetRapiStat(DWORD flag, DWORD* value) = 0;
};
