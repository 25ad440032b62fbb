#include "device/RapiHolds.h"

#include "diag/Log.h"
#include "net/Ticks.h"
#include "net/WinLock.h"

#include <new>

// Work for a thread of its own: a stream's Release, a CeRapiUninit, or frees of the
// library. A job with a stream or an uninit holds the library (one hold) until it is done.
// init: the record of a Load that gave up waiting for the handheld, which the library may
// still write into and signal until its CeRapiUninit has returned: the job owns it and
// frees it then (never before, and never when the uninit is not called).
struct CRapiHolds::VendorJob {
    IRAPIStream* stream = nullptr;
    PFN_CeRapiUninit uninit = nullptr;
    HMODULE free = nullptr;
    int frees = 0;
    RAPIINIT* init = nullptr;
};

namespace {

using VendorJob = CRapiHolds::VendorJob;

// Process-wide state, all under CRapiHolds::Guard().
RapiEntries s_Library;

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
// count): for the question whether a thread has been left inside the library. The
// loader's own calls come first.
enum CallKind {
    CALL_INIT_EX = CRapiHolds::CALL_INIT_EX,
    CALL_INVOKE = CRapiHolds::CALL_INVOKE,
    CALL_UNINIT,
    CALL_RELEASE,
    CALL_FREE,
    CALL_KINDS
};
const char* const CALL_NAMES[CALL_KINDS] = {"CeRapiInitEx", "CeRapiInvoke", "CeRapiUninit",
                                            "IRAPIStream::Release", "FreeLibrary"};
int s_nCalls[CALL_KINDS] = {};
DWORD s_CallSince[CALL_KINDS] = {};
// CancelLoad's mark, until ReleaseHoldFromLoad; the event (manual-reset, made once and
// left alive like the guard) ends a Load's waits.
bool s_bCancelled = false;
HANDLE s_hCancel = nullptr;

// Under the guard: one more, or one fewer, CeRapiUninit inside the vendor's code.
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

// Under the guard: a call of the vendor's begins or has returned.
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
    CWinLock lock(&CRapiHolds::Guard());
    CallBeginsLocked(kind);
}

void CallEnds(CallKind kind)
{
    CWinLock lock(&CRapiHolds::Guard());
    CallEndsLocked(kind);
}

// Under the guard: the frees that the last hold's end makes due, into job.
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
    CWinLock lock(&CRapiHolds::Guard());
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
        CWinLock lock(&CRapiHolds::Guard());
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

// Under the guard. Drops the library and its entry points, now (into job, for the caller
// to free off the guard) or when the last holder leaves.
void ForgetLibraryLocked(VendorJob* job)
{
    if (s_Library.module) {
        if (s_nHolds > 0) {
            s_hFreeOwed = s_Library.module;
            ++s_nFreesOwed;
        } else {
            job->free = s_Library.module;
            job->frees = 1;
        }
    }
    s_Library = RapiEntries();
}

// Under the guard. Gives job the vendor's CeRapiUninit (and a hold on the library) unless
// one is in flight already: a library that has not come back from the last one would
// only keep one more thread inside. False then; the one in flight ends RAPI.
bool TakeUninitLocked(VendorJob* job)
{
    if (s_nUninitsRunning > 0)
        return false;
    job->uninit = s_Library.uninit;
    UninitBeginsLocked();
    CallBeginsLocked(CALL_UNINIT);
    ++s_nHolds;
    return true;
}

}  // namespace

// Left alive on purpose: channels may be destroyed by static destructors, after a
// function-local object would already be gone.
CWinCritSection& CRapiHolds::Guard()
{
    static CWinCritSection* guard = new CWinCritSection;
    return *guard;
}

const RapiEntries& CRapiHolds::LibraryLocked() { return s_Library; }

void CRapiHolds::CallBegins(LoaderCall call) { ::CallBegins(static_cast<CallKind>(call)); }

void CRapiHolds::CallEnds(LoaderCall call) { ::CallEnds(static_cast<CallKind>(call)); }

