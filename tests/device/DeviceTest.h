// Shared pieces of the device link tests: an emulated handheld per test on a port of
// its own, the stand-in RAPI.DLL made findable, and an in-process stream double for the
// statuses that a real stream will not produce on demand.
#pragma once

#include "RapiStreamBase.h"
#include "WineTest.h"
#include "device/Rapi.h"

#include "TestLog.h"
#include "TestName.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <atomic>
#include <mutex>
#include <vector>
#include <string>

namespace vttest {

// Where a test's RAPI.DLL comes from. The test folder itself never holds one.
inline void UseRapiFrom(const char* linuxDir)
{
    SetDllDirectoryA(linuxDir ? WinePath(linuxDir).c_str() : nullptr);
}

inline bool RapiMapped() { return GetModuleHandleA("RAPI.DLL") != nullptr; }

// One emulated handheld, listening on a free loopback port and pointed to by
// VT_HANDHELD. Its reports (stdout) go to a file of the test's own.
class Emulator {
public:
    Emulator() = default;
    ~Emulator() { Stop(); }
    Emulator(const Emulator&) = delete;
    Emulator& operator=(const Emulator&) = delete;

    // Starts handheld-emu with the given options; false if it did not report listening.
    bool Start(const std::string& options = "")
    {
        Stop();
        char dir[MAX_PATH];
        GetCurrentDirectoryA(MAX_PATH, dir);
        m_OutPath = std::string(dir) + "\\" + TestName() + "." + std::to_string(++m_Runs) +
                    ".emu.txt";
        SECURITY_ATTRIBUTES inherit = {sizeof inherit, nullptr, TRUE};
        HANDLE out = CreateFileA(m_OutPath.c_str(), GENERIC_WRITE,
                                 FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                 &inherit, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (out == INVALID_HANDLE_VALUE)
            return false;
        STARTUPINFOA startup = {};
        startup.cb = sizeof startup;
        startup.dwFlags = STARTF_USESTDHANDLES;
        startup.hStdOutput = out;
        startup.hStdError = out;
        std::string command = "\"" + WinePath(VT_TOOLS_DIR "/handheld-emu.exe") +
                              "\" --listen 127.0.0.1:0 " + options;
        PROCESS_INFORMATION process = {};
        const BOOL started = CreateProcessA(nullptr, &command[0], nullptr, nullptr, TRUE, 0,
                                            nullptr, nullptr, &startup, &process);
        CloseHandle(out);
        if (!started)
            return false;
        CloseHandle(process.hThread);
        m_Process = process.hProcess;
        if (!WaitFor("LISTENING ", 15000))
            return false;
        const std::string text = Output();
        const size_t at = text.find("LISTENING ") + 10;
        m_Address = text.substr(at, text.find_first_of("\r\n", at) - at);
        SetEnvironmentVariableA("VT_HANDHELD", m_Address.c_str());
        return true;
    }

    void Stop()
    {
        if (m_Process) {
            TerminateProcess(m_Process, 0);
            WaitForSingleObject(m_Process, 5000);
            CloseHandle(m_Process);
            m_Process = nullptr;
        }
    }

    std::string Output() const { return ReadFile(m_OutPath); }

    // Lines of the report that begin with prefix.
    int Count(const std::string& prefix) const
    {
        const std::string text = "\n" + Output();
        int n = 0;
        for (size_t at = text.find("\n" + prefix); at != std::string::npos;
             at = text.find("\n" + prefix, at + 1))
            ++n;
        return n;
    }

    bool WaitFor(const std::string& prefix, DWORD limitMs, int times = 1) const
    {
        return vttest::WaitFor([&] { return Count(prefix) >= times; }, limitMs);
    }

    const std::string& Address() const { return m_Address; }

private:
    HANDLE m_Process = nullptr;
    std::string m_OutPath;
    std::string m_Address;
    int m_Runs = 0;
};

// A stream whose statuses a test chooses. Read can also block until Unblock.
//
// A channel releases the stream it was given off its own thread, and may go on before
// that Release has run (on a busy machine, well after the channel's Close returned). A
// double given to a channel therefore outlives that Release: a late call into a double
// gone from the test's stack would jump through whatever the stack holds by then.
class StreamDouble : public vtrapi::RapiStreamBase {
public:
    StreamDouble() : m_Unblock(CreateEventA(nullptr, TRUE, FALSE, nullptr)) {}
    virtual ~StreamDouble()
    {
        Unblock();
        if (m_HandedOut && !WaitFor([&] { return m_Releases.load() > 0; }, 10000))
            ADD_FAILURE() << "the channel never released the stream it was given";
        CloseHandle(m_Unblock);
    }

    HRESULT m_ReadResult = S_OK;
    HRESULT m_WriteResult = S_OK;
    bool m_BlockReads = false;
    std::atomic<int> m_Reads{0};
    std::atomic<int> m_Writes{0};
    std::atomic<int> m_Inside{0};
    std::atomic<int> m_Releases{0};
    bool m_HandedOut = false;  // given to a channel, which owes it one Release
    std::string m_Written;  // bytes of every Write, in order

    void Unblock() { SetEvent(m_Unblock); }

    HRESULT STDMETHODCALLTYPE Read(void* buffer, ULONG count, ULONG* done) override
    {
        ++m_Inside;
        ++m_Reads;
        if (m_BlockReads)
            WaitForSingleObject(m_Unblock, INFINITE);
        memset(buffer, 'r', count);
        if (done)
            *done = count;
        --m_Inside;
        return m_ReadResult;
    }
    HRESULT STDMETHODCALLTYPE Write(const void* buffer, ULONG count, ULONG* done) override
    {
        ++m_Inside;
        ++m_Writes;
        {
            std::lock_guard<std::mutex> hold(m_WrittenLock);
            m_Written.append(static_cast<const char*>(buffer), count);
        }
        if (done)
            *done = count;
        --m_Inside;
        return m_WriteResult;
    }

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID, void**) override { return E_NOINTERFACE; }
    ULONG STDMETHODCALLTYPE AddRef() override { return 1; }
    ULONG STDMETHODCALLTYPE Release() override
    {
        // Nothing of the double is touched after the count: the destructor may be
        // waiting for it.
        ++m_Releases;
        return 1;
    }

private:
    HANDLE m_Unblock;
    std::mutex m_WrittenLock;
};

// Writes the emulated handheld's control file (--control): the options of the sessions
// that begin from now on.
inline bool WriteControlFile(const std::string& path, const std::string& options)
{
    HANDLE file = CreateFileA(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                              CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return false;
    DWORD written = 0;
    const BOOL wrote = WriteFile(file, options.data(), static_cast<DWORD>(options.size()), &written,
                                 nullptr);
    CloseHandle(file);
    return wrote && written == options.size();
}

inline int CountOf(const std::vector<std::string>& lines, const std::string& text)
{
    int n = 0;
    for (const std::string& line : lines)
        n += line == text;
    return n;
}

}  // namespace vttest
