// Loads RAPI.DLL on demand, initialises RAPI with a bounded wait for the handheld, and
// frees it again when the last user gives its load back. The library and RAPI's state
// are shared by the process; each object counts the loads it holds.
#pragma once

#include "device/Rapi.h"

// The vendor's calls that may block for good (CeRapiUninit, a stream's Release, the
// free of the library) never run on their caller's thread, nor under the loader's lock:
// each runs on a thread of its own (RapiHolds.h), which the caller waits for at most
// this long (or less, when told) and otherwise leaves behind with a line. RAPI.DLL stays
// mapped while any of them is inside it.
constexpr DWORD VT_RAPI_CALL_WAIT_MS = 200;
// A Load waits this long at most for a CeRapiUninit that has not returned yet (another
// channel's last Unload, moments ago, on a busy PC); after that the Load fails. Only a
// set-up waits so, never a command: a CancelLoad (RapiHolds.h) ends the wait at once.
constexpr DWORD VT_RAPI_LOAD_UNINIT_WAIT_MS = 3000;

class CRapiDll {
public:
    CRapiDll() = default;
    virtual ~CRapiDll();
    CRapiDll(const CRapiDll&) = delete;
    CRapiDll& operator=(const CRapiDll&) = delete;

    // True when RAPI is initialised and this object holds one more load. Fails at once
    // after CRapiHolds::CancelLoad, and when a CeRapiUninit of the vendor's has not
    // returned within VT_RAPI_LOAD_UNINIT_WAIT_MS.
    bool Load(DWORD timeoutMs);
    // Gives back one load of this object; the process's last one ends RAPI and frees the
    // library, on a thread of their own that is waited for at most waitMs.
    void Unload(DWORD waitMs = VT_RAPI_CALL_WAIT_MS);

    HRESULT CeRapiInvoke(const WCHAR* dllPath, const WCHAR* functionName, DWORD cbInput,
                         BYTE* input, DWORD* cbOutput, BYTE** output, IRAPIStream** stream,
                         DWORD reserved);
    HRESULT CeRapiGetError();
    // Ends RAPI's connection without touching the counts (breaks every open stream, if
    // the library does so), on a thread of its own waited for at most waitMs. E_FAIL when
    // no library is loaded; S_FALSE (with a line), and no call, while an earlier
    // CeRapiUninit has not returned: at most one is ever in flight, so that a library
    // that keeps it adds no thread at each Stop.
    static HRESULT CeRapiUninit(DWORD waitMs = VT_RAPI_CALL_WAIT_MS);

    int GetLoads() const { return m_nLoads; }
    static int GetLoadCount();

private:
    // Adds one load when RAPI is up already (under the class-wide lock).
    bool CountIfLoaded();
    // FIRST_LOAD_OURS: this thread is to do the first Load and holds the mark of a load
    // in progress. FIRST_LOAD_COUNTED: another's finished meanwhile and this object now
    // holds one more load. FIRST_LOAD_FAILED: waiting for another's failed or took
    // longer than timeoutMs (logged).
    enum { FIRST_LOAD_FAILED, FIRST_LOAD_OURS, FIRST_LOAD_COUNTED };
    int BeginFirstLoad(DWORD timeoutMs, DWORD uninitDeadline);
    // Takes the mark off; counts this object's load when it succeeded.
    void EndFirstLoad(bool loaded);

    int m_nLoads = 0;
};
