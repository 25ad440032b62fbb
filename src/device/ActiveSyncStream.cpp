#include "device/ActiveSyncStream.h"

#include "device/RapiHolds.h"
#include "diag/Log.h"
#include "net/Ticks.h"
#include "net/WinLock.h"

#include <stdio.h>

namespace {

// The server library on the handheld and its two entries.
const WCHAR kServerLibrary[] = L"VtCtrlSv";
const WCHAR kUiEntry[] = L"VtInvoke";
const WCHAR kScreenEntry[] = L"VtScreen";

constexpr int kInvokeAttempts = 3;
// A close looks this often whether the threads inside its streams have left.
constexpr DWORD kBusyStepMs = 10;
// Within a close's bound: the pause ends, and the breaking of the streams is waited for,
// at most this long after the close began; the rest is for giving the loads back.
constexpr DWORD kClosePauseEndMs = 450;
constexpr DWORD kCloseBreakEndMs = 475;
// A Start that finds a close under way waits this long at most for it to end.
constexpr DWORD kOtherCloseLimitMs = 2 * VT_CLOSE_BOUND_MS;

// Milliseconds left until a deadline (a tick count); 0 once it has passed.
DWORD Until(DWORD deadline) { return TickRemaining(deadline, GetTickCount()); }

// The transport kinds served by RAPI.
constexpr int kKindRapi = 0;
constexpr int kKindRapiAlt = 1;

const CConnectionProfile& DefaultProfile()
{
    static const CConnectionProfile* profile = new CConnectionProfile;
    return *profile;
}

}  // namespace

bool PumpPaintMessages()
{
    MSG msg;
    while (PeekMessageA(&msg, nullptr, WM_PAINT, WM_PAINT, PM_REMOVE)) {
        // PeekMessage hands out a waiting quit whatever the filter: it belongs to the
        // thread's message loop, so it is put back and reported.
        if (msg.message == WM_QUIT) {
            PostQuitMessage(static_cast<int>(msg.wParam));
            return true;
        }
        TranslateMessage(&msg);
        DispatchMessageA(&msg);
    }
    if (PeekMessageA(&msg, nullptr, WM_QUIT, WM_QUIT, PM_NOREMOVE))
        return true;
    // Looking lets messages that other threads send to our windows through.
    PeekMessageA(&msg, nullptr, 0, 0, PM_NOREMOVE);
    return false;
}

CActiveSyncStream::~CActiveSyncStream()
{
    Close();
}

bool CActiveSyncStream::Start(bool isScreen)
{
    const CConnectionProfile& profile = m_pProfile ? *m_pProfile : DefaultProfile();
    if (profile.m_Kind != kKindRapi && profile.m_Kind != kKindRapiAlt) {
        LogAlways("VT::Start:Unknown transport kind %d", profile.m_Kind);
        return false;
    }

    // A request left over from a Close that came after the last start had finished.
    InterlockedExchange(&m_nCloseRequested, 0);
    // An earlier start that was never closed: its load goes back without a close byte.
    const LONG before = InterlockedCompareExchange(&m_nCloseState, CS_CLOSING, CS_OPEN);
    if (before == CS_OPEN) {
        ForgetStream();
        m_Rapi.Unload();
        m_bActive = false;
        if (InterlockedCompareExchange(&m_nBusy, 0, 0) == 0)
            PayOwedReleases(VT_RAPI_CALL_WAIT_MS);
        InterlockedExchange(&m_nCloseState, CS_IDLE);
    } else if (before == CS_CLOSING) {
        WaitForOtherClose(GetTickCount() + kOtherCloseLimitMs);
    }
    if (InterlockedCompareExchange(&m_nCloseState, CS_STARTING, CS_IDLE) != CS_IDLE) {
        LogAlways("VT::Start:Channel still closing, not started");
        return false;
    }

    if (!m_Rapi.Load(static_cast<DWORD>(profile.m_ConnectTimeout) * 1000u)) {
        InterlockedExchange(&m_nCloseState, CS_IDLE);
        return false;
    }
    m_bActive = true;

    const WCHAR* entry = isScreen ? kScreenEntry : kUiEntry;
    bool opened = false;
    for (int attempt = 0; attempt < kInvokeAttempts; ++attempt) {
        DWORD outputSize;
        BYTE* output = nullptr;
        // The stream is taken into a local first: m_pStream is read by other threads,
        // which must never see a half-made value.
        IRAPIStream* stream = nullptr;
        const HRESULT hr = m_Rapi.CeRapiInvoke(kServerLibrary, entry, profile.m_InvokeInputSize,
                                               nullptr, &outputSize, &output, &stream, 0);
        if (SUCCEEDED(hr) && stream) {
            InterlockedExchange(&m_nCloseByteSent, 0);
            InterlockedExchange(&m_nCloseByteOut, 0);
            m_pStream = stream;
            opened = true;
            break;
        }
        // A reported error (entry missing, link gone) will not go away by asking again.
        if (m_Rapi.CeRapiGetError() != 0)
            break;
    }

    // Open from here on, for Close to claim. A Close that found the channel starting has
    // left its request; it is looked at only after the state is published, and that
    // Close looks at the state only after leaving it, so one of the two closes.
    InterlockedExchange(&m_nCloseState, CS_OPEN);
    if (InterlockedExchange(&m_nCloseRequested, 0) != 0) {
        Close();
        return false;
    }
    if (opened)
        return true;
    // help: troubleshooting.htm
    LogAlways("Error starting %s channel for %s", isScreen ? "Screen" : "UI",
              profile.m_DeviceName.c_str());
    Close();
    return false;
}

