#include "device/RapiDll.h"

#include "device/RapiHolds.h"
#include "diag/EventLog.h"
#include "diag/Library.h"
#include "diag/Log.h"
#include "net/Ticks.h"
#include "net/WinLock.h"

#include <new>
#include <string>

// The record's size is the build's: three 32-bit fields on 32-bit Windows, padded around
// the event handle on 64-bit Windows. RAPI checks it, so it is never written as a number.
static_assert(sizeof(void*) != 4 || sizeof(RAPIINIT) == 12, "RAPIINIT is 12 bytes on Win32");
static_assert(sizeof(void*) != 8 || sizeof(RAPIINIT) == 24, "RAPIINIT is 24 bytes on Win64");

namespace {

// The loads held by all loader objects together, under CRapiHolds::Guard(); RAPI is
// initialised exactly while it is above 0. The library itself, its holds and the
// vendor's calls off the caller's thread are CRapiHolds'.
int s_nLoadCount = 0;

// A first Load in progress, so that two channels loading at once initialise RAPI once.
// It is a mark rather than a lock held across the wait for the handheld: the loading
// thread's own handle, and an event set when it has finished. A channel that comes
// meanwhile waits for either; when the thread ended without finishing (a relay thread
// terminated after its stop time-out while it waited for the handheld), the mark is
// found on a dead thread and the next Load starts over instead of waiting for ever.
// Both under the guard.
HANDLE s_hLoader = nullptr;
HANDLE s_hLoadDone = nullptr;  // manual-reset; made once, left alive like the guard

// An entry point for a call made outside the guard, with a hold that keeps the library
// mapped until ReleaseLibrary; null (and no hold) for a caller that holds no load or when
// the library has no such entry. The count is read under the guard, so it is passed by
// reference.
template <typename Entry>
Entry TakeEntryWithHold(const int& loads, Entry RapiEntries::*which)
{
    CWinLock lock(&CRapiHolds::Guard());
    const Entry entry = CRapiHolds::LibraryLocked().*which;
    // Only a holder of a load may call; anything else would reach a library that may be
    // freed at any moment.
    if (loads == 0 || !entry)
        return nullptr;
    CRapiHolds::HoldLocked();
    return entry;
}

// Under the guard. A Load that was ended with its thread left RAPI perhaps initialised
// and the library loaded: both are given up, as its own failure would have (the returned
// job does it).
CRapiHolds::VendorJob* RecoverAbandonedLoadLocked()
{
    LogAlways("RD::Load:An earlier load ended with its thread, starting over");
    if (CRapiHolds::LibraryLocked().uninit)
        LogIfEnabled("RD::CeRapiUninit:Calling CeRapiUninit");
    CRapiHolds::VendorJob* job = CRapiHolds::EndLibraryLocked();
    CloseHandle(s_hLoader);
    s_hLoader = nullptr;
    return job;
}

// Under the guard. Takes the mark for this thread; false when no mark could be made.
bool MarkLoadingLocked()
{
    if (!s_hLoadDone)
        s_hLoadDone = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    HANDLE self = nullptr;
    if (!s_hLoadDone || !DuplicateHandle(GetCurrentProcess(), GetCurrentThread(),
                                         GetCurrentProcess(), &self, SYNCHRONIZE, FALSE, 0))
        return false;
    ResetEvent(s_hLoadDone);
    s_hLoader = self;
    return true;
}

// Under the guard. Ends this thread's first Load, whatever its outcome.
void UnmarkLoadingLocked()
{
    if (s_hLoader) {
        CloseHandle(s_hLoader);
        s_hLoader = nullptr;
    }
    SetEvent(s_hLoadDone);
}

// GetProcAddress knows no signatures; the entry's published one is ours to supply.
template <typename Pfn>
Pfn EntryAs(FARPROC entry)
{
    return reinterpret_cast<Pfn>(reinterpret_cast<void (*)()>(entry));
}

}  // namespace

CRapiDll::~CRapiDll()
{
    Unload();
}

