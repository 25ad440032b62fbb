#include "device/ActiveSyncStream.h"

#include "diag/Log.h"
#include "net/WinLock.h"

#include <stdio.h>

namespace {

// The server library on the handheld and its two entries.
const WCHAR kServerLibrary[] = L"VtCtrlSv";
const WCHAR kUiEntry[] = L"VtInvoke";
const WCHAR kScreenEntry[] = L"VtScreen";

constexpr int kInvokeAttempts = 3;
// Close waits for threads still inside the stream at most this many passes of two naps
// (about 2 s), looking again every step.
constexpr int kBusyPasses = 10;
constexpr DWORD kBusyNapMs = 100;
constexpr DWORD kBusyStepMs = 10;
// A Close that finds another one under way waits this long at most for it to end; the
// other one needs the close pause and its bounded wait, about 2.3 s.
constexpr DWORD kOtherCloseLimitMs = 5000;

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
        m_Rapi.Unload();
        m_bActive = false;
        m_pStream = nullptr;
        InterlockedExchange(&m_nCloseState, CS_IDLE);
    } else if (before == CS_CLOSING) {
        WaitForOtherClose();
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
    LogAlways("Error starting %s channel for %s", isScreen ? "Screen" : "UI",
              profile.m_DeviceName.c_str());
    Close();
    return false;
}

void CActiveSyncStream::ReclaimAbandonedStart()
{
    InterlockedCompareExchange(&m_nCloseState, CS_OPEN, CS_STARTING);
}

void CActiveSyncStream::WaitForOtherClose()
{
    if (m_dwClosingThread == GetCurrentThreadId())
        return;  // a write inside our own Close failed; that Close goes on
    const DWORD start = GetTickCount();
    while (m_nCloseState == CS_CLOSING && GetTickCount() - start < kOtherCloseLimitMs)
        Sleep(10);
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
    switch (ClaimClose()) {
    case CLAIMED:
        break;
    case OTHER_CLOSING:
        WaitForOtherClose();
        return true;
    default:
        return true;
    }
    SendCloseByte();
    Sleep(VT_CLOSE_PAUSE_MS);
    FinishClose();
    return true;
}

void CActiveSyncStream::FinishClose()
{
    // Giving back the process's last load ends RAPI, which makes the threads still
    // blocked in the stream return; the library must stay mapped until they are out of
    // its code, so it is held until the last of them has left.
    const bool held = CRapiDll::HoldLibrary();
    if (m_bActive) {
        m_Rapi.Unload();
        m_bActive = false;
    }
    // Forgotten before the busy count is read, with a full barrier: a stream call counts
    // itself busy before it reads the pointer, so every thread that can still use this
    // stream is counted.
    InterlockedExchangePointer(reinterpret_cast<PVOID volatile*>(&m_pStream), nullptr);
    if (held)
        InterlockedIncrement(&m_nHoldsOwed);

    // The wait is bounded: a thread that does not come out gives the hold back itself
    // when it does.
    const DWORD limit = static_cast<DWORD>(kBusyPasses) * 2 * kBusyNapMs;
    const DWORD start = GetTickCount();
    while (InterlockedCompareExchange(&m_nBusy, 0, 0) != 0 && GetTickCount() - start < limit) {
        if (PumpPaintMessages())
            break;
        Sleep(kBusyStepMs);
    }
    if (InterlockedCompareExchange(&m_nBusy, 0, 0) == 0)
        PayOwedHolds();

    m_bClosing = false;
    m_dwClosingThread = 0;
    InterlockedExchange(&m_nCloseState, CS_IDLE);
}

void CActiveSyncStream::LeaveStream()
{
    if (InterlockedDecrement(&m_nBusy) == 0 && m_nHoldsOwed != 0)
        PayOwedHolds();
}

void CActiveSyncStream::PayOwedHolds()
{
    for (LONG owed = InterlockedExchange(&m_nHoldsOwed, 0); owed > 0; --owed)
        CRapiDll::ReleaseLibrary();
}

namespace {

DWORD WINAPI CloseByteThread(void* channel)
{
    static_cast<CActiveSyncStream*>(channel)->SendCloseByte();
    return 0;
}

}  // namespace

void CActiveSyncStream::CloseTogether(CActiveSyncStream* const* channels, int count,
                                      void (*breakStreams)())
{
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
        // must not hold up this thread, nor the other channel's byte.
        HANDLE writer = CreateThread(nullptr, 0, &CloseByteThread, channels[i], 0, nullptr);
        if (writer)
            writers[writing++] = writer;
        else
            LogAlways("VT::Close:Could not start the close byte's writer, Error=%lu",
                      static_cast<unsigned long>(GetLastError()));
    }

    int wrote = 0;
    if (writing > 0) {
        WaitForMultipleObjects(static_cast<DWORD>(writing), writers, TRUE, VT_CLOSE_WRITE_LIMIT_MS);
        for (int i = 0; i < writing; ++i)
            wrote += WaitForSingleObject(writers[i], 0) == WAIT_OBJECT_0;
        if (wrote < writing)
            LogAlways("VT::Close:A device stream takes no more bytes, breaking it without "
                      "its close byte");
        // One pause for every byte that went out.
        if (wrote > 0)
            Sleep(VT_CLOSE_PAUSE_MS);
    }
    if (breakStreams)
        breakStreams();
    if (writing > 0) {
        // The writers' streams are broken now; a writer still inside is on its way out.
        WaitForMultipleObjects(static_cast<DWORD>(writing), writers, TRUE, VT_CLOSE_WRITE_LIMIT_MS);
        for (int i = 0; i < writing; ++i)
            CloseHandle(writers[i]);
    }
    for (int i = 0; i < count; ++i) {
        if (claims[i] == CLAIMED)
            channels[i]->FinishClose();
        else if (claims[i] == OTHER_CLOSING)
            channels[i]->WaitForOtherClose();
    }
}

void CActiveSyncStream::SendCloseByte()
{
    if (InterlockedExchange(&m_nCloseByteSent, 1) != 0)
        return;
    const unsigned char closeByte = VT_CLOSE_BYTE;
    WriteBytes(&closeByte, 1);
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
    LeaveStream();

    if (hr == SC_E_WRITE_TIMEOUT)
        return VT_STREAM_TIMEOUT;
    if (hr == S_OK)
        return VT_STREAM_OK;
    char text[100];
    snprintf(text, sizeof text, "VT::WriteBytes:Error writing %d bytes to stream hr=%xH", count,
             static_cast<unsigned>(hr));
    LogIfEnabled("%s", text);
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