void CActiveSyncStream::ReclaimAbandonedStart()
{
    InterlockedCompareExchange(&m_nCloseState, CS_OPEN, CS_STARTING);
}

void CActiveSyncStream::WaitForOtherClose(DWORD deadline)
{
    if (m_dwClosingThread == GetCurrentThreadId())
        return;  // a write inside our own Close failed; that Close goes on
    while (m_nCloseState == CS_CLOSING && Until(deadline) > 0)
        Sleep(kBusyStepMs);
}

CActiveSyncStream::Claim CActiveSyncStream::ClaimClose()
{
    for (;;) {
        const LONG before = InterlockedCompareExchange(&m_nCloseState, CS_CLOSING, CS_OPEN);
        if (before == CS_OPEN) {
            m_dwClosingThread = GetCurrentThreadId();
            m_bClosing = true;
            return CLAIMED;
        }
        if (before == CS_IDLE)
            return NOTHING_TO_CLOSE;
        if (before == CS_CLOSING)
            return OTHER_CLOSING;
        // Being started: leave the request, then look again. Still starting means that
        // Start has yet to publish its state, and it will find the request after that.
        InterlockedExchange(&m_nCloseRequested, 1);
        if (InterlockedCompareExchange(&m_nCloseState, CS_STARTING, CS_STARTING) == CS_STARTING)
            return STARTER_CLOSES;
    }
}

bool CActiveSyncStream::Close()
{
    CActiveSyncStream* const self[] = {this};
    CloseTogether(self, 1, nullptr);
    return true;
}

void CActiveSyncStream::ForgetStream()
{
    // With a full barrier, before the busy count is read: a stream call counts itself
    // busy before it reads the pointer, so every thread that can still use this stream
    // is counted.
    IRAPIStream* stream = static_cast<IRAPIStream*>(
        InterlockedExchangePointer(reinterpret_cast<PVOID volatile*>(&m_pStream), nullptr));
    if (!stream)
        return;
    // The hold keeps RAPI.DLL mapped until the Release has returned, whatever Unload
    // comes meanwhile.
    if (!CRapiHolds::HoldLibrary()) {
        LogAlways("VT::Close:RAPI.DLL is no longer loaded, a device stream stays unreleased");
        return;
    }
    CWinLock lock(&m_OwedLock);
    if (m_nOwed == kMaxOwed) {
        // Threads stuck in earlier streams for good: this one stays unreleased and held.
        LogAlways("VT::Close:Too many device streams wait for their threads, one stays unreleased");
        return;
    }
    m_OwedStreams[m_nOwed] = stream;
    InterlockedIncrement(&m_nOwed);
}