int CRapiDll::GetLoadCount()
{
    CWinLock lock(&CRapiHolds::Guard());
    return s_nLoadCount;
}

bool CRapiDll::CountIfLoaded()
{
    CWinLock lock(&CRapiHolds::Guard());
    if (s_nLoadCount == 0)
        return false;
    ++m_nLoads;
    ++s_nLoadCount;
    return true;
}

bool CRapiDll::Load(DWORD timeoutMs)
{
    const DWORD uninitDeadline = GetTickCount() + VT_RAPI_LOAD_UNINIT_WAIT_MS;
    if (!CRapiHolds::WaitForUninits(uninitDeadline))
        return false;
    if (CountIfLoaded())
        return true;
    switch (BeginFirstLoad(timeoutMs, uninitDeadline)) {
    case FIRST_LOAD_COUNTED: return true;
    case FIRST_LOAD_FAILED: return false;
    default: break;
    }
    // From here this thread holds the mark; every way out below takes it off.

    HMODULE library = LoadTrustedLibrary("RAPI.DLL");
    if (!library) {
        const DWORD error = GetLastError();
        // help: troubleshooting.htm
        LogAlways("RD::Load:Error loading RAPI.dll Ret=%x", static_cast<unsigned>(error));
        ReportBridgeEvent(VT_EVENT_RAPI_MISSING, {std::to_string(error)});
        EndFirstLoad(false);
        return false;
    }

    static const struct {
        const char* name;
        const char* error;
    } entries[] = {
        // help: troubleshooting.htm
        {"CeRapiInitEx", "RD::Load:Error getting CeRapiInitEx function pointer"},
        {"CeRapiUninit", "RD::Load:Error getting CeRapiUninit function pointer"},
        {"CeRapiInvoke", "RD::Load:Error getting CeRapiInvoke function pointer"},
        {"CeRapiGetError", "RD::Load:Error getting CeRapiGetError function pointer"},
    };
    FARPROC found[4] = {};
    for (int i = 0; i < 4; ++i) {
        found[i] = GetProcAddress(library, entries[i].name);
        if (!found[i]) {
            LogAlways("%s", entries[i].error);
            // Nothing of it has run but its start-up, on this (relay) thread.
            FreeLibrary(library);
            EndFirstLoad(false);
            return false;
        }
    }

    RapiEntries loaded;
    loaded.module = library;
    loaded.initEx = EntryAs<PFN_CeRapiInitEx>(found[0]);
    loaded.uninit = EntryAs<PFN_CeRapiUninit>(found[1]);
    loaded.invoke = EntryAs<PFN_CeRapiInvoke>(found[2]);
    loaded.getError = EntryAs<PFN_CeRapiGetError>(found[3]);
    HANDLE cancel;
    {
        // Published before the initialisation, so that the relay's Stop can end RAPI
        // (through the class-wide CeRapiUninit) while we wait for the handheld, and so
        // that a Load after this thread's termination finds what to give up.
        CWinLock lock(&CRapiHolds::Guard());
        CRapiHolds::PublishLocked(loaded);
        cancel = CRapiHolds::CancelEventLocked();
    }

    // The record on the heap: the library writes into it, and signals its event, whenever
    // the handheld answers, which may be after this Load has given up. It is handed to
    // the uninit job below, which frees it once CeRapiUninit has returned.
    RAPIINIT* init = new (std::nothrow) RAPIINIT();
    // Without memory for the record RAPI is not asked at all, and fails as a refusal would.
    HRESULT started = E_OUTOFMEMORY;
    if (init) {
        init->cbSize = sizeof(RAPIINIT);
        LogIfEnabled("RD::CeRapiInitEx:Calling CeRapiInitEx");
        CRapiHolds::CallBegins(CRapiHolds::CALL_INIT_EX);
        started = loaded.initEx(init);
        CRapiHolds::CallEnds(CRapiHolds::CALL_INIT_EX);
    }
    if (FAILED(started)) {
        // Refused at once: nothing is pending that could write into the record.
        delete init;
        // help: troubleshooting.htm
        LogAlways("RD::Load:RAPIInit failed");
        CRapiHolds::ForgetLibrary();
        EndFirstLoad(false);
        return false;
    }

    // No lock is held while the handheld is waited for. A CancelLoad ends the wait too:
    // a library whose CeRapiUninit wakes nothing would otherwise keep the relay's Stop
    // waiting for this thread.
    HANDLE waits[2] = {init->heRapiInit, cancel};
    const DWORD waited = WaitForMultipleObjects(cancel ? 2 : 1, waits, FALSE, timeoutMs);
    if (waited == WAIT_OBJECT_0 && SUCCEEDED(init->hrRapiInit)) {
        // Written and signalled: the library is done with the record.
        delete init;
        EndFirstLoad(true);
        return true;
    }

    LogIfEnabled("RD::CeRapiUninit:Calling CeRapiUninit");
    const bool cancelled = waited == WAIT_OBJECT_0 + 1;
    if (waited == WAIT_OBJECT_0)
        // help: troubleshooting.htm
        LogAlways("RD::Load:RAPIInit incomplete");
    else if (waited == WAIT_TIMEOUT) {
        // help: troubleshooting.htm
        LogAlways("RD::Load:RAPIInit Timeout");
        ReportBridgeEvent(VT_EVENT_HANDHELD_NOT_ANSWERING,
                          {FormatEventNumber((timeoutMs + 999) / 1000)});
    }
    else if (cancelled)
        LogAlways("RD::Load:RAPIInit cancelled");
    else
        // Neither signalled nor timed out: a bad event handle from RAPI. Treated as an
        // initialisation that never ends.
        LogAlways("RD::Load:RAPIInit wait failed Ret=%x", static_cast<unsigned>(GetLastError()));
    // The library cannot go away under the uninit: the count is 0 and only a first Load
    // (whose mark we hold) can raise it, and the job holds the library. A cancelled Load
    // does not wait for it: the relay is stopping.
    CRapiHolds::VendorJob* job;
    {
        CWinLock lock(&CRapiHolds::Guard());
        job = CRapiHolds::EndLibraryLocked(init);
    }
    CRapiHolds::RunOffThread(job, cancelled ? 0 : VT_RAPI_CALL_WAIT_MS);
    EndFirstLoad(false);
    return false;
}

