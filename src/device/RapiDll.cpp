#include "device/RapiDll.h"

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

// Process-wide state. s_Guard covers every field below; it is never held while Load
// waits for the handheld, nor across any call into RAPI.DLL (the vendor's code may take
// its time or never come back, and the relay's Stop takes this guard on the main thread).
int s_nLoadCount = 0;
HMODULE s_hRapiDll = nullptr;
PFN_CeRapiInitEx s_pfnCeRapiInitEx = nullptr;
PFN_CeRapiUninit s_pfnCeRapiUninit = nullptr;
PFN_CeRapiInvoke s_pfnCeRapiInvoke = nullptr;
PFN_CeRapiGetError s_pfnCeRapiGetError = nullptr;

// Holders that may still run RAPI.DLL's code outside the guard (an invoke in progress, a
// closing channel waiting for its stream's users, a vendor call on a thread of its own).
// While there are any, freeing the library is put off: the module reference is dropped
// when the last holder leaves.
int s_nHolds = 0;
int s_nFreesOwed = 0;
HMODULE s_hFreeOwed = nullptr;
// One hold asked for before the library is there (HoldFromLoad): taken when it is.
bool s_bHoldAsked = false;
bool s_bHoldTaken = false;
// The vendor's CeRapiUninit calls that have not returned yet: no Load meanwhile.
int s_nUninitsRunning = 0;
// Set while none is running (manual-reset, made once, left alive like the guard).
HANDLE s_hUninitsDone = nullptr;
// The vendor's calls under way, by kind, and since when the oldest of each kind (a tick
// count): for the question whether a thread has been left inside the library.
enum CallKind { CALL_INIT_EX, CALL_INVOKE, CALL_UNINIT, CALL_RELEASE, CALL_FREE, CALL_KINDS };
const char* const CALL_NAMES[CALL_KINDS] = {"CeRapiInitEx", "CeRapiInvoke", "CeRapiUninit",
                                            "IRAPIStream::Release", "FreeLibrary"};
int s_nCalls[CALL_KINDS] = {};
DWORD s_CallSince[CALL_KINDS] = {};
// CancelLoad's mark, until ReleaseHoldFromLoad; the event (manual-reset, made once and
// left alive like the guard) ends a Load's waits.
bool s_bCancelled = false;
HANDLE s_hCancel = nullptr;

// Left alive on purpose: channels may be destroyed by static destructors, after a
// function-local object would already be gone.
CWinCritSection& Guard()
{
    static CWinCritSection* guard = new CWinCritSection;
    return *guard;
}

// Under Guard(): one more, or one fewer, CeRapiUninit inside the vendor's code.
void UninitBeginsLocked()
{
    if (!s_hUninitsDone)
        s_hUninitsDone = CreateEventA(nullptr, TRUE, TRUE, nullptr);
    if (s_nUninitsRunning++ == 0 && s_hUninitsDone)
        ResetEvent(s_hUninitsDone);
}

void UninitEndsLocked()
{
    if (--s_nUninitsRunning == 0 && s_hUninitsDone)
        SetEvent(s_hUninitsDone);
}

// Under Guard(): a call of the vendor's begins or has returned.
void CallBeginsLocked(CallKind kind)
{
    if (s_nCalls[kind]++ == 0)
        s_CallSince[kind] = GetTickCount();
}

void CallEndsLocked(CallKind kind)
{
    if (s_nCalls[kind] > 0)
        --s_nCalls[kind];
}

void CallBegins(CallKind kind)
{
    CWinLock lock(&Guard());
    CallBeginsLocked(kind);
}

void CallEnds(CallKind kind)
{
    CWinLock lock(&Guard());
    CallEndsLocked(kind);
}

// Under Guard().
HANDLE CancelEventLocked()
{
    if (!s_hCancel)
        s_hCancel = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    return s_hCancel;
}