void CActiveSyncStream::FinishClose(DWORD deadline)
{
    // The stream is forgotten first, its Release owed; giving back the process's last
    // load then ends RAPI, which makes the threads still blocked in the stream return
    // (with a library that does so). The stream is released once they are out, and the
    // free that the last Unload makes due waits for that Release.
    ForgetStream();
    if (m_bActive) {
        m_Rapi.Unload(Until(deadline));
        m_bActive = false;
    }

    // The wait is bounded: a thread that does not come out releases the stream itself
    // when it does.
    while (InterlockedCompareExchange(&m_nBusy, 0, 0) != 0 && Until(deadline) > 0) {
        if (PumpPaintMessages())
            break;
        Sleep(kBusyStepMs);
    }
    if (InterlockedCompareExchange(&m_nBusy, 0, 0) == 0)
        PayOwedReleases(Until(deadline));

    m_bClosing = false;
    m_dwClosingThread = 0;
    InterlockedExchange(&m_nCloseState, CS_IDLE);
}

void CActiveSyncStream::LeaveStream()
{
    if (InterlockedDecrement(&m_nBusy) == 0 && InterlockedCompareExchange(&m_nOwed, 0, 0) != 0)
        PayOwedReleases(VT_RAPI_CALL_WAIT_MS);
}

void CActiveSyncStream::PayOwedReleases(DWORD waitMs)
{
    IRAPIStream* owed[kMaxOwed];
    int count;
    {
        CWinLock lock(&m_OwedLock);
        count = m_nOwed;
        for (int i = 0; i < count; ++i)
            owed[i] = m_OwedStreams[i];
        InterlockedExchange(&m_nOwed, 0);
    }
    const DWORD start = GetTickCount();
    for (int i = 0; i < count; ++i)
        CRapiHolds::ReleaseStream(owed[i], Until(start + waitMs));
}

namespace {

DWORD WINAPI CloseByteThread(void* channel)
{
    static_cast<CActiveSyncStream*>(channel)->SendCloseByte();
    return 0;
}

DWORD WINAPI BreakThread(void* breakStreams)
{
    reinterpret_cast<void (*)()>(breakStreams)();
    return 0;
}

}  // namespace

void CActiveSyncStream::CloseTogether(CActiveSyncStream* const* channels, int count,
                                      void (*breakStreams)())
{
    const DWORD start = GetTickCount();
    const DWORD deadline = start + VT_CLOSE_BOUND_MS;
    constexpr int kMaxChannels = 8;
    if (count > kMaxChannels)
        count = kMaxChannels;
    Claim claims[kMaxChannels];
    HANDLE writers[kMaxChannels];
    int writing = 0;
    for (int i = 0; i < count; ++i) {
        claims[i] = channels[i]->ClaimClose();
        if (claims[i] != CLAIMED)
            continue;
        // Each close byte on a thread of its own: a write that waits behind a blocked one
        // must not hold up this thread, nor the other channel's byte. One that is still
        // inside at the limit is left behind; when it fails, it finds its stream no
        // longer the channel's and leaves the channel alone.
        HANDLE writer = CreateThread(nullptr, 0, &CloseByteThread, channels[i], 0, nullptr);
        if (writer)
            writers[writing++] = writer;
        else
            LogAlways("VT::Close:Could not start the close byte's writer, Error=%lu",
                      static_cast<unsigned long>(GetLastError()));
    }

    if (writing > 0) {
        WaitForMultipleObjects(static_cast<DWORD>(writing), writers, TRUE,
                               Until(start + VT_CLOSE_WRITE_LIMIT_MS));
        int wrote = 0;
        for (int i = 0; i < writing; ++i) {
            wrote += WaitForSingleObject(writers[i], 0) == WAIT_OBJECT_0;
            CloseHandle(writers[i]);
        }
        if (wrote < writing)
            LogAlways("VT::Close:A device stream takes no more bytes, breaking it without "
                      "its close byte");
        // One pause for every writer that came back, counted from the last of them, so
        // that it overlaps the wait for the writers rather than adding to it.
        bool out = false;
        DWORD pauseEnd = start;
        for (int i = 0; i < count; ++i) {
            if (claims[i] != CLAIMED || !channels[i]->m_nCloseByteOut)
                continue;
            const DWORD end = channels[i]->m_dwCloseByteAt + VT_CLOSE_PAUSE_MS;
            if (!out || static_cast<LONG>(end - pauseEnd) > 0)
                pauseEnd = end;
            out = true;
        }
        if (out) {
            if (static_cast<LONG>(pauseEnd - (start + kClosePauseEndMs)) > 0)
                pauseEnd = start + kClosePauseEndMs;
            Sleep(Until(pauseEnd));
        }
    }
    if (breakStreams) {
        // Ending RAPI is the vendor's code, which may not come back: never on this thread.
        HANDLE breaker = CreateThread(nullptr, 0, &BreakThread,
                                      reinterpret_cast<void*>(breakStreams), 0, nullptr);
        if (!breaker) {
            LogAlways("VT::Close:Could not start the breaking of the device streams, Error=%lu",
                      static_cast<unsigned long>(GetLastError()));
        } else {
            if (WaitForSingleObject(breaker, Until(start + kCloseBreakEndMs)) != WAIT_OBJECT_0)
                LogAlways("VT::Close:Breaking the device streams has not returned, going on "
                          "without it");
            CloseHandle(breaker);
        }
    }
    for (int i = 0; i < count; ++i) {
        if (claims[i] == CLAIMED)
            channels[i]->FinishClose(deadline);
        else if (claims[i] == OTHER_CLOSING)
            channels[i]->WaitForOtherClose(deadline);
    }
}