HANDLE CRapiHolds::CancelEventLocked()
{
    if (!s_hCancel)
        s_hCancel = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    return s_hCancel;
}

const char* CRapiHolds::LoadRefusedLocked()
{
    if (s_bCancelled)
        return "RD::Load:RAPIInit cancelled";
    if (s_nUninitsRunning > 0)
        return "RD::Load:An earlier CeRapiUninit has not returned, not loading";
    return nullptr;
}

bool CRapiHolds::WaitForUninits(DWORD deadline)
{
    for (bool first = true;; first = false) {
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
        if (first)
            LogIfEnabled("RD::Load:Waiting up to %lu ms for an earlier CeRapiUninit to return",
                         static_cast<unsigned long>(TickRemaining(deadline, GetTickCount())));
        WaitForMultipleObjects(2, watch, FALSE, TickRemaining(deadline, GetTickCount()));
        CloseHandle(watch[0]);
        CloseHandle(watch[1]);
    }
}

void CRapiHolds::PublishLocked(const RapiEntries& library)
{
    s_Library = library;
    if (s_bHoldAsked && !s_bHoldTaken) {
        ++s_nHolds;
        s_bHoldTaken = true;
    }
}

void CRapiHolds::ForgetLibrary()
{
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
}

CRapiHolds::VendorJob* CRapiHolds::EndLibraryLocked(RAPIINIT* record)
{
    VendorJob* job = new (std::nothrow) VendorJob;
    // Without memory for the job RAPI is left as it is and the library stays mapped:
    // a leak, never a free under a caller.
    VendorJob lost;
    if (job && s_Library.uninit)
        TakeUninitLocked(job);
    ForgetLibraryLocked(job ? job : &lost);
    // Owned by the uninit from here on; without one (no memory for the job, or an
    // uninit already in flight that may wake the library's writer later) it is left
    // to the process.
    if (job && job->uninit)
        job->init = record;
    return job;
}

// Without a thread the vendor is not called at all and what the job held stays held:
// leaking is safe, a free under a caller is not.
bool CRapiHolds::RunOffThread(VendorJob* job, DWORD waitMs)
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

HRESULT CRapiHolds::UninitOffThread(DWORD waitMs)
{
    VendorJob* job = new (std::nothrow) VendorJob;
    if (!job)
        return E_OUTOFMEMORY;
    {
        CWinLock lock(&Guard());
        if (!s_Library.uninit) {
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

const char* CRapiHolds::CallLeftBehind(DWORD* since)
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

const char* CRapiHolds::CallInProgress()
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

void CRapiHolds::CancelLoad()
{
    CWinLock lock(&Guard());
    s_bCancelled = true;
    if (HANDLE cancel = CancelEventLocked())
        SetEvent(cancel);
}

bool CRapiHolds::HoldLibrary()
{
    CWinLock lock(&Guard());
    if (!s_Library.module)
        return false;
    ++s_nHolds;
    return true;
}

void CRapiHolds::HoldLocked() { ++s_nHolds; }

void CRapiHolds::HoldFromLoad()
{
    CWinLock lock(&Guard());
    s_bHoldAsked = true;
    if (s_Library.module && !s_bHoldTaken) {
        ++s_nHolds;
        s_bHoldTaken = true;
    }
}

void CRapiHolds::ReleaseHoldFromLoad()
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

void CRapiHolds::ReleaseLibrary(DWORD waitMs)
{
    VendorJob frees;
    if (!DropHold(&frees))
        return;
    VendorJob* job = new (std::nothrow) VendorJob(frees);
    if (job)
        RunOffThread(job, waitMs);
}

void CRapiHolds::ReleaseStream(IRAPIStream* stream, DWORD waitMs)
{
    VendorJob* job = new (std::nothrow) VendorJob;
    if (!job)
        return;  // the stream and the hold stay: a leak, never a free under a caller
    job->stream = stream;
    RunOffThread(job, waitMs);
}