// A first Load in progress, so that two channels loading at once initialise RAPI once.
// It is a mark rather than a lock held across the wait for the handheld: the loading
// thread's own handle, and an event set when it has finished. A channel that comes
// meanwhile waits for either; when the thread ended without finishing (a relay thread
// terminated after its stop time-out while it waited for the handheld), the mark is
// found on a dead thread and the next Load starts over instead of waiting for ever.
// Both under Guard().
HANDLE s_hLoader = nullptr;
HANDLE s_hLoadDone = nullptr;  // manual-reset; made once, left alive like the guard

// Work for a thread of its own: a stream's Release, a CeRapiUninit, or frees of the
// library. A job with a stream or an uninit holds the library (one hold) until it is done.
// init: the record of a Load that gave up waiting for the handheld, which the library may
// still write into and signal until its CeRapiUninit has returned: the job owns it and
// frees it then (never before, and never when the uninit is not called).
struct VendorJob {
    IRAPIStream* stream = nullptr;
    PFN_CeRapiUninit uninit = nullptr;
    HMODULE free = nullptr;
    int frees = 0;
    RAPIINIT* init = nullptr;
};

bool RunOffThread(VendorJob* job, DWORD waitMs);

// Under Guard(): the frees that the last hold's end makes due, into job.
void TakeFreesLocked(VendorJob* job)
{
    job->free = s_hFreeOwed;
    job->frees = s_nFreesOwed;
    s_nFreesOwed = 0;
    s_hFreeOwed = nullptr;
}

// Gives one hold back; true (and job filled) when frees of the library are due now.
bool DropHold(VendorJob* job)
{
    CWinLock lock(&Guard());
    if (s_nHolds == 0 || --s_nHolds > 0 || s_nFreesOwed == 0)
        return false;
    TakeFreesLocked(job);
    return true;
}

DWORD WINAPI VendorJobThread(void* parameter)
{
    VendorJob* job = static_cast<VendorJob*>(parameter);
    const bool held = job->stream || job->uninit;
    if (job->stream) {
        job->stream->Release();
        CallEnds(CALL_RELEASE);
    }
    if (job->uninit) {
        job->uninit();
        // Returned: the library writes no more into a Load's record.
        delete job->init;
        job->init = nullptr;
        CWinLock lock(&Guard());
        UninitEndsLocked();
        CallEndsLocked(CALL_UNINIT);
    }
    if (held) {
        // Off the caller's thread already: the free, if this was the last hold, is done here.
        VendorJob frees;
        if (DropHold(&frees)) {
            job->free = frees.free;
            job->frees = frees.frees;
        }
    }
    if (job->frees > 0) {
        CallBegins(CALL_FREE);
        for (; job->frees > 0; --job->frees)
            FreeLibrary(job->free);
        CallEnds(CALL_FREE);
    }
    delete job;
    return 0;
}

// Starts the job and waits for it at most waitMs; a job still running then is left
// behind with a line (none when it was not waited for). Without a thread the vendor is
// not called at all and what the job held stays held: leaking is safe, a free under a
// caller is not.
bool RunOffThread(VendorJob* job, DWORD waitMs)
{
    if (!job)
        return false;
    if (!job->stream && !job->uninit && job->frees == 0) {
        // No uninit comes to end what may still write into the record: it stays.
        job->init = nullptr;
        delete job;
        return true;
    }
    const char* what = job->uninit ? "RD::CeRapiUninit:Still in CeRapiUninit"
                       : job->stream ? "RD::Release:Still in a device stream's Release"
                                     : "RD::Unload:Still freeing RAPI.DLL";
    {
        CWinLock lock(&Guard());
        if (job->stream)
            CallBeginsLocked(CALL_RELEASE);
    }
    HANDLE thread = CreateThread(nullptr, 0, &VendorJobThread, job, 0, nullptr);
    if (!thread) {
        LogAlways("RD::Unload:Could not start a thread for the device library, Error=%lu",
                  static_cast<unsigned long>(GetLastError()));
        {
            // Not called after all; an uninit stays counted, as the Load it guards may
            // not begin under a RAPI that was never ended.
            CWinLock lock(&Guard());
            if (job->stream)
                CallEndsLocked(CALL_RELEASE);
        }
        job->init = nullptr;  // left to the process: the library may still write into it
        delete job;
        return false;
    }
    const bool done = WaitForSingleObject(thread, waitMs) == WAIT_OBJECT_0;
    CloseHandle(thread);
    if (!done && waitMs > 0)
        LogAlways("%s after %lu ms, leaving it behind", what, static_cast<unsigned long>(waitMs));
    return done;
}