void CActiveSyncStream::SendCloseByte()
{
    if (InterlockedExchange(&m_nCloseByteSent, 1) != 0) {
        m_dwCloseByteAt = GetTickCount();
        InterlockedExchange(&m_nCloseByteOut, 1);
        return;
    }
    const unsigned char closeByte = VT_CLOSE_BYTE;
    WriteBytes(&closeByte, 1);
    m_dwCloseByteAt = GetTickCount();
    InterlockedExchange(&m_nCloseByteOut, 1);
}

int CActiveSyncStream::WriteBytes(const void* buffer, int count)
{
    InterlockedIncrement(&m_nBusy);
    IRAPIStream* stream = m_pStream;
    if (!stream) {
        LeaveStream();
        return VT_STREAM_FAILED;
    }
    ULONG written = 0;
    const HRESULT hr = stream->Write(buffer, static_cast<ULONG>(count), &written);
    // Looked at while still counted inside: the stream cannot be released meanwhile, so
    // its address names no other.
    const bool current = m_pStream == stream;
    LeaveStream();

    if (hr == SC_E_WRITE_TIMEOUT)
        return VT_STREAM_TIMEOUT;
    if (hr == S_OK)
        return VT_STREAM_OK;
    char text[100];
    snprintf(text, sizeof text, "VT::WriteBytes:Error writing %d bytes to stream hr=%xH", count,
             static_cast<unsigned>(hr));
    LogIfEnabled("%s", text);
    // A failure that comes late (a write given up by a close) is not the stream that
    // the channel holds now, a later visit's perhaps: that one is left alone.
    if (!current) {
        LogIfEnabled("VT::WriteBytes:The stream was closed meanwhile, the channel is left alone");
        return VT_STREAM_FAILED;
    }
    if (!m_bClosing)
        Close();
    return VT_STREAM_FAILED;
}

int CActiveSyncStream::ReadBytes(void* buffer, int count)
{
    InterlockedIncrement(&m_nBusy);
    IRAPIStream* stream = m_pStream;
    if (!stream) {
        LeaveStream();
        return VT_STREAM_FAILED;
    }
    ULONG read = 0;
    const HRESULT hr = stream->Read(buffer, static_cast<ULONG>(count), &read);
    const bool current = m_pStream == stream;  // as in WriteBytes
    LeaveStream();

    if (hr == SC_E_TIMEOUT)
        return VT_STREAM_TIMEOUT;
    if (hr == S_OK) {
        InterlockedExchangeAdd(&m_nBytesRead, count);
        return VT_STREAM_OK;
    }
    char text[100];
    snprintf(text, sizeof text, "VT::ReadBytes:Error reading %d bytes from stream hr=%xH\n",
             count, static_cast<unsigned>(hr));
    LogIfEnabled("%s", text);
    if (!current) {
        LogIfEnabled("VT::ReadBytes:The stream was closed meanwhile, the channel is left alone");
        return VT_STREAM_FAILED;
    }
    // Also while another thread closes: that Close may be waiting for this very read.
    Close();
    return VT_STREAM_FAILED;
}

int CActiveSyncStream::LockedWriteBytes(const void* buffer, int count)
{
    CWinLock lock(&m_Lock);
    return WriteBytes(buffer, count);
}

int CActiveSyncStream::LockedReadBytes(void* buffer, int count)
{
    CWinLock lock(&m_Lock);
    return ReadBytes(buffer, count);
}