int CRapiDll::BeginFirstLoad(DWORD timeoutMs, DWORD uninitDeadline)
{
    const DWORD start = GetTickCount();
    for (;;) {
        HANDLE watch[3] = {};
        CRapiHolds::VendorJob* recover = nullptr;
        bool uninits = false;
        {
            CWinLock lock(&CRapiHolds::Guard());
            if (s_nLoadCount > 0) {
                // Another channel's Load finished meanwhile: only count.
                ++m_nLoads;
                ++s_nLoadCount;
                return FIRST_LOAD_COUNTED;
            }
            if (CRapiHolds::LoadRefusedLocked())
                uninits = true;
            else if (s_hLoader && WaitForSingleObject(s_hLoader, 0) == WAIT_OBJECT_0)
                recover = RecoverAbandonedLoadLocked();
            else if (!s_hLoader) {
                if (MarkLoadingLocked())
                    return FIRST_LOAD_OURS;
                // help: troubleshooting.htm
                LogAlways("RD::Load:RAPIInit failed");
                return FIRST_LOAD_FAILED;
            } else {
                // Our own handles on the loader and its end: the loader closes its mark
                // when it finishes, maybe while we wait.
                DuplicateHandle(GetCurrentProcess(), s_hLoader, GetCurrentProcess(),
                                &watch[0], SYNCHRONIZE, FALSE, 0);
                DuplicateHandle(GetCurrentProcess(), s_hLoadDone, GetCurrentProcess(),
                                &watch[1], SYNCHRONIZE, FALSE, 0);
                if (HANDLE cancel = CRapiHolds::CancelEventLocked())
                    DuplicateHandle(GetCurrentProcess(), cancel, GetCurrentProcess(),
                                    &watch[2], SYNCHRONIZE, FALSE, 0);
            }
        }
        if (uninits) {
            // Cancelled, or an uninit began meanwhile: as at the start of Load.
            if (!CRapiHolds::WaitForUninits(uninitDeadline))
                return FIRST_LOAD_FAILED;
            continue;
        }
        if (recover) {
            // The ended Load's uninit, off the guard; then look again.
            CRapiHolds::RunOffThread(recover, VT_RAPI_CALL_WAIT_MS);
            continue;
        }
        // Bounded by this caller's own time for the handheld, as its own first Load
        // would have been.
        const DWORD spent = TickElapsed(start, GetTickCount());
        DWORD waited = WAIT_FAILED;
        if (watch[0] && watch[1] && spent <= timeoutMs)
            waited = WaitForMultipleObjects(watch[2] ? 3 : 2, watch, FALSE, timeoutMs - spent);
        for (HANDLE h : watch)
            if (h)
                CloseHandle(h);
        if (waited == WAIT_TIMEOUT || (waited == WAIT_FAILED && spent > timeoutMs)) {
            // help: troubleshooting.htm
            LogAlways("RD::Load:RAPIInit Timeout");
            return FIRST_LOAD_FAILED;
        }
        if (waited == WAIT_FAILED) {
            LogAlways("RD::Load:RAPIInit wait failed Ret=%x", static_cast<unsigned>(GetLastError()));
            return FIRST_LOAD_FAILED;
        }
        // The loader finished or ended, or the load was cancelled: look again.
    }
}