// Under Guard(). Drops the library and its entry points, now (into job, for the caller
// to free off the guard) or when the last holder leaves.
void ForgetLibraryLocked(VendorJob* job)
{
    if (s_hRapiDll) {
        if (s_nHolds > 0) {
            s_hFreeOwed = s_hRapiDll;
            ++s_nFreesOwed;
        } else {
            job->free = s_hRapiDll;
            job->frees = 1;
        }
    }
    s_hRapiDll = nullptr;
    s_pfnCeRapiInitEx = nullptr;
    s_pfnCeRapiUninit = nullptr;
    s_pfnCeRapiInvoke = nullptr;
    s_pfnCeRapiGetError = nullptr;
}

// An entry point for a call made outside the guard, with a hold that keeps the library
// mapped until ReleaseLibrary; null (and no hold) for a caller that holds no load or when
// the library has no such entry. Both are read under the guard, so they are passed by
// reference.
template <typename Entry>
Entry TakeEntryWithHold(const int& loads, const Entry& entry)
{
    CWinLock lock(&Guard());
    // Only a holder of a load may call; anything else would reach a library that may be
    // freed at any moment.
    if (loads == 0 || !entry)
        return nullptr;
    ++s_nHolds;
    return entry;
}

// Under Guard(). Gives job the vendor's CeRapiUninit (and a hold on the library) unless
// one is in flight already: a library that has not come back from the last one would
// only keep one more thread inside. False then; the one in flight ends RAPI.
bool TakeUninitLocked(VendorJob* job)
{
    if (s_nUninitsRunning > 0)
        return false;
    job->uninit = s_pfnCeRapiUninit;
    UninitBeginsLocked();
    CallBeginsLocked(CALL_UNINIT);
    ++s_nHolds;
    return true;
}

// Under Guard(). RAPI is to end and the library to go: a job that calls the vendor's
// CeRapiUninit (the library held meanwhile) and then frees the library, for the caller
// to run once the guard is left.
VendorJob* EndLibraryLocked()
{
    VendorJob* job = new (std::nothrow) VendorJob;
    // Without memory for the job RAPI is left as it is and the library stays mapped:
    // a leak, never a free under a caller.
    VendorJob lost;
    if (job && s_pfnCeRapiUninit)
        TakeUninitLocked(job);
    ForgetLibraryLocked(job ? job : &lost);
    return job;
}

// Under Guard(). A Load that was ended with its thread left RAPI perhaps initialised and
// the library loaded: both are given up, as its own failure would have (the returned
// job does it).
VendorJob* RecoverAbandonedLoadLocked()
{
    LogAlways("RD::Load:An earlier load ended with its thread, starting over");
    if (s_pfnCeRapiUninit)
        LogIfEnabled("RD::CeRapiUninit:Calling CeRapiUninit");
    VendorJob* job = EndLibraryLocked();
    CloseHandle(s_hLoader);
    s_hLoader = nullptr;
    return job;
}

// Under Guard(). Takes the mark for this thread; false when no mark could be made.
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

// Under Guard(). Ends this thread's first Load, whatever its outcome.
void UnmarkLoadingLocked()
{
    if (s_hLoader) {
        CloseHandle(s_hLoader);
        s_hLoader = nullptr;
    }
    SetEvent(s_hLoadDone);
}

// Under Guard(). Why a Load may not begin now (logged), or nullptr.
const char* LoadRefusedLocked()
{
    if (s_bCancelled)
        return "RD::Load:RAPIInit cancelled";
    if (s_nUninitsRunning > 0)
        return "RD::Load:An earlier CeRapiUninit has not returned, not loading";
    return nullptr;
}

