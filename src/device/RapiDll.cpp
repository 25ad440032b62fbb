#include "device/RapiDll.h"

#include "diag/Library.h"
#include "diag/Log.h"
#include "net/WinLock.h"

// The record's size is the build's: three 32-bit fields on 32-bit Windows, padded around
// the event handle on 64-bit Windows. RAPI checks it, so it is never written as a number.
static_assert(sizeof(void*) != 4 || sizeof(RAPIINIT) == 12, "RAPIINIT is 12 bytes on Win32");
static_assert(sizeof(void*) != 8 || sizeof(RAPIINIT) == 24, "RAPIINIT is 24 bytes on Win64");

namespace {

// Process-wide state. s_Guard covers every field below and every call that may free the
// library; it is never held while Load waits for the handheld, so that a channel closing
// on another thread, or the relay's Stop, is not held up by a handheld that never answers.
int s_nLoadCount = 0;
HMODULE s_hRapiDll = nullptr;
PFN_CeRapiInitEx s_pfnCeRapiInitEx = nullptr;
PFN_CeRapiUninit s_pfnCeRapiUninit = nullptr;
PFN_CeRapiInvoke s_pfnCeRapiInvoke = nullptr;
PFN_CeRapiGetError s_pfnCeRapiGetError = nullptr;

// Holders that may still run RAPI.DLL's code outside the guard (an invoke in progress, a
// closing channel waiting for its stream's users). While there are any, freeing the
// library is put off: the module reference is dropped when the last holder leaves.
int s_nHolds = 0;
int s_nFreesOwed = 0;
HMODULE s_hFreeOwed = nullptr;
// One hold asked for before the library is there (HoldFromLoad): taken when it is.
bool s_bHoldAsked = false;
bool s_bHoldTaken = false;

// Left alive on purpose: channels may be destroyed by static destructors, after a
// function-local object would already be gone.
CWinCritSection& Guard()
{
    static CWinCritSection* guard = new CWinCritSection;
    return *guard;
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

// Under Guard(). Drops the library and its entry points, now or when the last holder
// leaves.
void ForgetLibraryLocked()
{
    if (s_hRapiDll) {
        if (s_nHolds > 0) {
            s_hFreeOwed = s_hRapiDll;
            ++s_nFreesOwed;
        } else {
            FreeLibrary(s_hRapiDll);
        }
    }
    s_hRapiDll = nullptr;
    s_pfnCeRapiInitEx = nullptr;
    s_pfnCeRapiUninit = nullptr;
    s_pfnCeRapiInvoke = nullptr;
    s_pfnCeRapiGetError = nullptr;
}

void ForgetLibrary()
{
    CWinLock lock(&Guard());
    ForgetLibraryLocked();
}

// Under Guard(). A Load that was ended with its thread left RAPI perhaps initialised and
// the library loaded: both are given up, as its own failure would have.
void RecoverAbandonedLoadLocked()
{
    LogAlways("RD::Load:An earlier load ended with its thread, starting over");
    if (s_pfnCeRapiUninit) {
        LogIfEnabled("RD::CeRapiUninit:Calling CeRapiUninit");
        s_pfnCeRapiUninit();
    }
    ForgetLibraryLocked();
    CloseHandle(s_hLoader);
    s_hLoader = nullptr;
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
    if (CountIfLoaded())
        return true;
    switch (BeginFirstLoad(timeoutMs)) {
    case FIRST_LOAD_COUNTED: return true;
    case FIRST_LOAD_FAILED: return false;
    default: break;
    }
    // From here this thread holds the mark; every way out below takes it off.

    HMODULE library = LoadTrustedLibrary("RAPI.DLL");
    if (!library) {
        LogAlways("RD::Load:Error loading RAPI.dll Ret=%x", static_cast<unsigned>(GetLastError()));
        EndFirstLoad(false);
        return false;
    }

    static const struct {
        const char* name;
        const char* error;
    } entries[] = {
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
            FreeLibrary(library);
            EndFirstLoad(false);
            return false;
        }
    }

    PFN_CeRapiInitEx initEx;
    PFN_CeRapiUninit uninit;
    {
        // Published before the initialisation, so that the relay's Stop can end RAPI
        // (through the class-wide CeRapiUninit) while we wait for the handheld, and so
        // that a Load after this thread's termination finds what to give up.
        CWinLock lock(&Guard());
        s_hRapiDll = library;
        s_pfnCeRapiInitEx = initEx = EntryAs<PFN_CeRapiInitEx>(found[0]);
        s_pfnCeRapiUninit = uninit = EntryAs<PFN_CeRapiUninit>(found[1]);
        s_pfnCeRapiInvoke = EntryAs<PFN_CeRapiInvoke>(found[2]);
        s_pfnCeRapiGetError = EntryAs<PFN_CeRapiGetError>(found[3]);
        if (s_bHoldAsked && !s_bHoldTaken) {
            ++s_nHolds;
            s_bHoldTaken = true;
        }
    }

    LogIfEnabled("RD::CeRapiInitEx:Calling CeRapiInitEx");
    RAPIINIT init = {};
    init.cbSize = sizeof(RAPIINIT);
    const HRESULT started = initEx(&init);
    if (FAILED(started)) {
        LogAlways("RD::Load:RAPIInit failed");
        ForgetLibrary();
        EndFirstLoad(false);
        return false;
    }

    // No lock is held while the handheld is waited for.
    const DWORD waited = WaitForSingleObject(init.heRapiInit, timeoutMs);
    if (waited == WAIT_OBJECT_0 && SUCCEEDED(init.hrRapiInit)) {
        EndFirstLoad(true);
        return true;
    }

    LogIfEnabled("RD::CeRapiUninit:Calling CeRapiUninit");
    {
        // The library cannot go away here: the count is 0 and only a first Load (whose
        // mark we hold) can raise it, so no Unload frees it under us.
        uninit();
    }
    if (waited == WAIT_OBJECT_0)
        LogAlways("RD::Load:RAPIInit incomplete");
    else if (waited == WAIT_TIMEOUT)
        LogAlways("RD::Load:RAPIInit Timeout");
    else
        // Neither signalled nor timed out: a bad event handle from RAPI. Treated as an
        // initialisation that never ends.
        LogAlways("RD::Load:RAPIInit wait failed Ret=%x", static_cast<unsigned>(GetLastError()));
    ForgetLibrary();
    EndFirstLoad(false);
    return false;
}

int CRapiDll::BeginFirstLoad(DWORD timeoutMs)
{
    const DWORD start = GetTickCount();
    for (;;) {
        HANDLE watch[2] = {};
        {
            CWinLock lock(&Guard());
            if (s_nLoadCount > 0) {
                // Another channel's Load finished meanwhile: only count.
                ++m_nLoads;
                ++s_nLoadCount;
                return FIRST_LOAD_COUNTED;
            }
            if (s_hLoader && WaitForSingleObject(s_hLoader, 0) == WAIT_OBJECT_0)
                RecoverAbandonedLoadLocked();
            if (!s_hLoader) {
                if (MarkLoadingLocked())
                    return FIRST_LOAD_OURS;
                LogAlways("RD::Load:RAPIInit failed");
                return FIRST_LOAD_FAILED;
            }
            // Our own handles on the loader and its end: the loader closes its mark
            // when it finishes, maybe while we wait.
            DuplicateHandle(GetCurrentProcess(), s_hLoader, GetCurrentProcess(), &watch[0],
                            SYNCHRONIZE, FALSE, 0);
            DuplicateHandle(GetCurrentProcess(), s_hLoadDone, GetCurrentProcess(), &watch[1],
                            SYNCHRONIZE, FALSE, 0);
        }
        // Bounded by this caller's own time for the handheld, as its own first Load
        // would have been.
        const DWORD spent = GetTickCount() - start;
        DWORD waited = WAIT_FAILED;
        if (watch[0] && watch[1] && spent <= timeoutMs)
            waited = WaitForMultipleObjects(2, watch, FALSE, timeoutMs - spent);
        for (HANDLE h : watch)
            if (h)
                CloseHandle(h);
        if (waited == WAIT_TIMEOUT || (waited == WAIT_FAILED && spent > timeoutMs)) {
            LogAlways("RD::Load:RAPIInit Timeout");
            return FIRST_LOAD_FAILED;
        }
        if (waited == WAIT_FAILED) {
            LogAlways("RD::Load:RAPIInit wait failed Ret=%x", static_cast<unsigned>(GetLastError()));
            return FIRST_LOAD_FAILED;
        }
        // The loader finished or ended: look again.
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

void CRapiDll::Unload()
{
    CWinLock lock(&Guard());
    if (m_nLoads == 0)
        return;
    --m_nLoads;
    if (s_nLoadCount == 0)
        return;
    if (--s_nLoadCount > 0)
        return;

    LogIfEnabled("RD::CeRapiUninit:Calling CeRapiUninit");
    if (s_pfnCeRapiUninit)
        s_pfnCeRapiUninit();
    ForgetLibraryLocked();
}

HRESULT CRapiDll::CeRapiInvoke(const WCHAR* dllPath, const WCHAR* functionName, DWORD cbInput,
                               BYTE* input, DWORD* cbOutput, BYTE** output,
                               IRAPIStream** stream, DWORD reserved)
{
    LogIfEnabled("RD::CeRapiInvoke:Calling CeRapiInvoke");
    PFN_CeRapiInvoke invoke;
    {
        CWinLock lock(&Guard());
        // Only a holder of a load may call; anything else would reach a library that
        // may be freed at any moment.
        if (m_nLoads == 0 || !s_pfnCeRapiInvoke)
            return E_FAIL;
        invoke = s_pfnCeRapiInvoke;
        ++s_nHolds;
    }
    // An invoke waits for the handheld's answer, so it runs outside the guard; the hold
    // keeps the library mapped if a channel closing on another thread gives the last
    // load back meanwhile.
    const HRESULT result =
        invoke(dllPath, functionName, cbInput, input, cbOutput, output, stream, reserved);
    ReleaseLibrary();
    return result;
}

HRESULT CRapiDll::CeRapiGetError()
{
    LogIfEnabled("RD::CeRapiGetError:Calling CeRapiGetError");
    CWinLock lock(&Guard());
    if (m_nLoads == 0 || !s_pfnCeRapiGetError)
        return E_FAIL;
    return s_pfnCeRapiGetError();
}

HRESULT CRapiDll::CeRapiUninit()
{
    LogIfEnabled("RD::CeRapiUninit:Calling CeRapiUninit");
    CWinLock lock(&Guard());
    if (!s_pfnCeRapiUninit)
        return E_FAIL;
    return s_pfnCeRapiUninit();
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
    }
    if (taken)
        ReleaseLibrary();
}

void CRapiDll::ReleaseLibrary()
{
    CWinLock lock(&Guard());
    if (s_nHolds == 0 || --s_nHolds > 0)
        return;
    for (; s_nFreesOwed > 0; --s_nFreesOwed)
        FreeLibrary(s_hFreeOwed);
    s_hFreeOwed = nullptr;
}