void CRapiDll::EndFirstLoad(bool loaded)
{
    CWinLock lock(&CRapiHolds::Guard());
    if (loaded) {
        ++m_nLoads;
        ++s_nLoadCount;
    }
    UnmarkLoadingLocked();
}

void CRapiDll::Unload(DWORD waitMs)
{
    CRapiHolds::VendorJob* job;
    {
        CWinLock lock(&CRapiHolds::Guard());
        if (m_nLoads == 0)
            return;
        --m_nLoads;
        if (s_nLoadCount == 0)
            return;
        if (--s_nLoadCount > 0)
            return;
        job = CRapiHolds::EndLibraryLocked();
    }
    LogIfEnabled("RD::CeRapiUninit:Calling CeRapiUninit");
    CRapiHolds::RunOffThread(job, waitMs);
}

HRESULT CRapiDll::CeRapiInvoke(const WCHAR* dllPath, const WCHAR* functionName, DWORD cbInput,
                               BYTE* input, DWORD* cbOutput, BYTE** output,
                               IRAPIStream** stream, DWORD reserved)
{
    LogIfEnabled("RD::CeRapiInvoke:Calling CeRapiInvoke");
    const PFN_CeRapiInvoke invoke = TakeEntryWithHold(m_nLoads, &RapiEntries::invoke);
    if (!invoke)
        return E_FAIL;
    // An invoke waits for the handheld's answer, so it runs outside the guard; the hold
    // keeps the library mapped if a channel closing on another thread gives the last
    // load back meanwhile.
    CRapiHolds::CallBegins(CRapiHolds::CALL_INVOKE);
    const HRESULT result =
        invoke(dllPath, functionName, cbInput, input, cbOutput, output, stream, reserved);
    CRapiHolds::CallEnds(CRapiHolds::CALL_INVOKE);
    CRapiHolds::ReleaseLibrary();
    return result;
}

HRESULT CRapiDll::CeRapiGetError()
{
    LogIfEnabled("RD::CeRapiGetError:Calling CeRapiGetError");
    const PFN_CeRapiGetError getError = TakeEntryWithHold(m_nLoads, &RapiEntries::getError);
    if (!getError)
        return E_FAIL;
    const HRESULT error = getError();
    CRapiHolds::ReleaseLibrary();
    return error;
}

HRESULT CRapiDll::CeRapiUninit(DWORD waitMs)
{
    LogIfEnabled("RD::CeRapiUninit:Calling CeRapiUninit");
    return CRapiHolds::UninitOffThread(waitMs);
}