// Lets the uninits that other channels' last Unloads have just begun end, until the
// deadline (a tick count): the vendor's code normally returns within moments. False
// (logged) when the Load may not go on.
bool WaitForUninits(DWORD deadline)
{
    for (;;) {
        // Our own handles on the uninits' end and on a cancel, which both end the wait:
        // a Stop must not wait behind a library that is slow to let go.
        HANDLE watch[2] = {};
        {
            CWinLock lock(&Guard());
            const char* refused = LoadRefusedLocked();
            if (!refused)
                return true;
            HANDLE cancel = CancelEventLocked();
            if (s_bCancelled || TickRemaining(deadline, GetTickCount()) == 0 || !s_hUninitsDone ||
                !cancel ||
                !DuplicateHandle(GetCurrentProcess(), s_hUninitsDone, GetCurrentProcess(),
                                 &watch[0], SYNCHRONIZE, FALSE, 0) ||
                !DuplicateHandle(GetCurrentProcess(), cancel, GetCurrentProcess(), &watch[1],
                                 SYNCHRONIZE, FALSE, 0)) {
                if (watch[0])
                    CloseHandle(watch[0]);
                LogAlways("%s", refused);
                return false;
            }
        }
        WaitForMultipleObjects(2, watch, FALSE, TickRemaining(deadline, GetTickCount()));
        CloseHandle(watch[0]);
        CloseHandle(watch[1]);
    }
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
    CWinLock lock(&Guard());
    return s_nLoadCount;
}

bool CRapiDll::CountIfLoaded()
{
    CWinLock lock(&Guard());
    if (s_nLoadCount == 0)
        return false;
    ++m_nLoads;
    ++s_nLoadCount;
    return true;
}

