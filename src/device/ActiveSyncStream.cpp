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
// Close waits for threads still inside the stream: this many passes of two naps.
constexpr int kBusyPasses = 10;
constexpr DWORD kBusyNapMs = 100;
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

    if (!m_Rapi.Load(static_cast<DWORD>(profile.m_ConnectTimeout) * 1000u))
        return false;
    m_bActive = true;
    InterlockedExchange(&m_nCloseState, CS_OPEN);

    const WCHAR* entry = isScreen ? kScreenEntry : kUiEntry;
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
            return true;
        }
        // A reported error (entry missing, link gone) will not go away by asking again.
        if (m_Rapi.CeRapiGetError() != 0)
            break;
    }

    LogAlways("Error starting %s channel for %s", isScreen ? "Screen" : "UI",
              profile.m_DeviceName.c_str());
    Close();
    return false;
}

void CActiveSyncStream::WaitForOtherClose()
{
    if (m_dwClosingThread == GetCurrentThreadId())
        return;  // a write inside our own Close failed; that Close goes on
    const DWORD start = GetTickCount();
    while (m_nCloseState == CS_CLOSING && GetTickCount() - start < kOtherCloseLimitMs)
        Sleep(10);
}

bool CActiveSyncStream::Close()
{
    const LONG before = InterlockedCompareExchange(&m_nCloseState, CS_CLOSING, CS_OPEN);
    if (before == CS_IDLE)
        return true;
    if (before == CS_CLOSING) {
        WaitForOtherClose();
        return true;
    }

    m_dwClosingThread = GetCurrentThreadId();
    m_bClosing = true;

    SendCloseByte();
    Sleep(VT_CLOSE_PAUSE_MS);

    // Giving back the process's last load ends RAPI, which makes the threads still
    // blocked in the stream return; the library must stay mapped until they are out of
    // its code, so it is held across the wait below.
    const bool held = CRapiDll::HoldLibrary();
    if (m_bActive) {
        m_Rapi.Unload();
        m_bActive = false;
    }
    // Forgotten before the wait, not after it: a stream call counts itself busy before
    // it reads the pointer, so every thread that can still use this stream is counted.
    m_pStream = nullptr;

    for (int pass = 0; m_nBusy != 0 && pass < kBusyPasses; ++pass) {
        for (int nap = 0; nap < 2; ++nap) {
            if (PumpPaintMessages())
                break;
            Sleep(kBusyNapMs);
        }
    }
    // A thread that never came out may still be running RAPI's code: the library then
    // stays mapped for the rest of the process rather than vanish under it.
    if (held && m_nBusy == 0)
        CRapiDll::ReleaseLibrary();

    m_bClosing = false;
    m_dwClosingThread = 0;
    InterlockedExchange(&m_nCloseState, CS_IDLE);
    return true;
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
        InterlockedDecrement(&m_nBusy);
        return VT_STREAM_FAILED;
    }
    ULONG written = 0;
    const HRESULT hr = stream->Write(buffer, static_cast<ULONG>(count), &written);
    InterlockedDecrement(&m_nBusy);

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
        InterlockedDecrement(&m_nBusy);
        return VT_STREAM_FAILED;
    }
    ULONG read = 0;
    const HRESULT hr = stream->Read(buffer, static_cast<ULONG>(count), &read);
    InterlockedDecrement(&m_nBusy);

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
