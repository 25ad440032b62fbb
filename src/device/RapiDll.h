// Loads RAPI.DLL on demand, initialises RAPI with a bounded wait for the handheld, and
// frees it again when the last user gives its load back. The library and RAPI's state
// are shared by the process; each object counts the loads it holds.
#pragma once

#include "device/Rapi.h"

class CRapiDll {
public:
    CRapiDll() = default;
    virtual ~CRapiDll();
    CRapiDll(const CRapiDll&) = delete;
    CRapiDll& operator=(const CRapiDll&) = delete;

    // True when RAPI is initialised and this object holds one more load.
    bool Load(DWORD timeoutMs);
    // Gives back one load of this object; the process's last one ends RAPI.
    void Unload();

    HRESULT CeRapiInvoke(const WCHAR* dllPath, const WCHAR* functionName, DWORD cbInput,
                         BYTE* input, DWORD* cbOutput, BYTE** output, IRAPIStream** stream,
                         DWORD reserved);
    HRESULT CeRapiGetError();
    // Ends RAPI's connection without touching the counts (breaks every open stream).
    static HRESULT CeRapiUninit();

    int GetLoads() const { return m_nLoads; }
    static int GetLoadCount();

    // Keeps RAPI.DLL mapped while a caller may still be inside its code after giving its
    // load back (a closing channel waiting for threads inside a stream). False when no
    // library is loaded (nothing to hold). Each true result needs one ReleaseLibrary,
    // which performs a free that the last Unload had to put off.
    static bool HoldLibrary();
    static void ReleaseLibrary();
    // One hold that starts when the library is loaded (now, or by the next Load) and
    // lasts until ReleaseHoldFromLoad: for the threads that load it and live on after
    // their channels have given it back. A library freed under a thread that is still
    // running never hears of that thread's end, and what it keeps for the thread (a
    // thread handle and an event, say) stays in the process for good.
    static void HoldFromLoad();
    static void ReleaseHoldFromLoad();

private:
    // Adds one load when RAPI is up already (under the class-wide lock).
    bool CountIfLoaded();
    // FIRST_LOAD_OURS: this thread is to do the first Load and holds the mark of a load
    // in progress. FIRST_LOAD_COUNTED: another's finished meanwhile and this object now
    // holds one more load. FIRST_LOAD_FAILED: waiting for another's failed or took
    // longer than timeoutMs (logged).
    enum { FIRST_LOAD_FAILED, FIRST_LOAD_OURS, FIRST_LOAD_COUNTED };
    int BeginFirstLoad(DWORD timeoutMs);
    // Takes the mark off; counts this object's load when it succeeded.
    void EndFirstLoad(bool loaded);

    int m_nLoads = 0;
};