bool CRapiDll::Load(DWORD timeoutMs)
{
    const DWORD uninitDeadline = GetTickCount() + VT_RAPI_LOAD_UNINIT_WAIT_MS;
    if (!WaitForUninits(uninitDeadline))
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

    PFN_CeRapiInitEx initEx;
    HANDLE cancel;
    {
        // Published before the initialisation, so that the relay's Stop can end RAPI
        // (through the class-wide CeRapiUninit) while we wait for the handheld, and so
        // that a Load after this thread's termination finds what to give up.
        CWinLock lock(&Guard());
        s_hRapiDll = library;
        s_pfnCeRapiInitEx = initEx = EntryAs<PFN_CeRapiInitEx>(found[0]);
        s_pfnCeRapiUninit = EntryAs<PFN_CeRapiUninit>(found[1]);
        s_pfnCeRapiInvoke = EntryAs<PFN_CeRapiInvoke>(found[2]);
        s_pfnCeRapiGetError = EntryAs<PFN_CeRapiGetError>(found[3]);
        if (s_bHoldAsked && !s_bHoldTaken) {
            ++s_nHolds;
            s_bHoldTaken = true;
        }
        cancel = CancelEventLocked();
    }

    // The record on the heap: the library writes into it, and signals its event, whenever
    // the handheld answers, which may be after this Load has given up. It is handed to
    // the uninit job below, which frees it once CeRapiUninit has returned.
    RAPIINIT* init = new (std::nothrow) RAPIINIT();
    if (!init) {
        LogAlways("RD::Load:RAPIInit failed");
        VendorJob* job = new (std::nothrow) VendorJob;
        {
            CWinLock lock(&Guard());
            if (job)
                ForgetLibraryLocked(job);
        }
        if (job && job->frees > 0)
            RunOffThread(job, VT_RAPI_CALL_WAIT_MS);
        else
            delete job;
        EndFirstLoad(false);
        return false;
    }
    init->cbSize = sizeof(RAPIINIT);
    LogIfEnabled("RD::CeRapiInitEx:Calling CeRapiInitEx");
    CallBegins(CALL_INIT_EX);
    const HRESULT started = initEx(init);
    CallEnds(CALL_INIT_EX);
    if (FAILED(started)) {
        // Refused at once: nothing is pending that could write into the record.
        delete init;
        // help: troubleshooting.htm
        LogAlways("RD::Load:RAPIInit failed");
        VendorJob* job = new (std::nothrow) VendorJob;
        {
            CWinLock lock(&Guard());
            if (job)
                ForgetLibraryLocked(job);
        }
        if (job && job->frees > 0)
            RunOffThread(job, VT_RAPI_CALL_WAIT_MS);
        else
            delete job;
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
    VendorJob* job;
    {
        CWinLock lock(&Guard());
        job = EndLibraryLocked();
        // Owned by the uninit from here on; without one (no memory for the job, or an
        // uninit already in flight that may wake the library's writer later) it is left
        // to the process: a few bytes, never a write into freed memory.
        if (job && job->uninit)
            job->init = init;
    }
    RunOffThread(job, cancelled ? 0 : VT_RAPI_CALL_WAIT_MS);
    EndFirstLoad(false);
    return false;
}

int CRapiDll::BeginFirstLoad(DWORD timeoutMs, DWORD uninitDeadline)
{
    const DWORD start = GetTickCount();
    for (;;) {
        HANDLE watch[3] = {};
        VendorJob* recover = nullptr;
        bool uninits = false;
        {
            CWinLock lock(&Guard());
            if (s_nLoadCount > 0) {
                // Another channel's Load finished meanwhile: only count.
                ++m_nLoads;
                ++s_nLoadCount;
                return FIRST_LOAD_COUNTED;
            }
            if (LoadRefusedLocked())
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
                if (HANDLE cancel = CancelEventLocked())
                    DuplicateHandle(GetCurrentProcess(), cancel, GetCurrentProcess(),
                                    &watch[2], SYNCHRONIZE, FALSE, 0);
            }
        }
        if (uninits) {
            // Cancelled, or an uninit began meanwhile: as at the start of Load.
            if (!WaitForUninits(uninitDeadline))
                return FIRST_LOAD_FAILED;
            continue;
        }
        if (recover) {
            // The ended Load's uninit, off the guard; then look again.
            RunOffThread(recover, VT_RAPI_CALL_WAIT_MS);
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
    CWinLock lock(&Guard());
    if (loaded) {
        ++m_nLoads;
        ++s_nLoadCount;
    }
    UnmarkLoadingLocked();
}

void CRapiDll::Unload(DWORD waitMs)
{
    VendorJob* job;
    {
        CWinLock lock(&Guard());
        if (m_nLoads == 0)
            return;
        --m_nLoads;
        if (s_nLoadCount == 0)
            return;
        if (--s_nLoadCount > 0)
            return;
        job = EndLibraryLocked();
    }
    LogIfEnabled("RD::CeRapiUninit:Calling CeRapiUninit");
    RunOffThread(job, waitMs);
}

HRESULT CRapiDll::CeRapiInvoke(const WCHAR* dllPath, const WCHAR* functionName, DWORD cbInput,
                               BYTE* input, DWORD* cbOutput, BYTE** output,
                               IRAPIStream** stream, DWORD reserved)
{
    LogIfEnabled("RD::CeRapiInvoke:Calling CeRapiInvoke");
    const PFN_CeRapiInvoke invoke = TakeEntryWithHold(m_nLoads, s_pfnCeRapiInvoke);
    if (!invoke)
        return E_FAIL;
    // An invoke waits for the handheld's answer, so it runs outside the guard; the hold
    // keeps the library mapped if a channel closing on another thread gives the last
    // load back meanwhile.
    CallBegins(CALL_INVOKE);
    const HRESULT result =
        invoke(dllPath, functionName, cbInput, input, cbOutput, output, stream, reserved);
    CallEnds(CALL_INVOKE);
    ReleaseLibrary();
    return result;
}

HRESULT CRapiDll::CeRapiGetError()
{
    LogIfEnabled("RD::CeRapiGetError:Calling CeRapiGetError");
    const PFN_CeRapiGetError getError = TakeEntryWithHold(m_nLoads, s_pfnCeRapiGetError);
    if (!getError)
        return E_FAIL;
    const HRESULT error = getError();
    ReleaseLibrary();
    return error;
}

HRESULT CRapiDll::CeRapiUninit(DWORD waitMs)
{
    LogIfEnabled("RD::CeRapiUninit:Calling CeRapiUninit");
    VendorJob* job = new (std::nothrow) VendorJob;
    if (!job)
        return E_OUTOFMEMORY;
    {
        CWinLock lock(&Guard());
        if (!s_pfnCeRapiUninit) {
            delete job;
            return E_FAIL;
        }
        if (!TakeUninitLocked(job)) {
            delete job;
            job = nullptr;
        }
    }
    if (!job) {
        // Every Stop breaks the streams this way: with a library that keeps its last
        // CeRapiUninit, each would leave one more thread inside it.
        // help: troubleshooting.htm
        LogAlways("RD::CeRapiUninit:An earlier CeRapiUninit has not returned, not calling it "
                  "again");
        return S_FALSE;
    }
    RunOffThread(job, waitMs);
    return S_OK;
}

const char* CRapiDll::CallLeftBehind(DWORD* since)
{
    CWinLock lock(&Guard());
    const DWORD now = GetTickCount();
    const char* found = nullptr;
    DWORD longest = 0;
    for (int kind = CALL_UNINIT; kind < CALL_KINDS; ++kind) {
        if (s_nCalls[kind] == 0)
            continue;
        const DWORD inside = TickElapsed(s_CallSince[kind], now);
        // Waited for VT_RAPI_CALL_WAIT_MS at most, and then left behind.
        if (inside > VT_RAPI_CALL_WAIT_MS && (!found || inside > longest)) {
            found = CALL_NAMES[kind];
            longest = inside;
        }
    }
    if (found && since)
        *since = now - longest;
    return found;
}

const char* CRapiDll::CallInProgress()
{
    CWinLock lock(&Guard());
    const DWORD now = GetTickCount();
    const char* found = nullptr;
    DWORD longest = 0;
    for (int kind = 0; kind < CALL_KINDS; ++kind) {
        if (s_nCalls[kind] == 0)
            continue;
        const DWORD inside = TickElapsed(s_CallSince[kind], now);
        if (!found || inside > longest) {
            found = CALL_NAMES[kind];
            longest = inside;
        }
    }
    return found;
}

void CRapiDll::CancelLoad()
{
    CWinLock lock(&Guard());
    s_bCancelled = true;
    if (HANDLE cancel = CancelEventLocked())
        SetEvent(cancel);
}

bool CRapiDll::HoldLibrary()
{
    CWinLock lock(&Guard());
    if (!s_hRapiDll)
        return false;
    ++s_nHolds;
    return true;
}

void CRapiDll::HoldFromLoad()
{
    CWinLock lock(&Guard());
    s_bHoldAsked = true;
    if (s_hRapiDll && !s_bHoldTaken) {
        ++s_nHolds;
        s_bHoldTaken = true;
    }
}

void CRapiDll::ReleaseHoldFromLoad()
{
    bool taken;
    {
        CWinLock lock(&Guard());
        s_bHoldAsked = false;
        taken = s_bHoldTaken;
        s_bHoldTaken = false;
        // Every relay thread of the visit has ended: its cancel has done its work.
        s_bCancelled = false;
        if (s_hCancel)
            ResetEvent(s_hCancel);
    }
    if (taken)
        ReleaseLibrary();
}

void CRapiDll::ReleaseLibrary(DWORD waitMs)
{
    VendorJob frees;
    if (!DropHold(&frees))
        return;
    VendorJob* job = new (std::nothrow) VendorJob(frees);
    if (job)
        RunOffThread(job, waitMs);
}

void CRapiDll::ReleaseStream(IRAPIStream* stream, DWORD waitMs)
{
    VendorJob* job = new (std::nothrow) VendorJob;
    if (!job)
        return;  // the stream and the hold stay: a leak, never a free under a caller
    job->stream = stream;
    RunOffThread(job, waitMs);
}
