// RAPI.DLL as the process holds it, beside the loader's counts: the holds that keep it
// mapped while a caller may still be inside its code, and the vendor's calls that may not
// come back, each run on a thread of its own. For the device library's own files (and
// their tests); the relay reaches all this through CDeviceLink.
#pragma once

#include "device/RapiDll.h"
#include "net/WinCritSection.h"

// The library and its entry points while loaded (and during a first Load that has not
// finished); all null while not. Under CRapiHolds::Guard().
struct RapiEntries {
    HMODULE module = nullptr;
    PFN_CeRapiInitEx initEx = nullptr;
    PFN_CeRapiUninit uninit = nullptr;
    PFN_CeRapiInvoke invoke = nullptr;
    PFN_CeRapiGetError getError = nullptr;
};

class CRapiHolds {
public:
    // Covers the loader's counts and everything here. Never held while a Load waits for
    // the handheld, nor across any call into RAPI.DLL (the vendor's code may take its
    // time or never come back, and the relay's Stop takes this guard on the main thread).
    static CWinCritSection& Guard();
    // Under Guard().
    static const RapiEntries& LibraryLocked();

    // Keeps RAPI.DLL mapped while a caller may still be inside its code after giving its
    // load back (a closing channel waiting for threads inside a stream). False when no
    // library is loaded (nothing to hold). Each true result needs one ReleaseLibrary,
    // which performs a free that the last Unload had to put off.
    static bool HoldLibrary();
    // Under Guard(), for a caller that has just found the library loaded.
    static void HoldLocked();
    static void ReleaseLibrary(DWORD waitMs = VT_RAPI_CALL_WAIT_MS);
    // Releases a stream of RAPI's for a caller that holds the library for it
    // (HoldLibrary), then gives that hold back: on a thread of its own, waited for at
    // most waitMs. The caller makes sure that no thread is inside the stream.
    static void ReleaseStream(IRAPIStream* stream, DWORD waitMs);
    // One hold that starts when the library is loaded (now, or by the next Load) and
    // lasts until ReleaseHoldFromLoad: for the threads that load it and live on after
    // their channels have given it back. A library freed under a thread that is still
    // running never hears of that thread's end, and what it keeps for the thread (a
    // thread handle and an event, say) stays in the process for good.
    // ReleaseHoldFromLoad also ends what CancelLoad began: the next visit loads again.
    static void HoldFromLoad();
    static void ReleaseHoldFromLoad();
    // For the relay's Stop, on any thread and without a vendor call: a Load waiting for
    // the handheld returns false at once, and so does every Load until the visit's
    // ReleaseHoldFromLoad. A CeRapiInvoke already inside the library is not reached.
    static void CancelLoad();

    // The vendor's call that a thread of ours was left inside (CeRapiUninit, a stream's
    // Release, the free of the library: each waited for VT_RAPI_CALL_WAIT_MS and then
    // left behind) and is still inside, the one inside longest; null when there is none.
    // since: the tick count when it began.
    static const char* CallLeftBehind(DWORD* since = nullptr);
    // Any call of the vendor's under way (CeRapiInitEx and CeRapiInvoke too, which a
    // relay thread makes), the one under way longest; null when there is none.
    static const char* CallInProgress();
    // The loader's own calls into the library, for the two questions above.
    enum LoaderCall { CALL_INIT_EX, CALL_INVOKE };
    static void CallBegins(LoaderCall call);
    static void CallEnds(LoaderCall call);

    // For the loader. Under Guard(): why a Load may not begin now (cancelled, or a
    // CeRapiUninit of the vendor's has not returned), or null.
    static const char* LoadRefusedLocked();
    // Lets the uninits that other channels' last Unloads have just begun end, until the
    // deadline (a tick count): the vendor's code normally returns within moments. False
    // (logged) when the Load may not go on.
    static bool WaitForUninits(DWORD deadline);
    // Under Guard(): the event that CancelLoad sets (manual-reset, made once); null when
    // it could not be made.
    static HANDLE CancelEventLocked();
    // Under Guard(): a first Load has the library loaded and its entries found; a hold
    // asked for by HoldFromLoad is taken now.
    static void PublishLocked(const RapiEntries& library);
    // A first Load that fails before RAPI was initialised: the library is forgotten and
    // freed (off the caller's thread, or later if it is held).
    static void ForgetLibrary();
    // RAPI is to end and the library to go (the last Unload, a first Load that gave up,
    // one ended with its thread), under Guard(): a job that calls the vendor's
    // CeRapiUninit (the library held meanwhile) and then frees the library, for the
    // caller to run with RunOffThread once it has left the guard. record: a Load's record
    // that the library may still write into and signal until its CeRapiUninit has
    // returned; the job owns it and frees it then (without an uninit to call it is left
    // to the process: a few bytes, never a write into freed memory).
    struct VendorJob;
    static VendorJob* EndLibraryLocked(RAPIINIT* record = nullptr);
    // Starts the job and waits for it at most waitMs; a job still running then is left
    // behind with a line (none when it was not waited for). True when it was done.
    static bool RunOffThread(VendorJob* job, DWORD waitMs);
    // The class-wide CeRapiUninit: on a thread of its own waited for at most waitMs.
    // E_FAIL when no library is loaded; S_FALSE (with a line), and no call, while an
    // earlier one has not returned.
    static HRESULT UninitOffThread(DWORD waitMs);
};
