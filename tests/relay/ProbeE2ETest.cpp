// The viewer probe against the engine: what a person supporting a handheld would run.
#include "RelayHarness.h"

#include "net/Sensitivity.h"
#include "relay/Protocol.h"

#include "TestLog.h"

#include <gtest/gtest.h>

#include <stdio.h>

#include <vector>

using namespace vtrelay;

namespace {

// A child process whose standard output is collected.
class Child {
public:
    explicit Child(const std::string& commandLine)
    {
        SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
        HANDLE writeEnd = nullptr;
        CreatePipe(&m_Read, &writeEnd, &sa, 0);
        SetHandleInformation(m_Read, HANDLE_FLAG_INHERIT, 0);
        STARTUPINFOA si{};
        si.cb = sizeof si;
        si.dwFlags = STARTF_USESTDHANDLES;
        si.hStdOutput = writeEnd;
        si.hStdError = writeEnd;
        si.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
        std::string line = commandLine;
        PROCESS_INFORMATION pi{};
        if (CreateProcessA(nullptr, &line[0], nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi)) {
            m_Process = pi.hProcess;
            CloseHandle(pi.hThread);
        }
        CloseHandle(writeEnd);
        m_Reader = std::thread([this] {
            char buffer[4096];
            DWORD n;
            while (ReadFile(m_Read, buffer, sizeof buffer, &n, nullptr) && n > 0) {
                std::lock_guard<std::mutex> lock(m_Mutex);
                m_Output.append(buffer, n);
            }
        });
    }
    ~Child()
    {
        if (m_Process && WaitForSingleObject(m_Process, 0) == WAIT_TIMEOUT)
            TerminateProcess(m_Process, 1);
        if (m_Reader.joinable())
            m_Reader.join();
        if (m_Process)
            CloseHandle(m_Process);
        CloseHandle(m_Read);
    }
    bool Started() const { return m_Process != nullptr; }
    // The exit code, or -1 when it did not end in time.
    int Wait(DWORD timeoutMs)
    {
        if (!m_Process || WaitForSingleObject(m_Process, timeoutMs) != WAIT_OBJECT_0)
            return -1;
        DWORD code = 0;
        GetExitCodeProcess(m_Process, &code);
        m_Reader.join();
        return static_cast<int>(code);
    }
    std::string Output()
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        return m_Output;
    }

private:
    HANDLE m_Read = nullptr;
    HANDLE m_Process = nullptr;
    std::thread m_Reader;
    std::mutex m_Mutex;
    std::string m_Output;
};

std::string Tool(const char* name) { return "\"" + WinePath(std::string(VT_TOOLS_DIR) + "/" + name) + "\""; }

class ProbeFixture : public ::testing::Test {
protected:
    void SetUp() override
    {
        vttest::UseFreshLog("relay_probe.log");
        handheld.reset(new FakeHandheld);
        handheld->SetEcho(true);
        UseStandIn(handheld->Port());
        host.reset(new TestHost);
        host->Start();
        ASSERT_TRUE(host->WaitListening(5000));
    }
    void TearDown() override
    {
        StopFeeding();
        host.reset();
        handheld.reset();
    }

    // Once the viewer is served, the handheld sends a frame of screen messages every
    // 50 ms (and the extra bytes, once, if any).
    void FeedScreen(const std::string& once = "")
    {
        m_Feeder = std::thread([this, once] {
            const int screen = handheld->WaitStream("VtScreen", 1, 15000);
            if (screen < 0)
                return;
            std::string frame = std::string("\x32", 1) + std::string("\0\0\0\x64", 4) +
                                std::string(104, 'p') + "A";
            if (!once.empty())
                handheld->Send(screen, once);
            while (!m_Stop && handheld->Send(screen, frame))
                Sleep(50);
        });
    }
    void StopFeeding()
    {
        m_Stop = true;
        if (m_Feeder.joinable())
            m_Feeder.join();
    }

    std::unique_ptr<FakeHandheld> handheld;
    std::unique_ptr<TestHost> host;
    std::thread m_Feeder;
    std::atomic<bool> m_Stop{false};
};

using ProbeE2E = ProbeFixture;

TEST_F(ProbeE2E, ReportsAHealthyBridge)
{
    FeedScreen();
    // Sensitivity 1 is neither the process's first value (0) nor the set-up's own
    // (VT_SETUP_SENSITIVITY), so only the viewer's byte can have put it there.
    static_assert(VT_SETUP_SENSITIVITY != 1, "pick a sensitivity the set-up does not use");
    Child probe(Tool("vtprobe.exe") + " --duration 2 --interval 100 --expect-echo"
                                      " --min-screen-messages 20 --sensitivity 1 --trace");
    ASSERT_TRUE(probe.Started());
    const int code = probe.Wait(30000);
    const std::string out = probe.Output();
    printf("%s", out.c_str());
    EXPECT_EQ(code, 0) << out;
    for (const char* text : {"[  ok  ] connect the UI connection", "settings byte 0x81",
                             "[  ok  ] connect the Screen connection", "[  ok  ] echo: all",
                             "0x32 2", "109 bytes each", "0x41 A", "UI round trip", "result: PASS"})
        EXPECT_NE(out.find(text), std::string::npos) << text;
    EXPECT_EQ(g_Sensitivity.load(), 1);
    EXPECT_NE(g_LogEnabled.load(), 0);
    // The probe leaving ends the viewer's connection like any viewer.
    EXPECT_TRUE(host->WaitRestarts(1, 10000));
}

TEST_F(ProbeE2E, FailsWithAClearMessage)
{
    struct Case {
        const char* what;
        std::string options;
        std::string once;  // extra screen bytes from the handheld
        bool echo;
        bool bridgeStopped;
        int code;
        const char* text;
    };
    const Case cases[] = {
        {"no bridge", "--duration 1", "", true, true, 1, "refused by 127.0.0.1:5492"},
        {"too few messages", "--duration 1 --min-screen-messages 1000", "", true, false, 1,
         "fewer than the 1000 asked for"},
        {"framing", "--duration 2 --max-screen-length 1000",
         std::string("\x79\x00\x10\x00\x00", 5) + std::string(0x100004, 'q'), true, false, 1,
         "framing error: screen message 0x79 announces a length of 1048576"},
        {"no echo", "--duration 1 --expect-echo --grace 300", "", false, false, 1, "echo: time-out"},
        // The feeder's one-byte "A" messages are no numbered messages.
        {"not numbered", "--duration 1 --check-numbered", "", true, false, 1,
         "numbered check: message 0 is not a numbered message (command 0x41, 1 bytes)"},
        {"not ended", "--duration 1 --expect-end", "", true, false, 1,
         "the bridge did not end the visit within the run's 1.0 s (both connections still open)"},
        {"usage", "--port none", "", true, false, 2, "--port wants a number"},
        {"usage: hold", "--hold 10", "", true, false, 2, "--hold and --expect-closed go with --stop-after"},
    };
    int restarts = 0;
    for (const Case& c : cases) {
        handheld->SetEcho(c.echo);
        if (c.bridgeStopped)
            host->Stop();
        else
            ASSERT_TRUE(host->WaitListening(10000)) << c.what;
        StopFeeding();
        m_Stop = false;
        const int streams = handheld->StreamCount("VtScreen");
        if (!c.bridgeStopped && c.code != 2)
            m_Feeder = std::thread([this, c, streams] {
            const int screen = handheld->WaitStream("VtScreen", streams + 1, 8000);
            if (screen < 0)
                return;
            if (!c.once.empty())
                handheld->Send(screen, c.once);
            const std::string frame = "A";
            while (!m_Stop && handheld->Send(screen, frame))
                Sleep(50);
        });
        Child probe(Tool("vtprobe.exe") + " " + c.options);
        const int code = probe.Wait(30000);
        const std::string out = probe.Output();
        EXPECT_EQ(code, c.code) << c.what << "\n" << out;
        EXPECT_NE(out.find(c.text), std::string::npos) << c.what << "\n" << out;
        if (c.code == 1 && !c.bridgeStopped) {
            EXPECT_NE(out.find("result: FAIL"), std::string::npos) << c.what;
        }
        if (c.bridgeStopped) {
            host->Start();
        } else if (c.code == 1) {
            ASSERT_TRUE(host->WaitRestarts(++restarts, 10000)) << c.what;
        }
    }
}

// The emulator tool started with these options, the stand-in pointed at it; 0 when it
// did not report where it listens.
u_short StartEmulator(Child& emulator)
{
    if (!emulator.Started())
        return 0;
    u_short port = 0;
    WaitFor(
        [&] {
            const std::string out = emulator.Output();
            const size_t at = out.find("LISTENING 127.0.0.1:");
            if (at == std::string::npos)
                return false;
            port = static_cast<u_short>(atoi(out.c_str() + at + 20));
            return port != 0;
        },
        10000);
    if (port)
        UseStandIn(port);
    return port;
}

TEST_F(ProbeE2E, ChecksABridgeInFrontOfTheEmulatedHandheld)
{
    // The emulator tool instead of the fake: what scripts/demo shows.
    Child emulator(Tool("handheld-emu.exe") + " --listen 127.0.0.1:0 --fps 20");
    ASSERT_NE(StartEmulator(emulator), 0) << emulator.Output();
    Child probe(Tool("vtprobe.exe") + " --duration 3 --expect-echo --min-screen-messages 30");
    const int code = probe.Wait(30000);
    const std::string out = probe.Output();
    printf("%s", out.c_str());
    EXPECT_EQ(code, 0) << out << "\nemulator:\n" << emulator.Output();
    EXPECT_TRUE(host->WaitRestarts(1, 10000));
    // The emulator saw both streams end with the close byte: the Screen stream got that
    // byte alone, the UI stream every byte the probe sent and that byte after them.
    // ("closebyte=yes" only says that the last byte was 0x00.)
    unsigned long uiSent = 0;
    const size_t at = out.find("UI bytes sent");
    ASSERT_NE(at, std::string::npos) << out;
    ASSERT_EQ(sscanf(out.c_str() + at, "UI bytes sent %lu", &uiSent), 1) << out;
    ASSERT_GT(uiSent, 0u) << out;
    const std::string screenEnd = "SCREEN END received=1 closebyte=yes";
    const std::string uiEnd = "UI END received=" + std::to_string(uiSent + 1) + " closebyte=yes";
    EXPECT_TRUE(WaitFor(
        [&] {
            const std::string report = emulator.Output();
            return report.find(screenEnd) != std::string::npos &&
                   report.find(uiEnd) != std::string::npos;
        },
        10000))
        << "wanted \"" << screenEnd << "\" and \"" << uiEnd << "\"; emulator:\n"
        << emulator.Output();
    printf("emulator:\n%s", emulator.Output().c_str());
}

// The viewers of a fault run (scripts/soak): each misbehaves, or meets a handheld that
// does, and passes only when what reached it until the end is intact. One emulated
// handheld serves them all, reshaped for each visit through its control file.
TEST_F(ProbeE2E, FaultyVisitsPassOnlyWithEverythingThatCameIntact)
{
    char dir[MAX_PATH];
    GetCurrentDirectoryA(MAX_PATH, dir);
    const std::string control = std::string(dir) + "\\probe_faults.control";
    auto shape = [&](const std::string& options) {
        HANDLE file = CreateFileA(control.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                                  CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
        DWORD written = 0;
        WriteFile(file, options.data(), static_cast<DWORD>(options.size()), &written, nullptr);
        CloseHandle(file);
    };
    shape("");
    // A child inherits the handles of this process: it is started while the engine
    // holds no listener, which would otherwise live on in it after the engine closed it.
    host->Stop();
    Child emulator(Tool("handheld-emu.exe") + " --listen 127.0.0.1:0 --numbered 4096:100 --control \"" +
                   control + "\"");
    ASSERT_NE(StartEmulator(emulator), 0) << emulator.Output();
    host->Start();

    struct Case {
        const char* what;
        const char* handheld;  // the control file's options for the visit
        const char* probe;
        std::vector<const char*> texts;
        // The visit's end restarts the relay; a caller gone before its settings byte
        // costs no restart, and the listener goes on.
        bool restarts = true;
    };
    const Case cases[] = {
        {"numbered", "", "--duration 1 --expect-echo --check-numbered --min-screen-messages 20",
         {"[  ok  ] numbered check: ", "screen messages intact, numbered 0 to "}},
        {"mid-message", "--numbered 65536:0", "--duration 0.5 --leave-mid-message --check-numbered --no-send",
         {"[ note ] left in the middle of a screen message (command 0x32, ", " of 65536 bytes read)"}},
        {"reset", "", "--duration 0.5 --leave reset --check-numbered", {"left: reset"}},
        {"set-up left", "", "--stop-after ui-connect --hold 300",
         {"set-up stopped after the UI connect", "[  ok  ] held the unfinished set-up for ", "left: close"},
         false},
        // The handheld cuts its screen stream inside a message: the visit ends, and only
        // the whole messages before it came; the echo so far is intact. (Last: the probe,
        // a child of this process, inherits the engine's listener and keeps it open until
        // it ends, so a restart that comes before the probe has ended cannot bind.)
        {"cut", "--cut screen:10000", "--duration 8 --expect-end --check-numbered --expect-echo",
         {"[  ok  ] the bridge ended the visit", "[  ok  ] echo: ", "numbered 0 to 1 in order"}},
    };
    int restarts = 0;
    for (const Case& c : cases) {
        ASSERT_TRUE(host->WaitListening(10000)) << c.what << "\nlog:\n" << vttest::ReadLog();
        shape(c.handheld);
        Child probe(Tool("vtprobe.exe") + " " + c.probe);
        const int code = probe.Wait(30000);
        const std::string out = probe.Output();
        EXPECT_EQ(code, 0) << c.what << "\n" << out << "\nemulator:\n" << emulator.Output();
        for (const char* text : c.texts)
            EXPECT_NE(out.find(text), std::string::npos) << c.what << ": " << text << "\n" << out;
        if (c.restarts) {
            ASSERT_TRUE(host->WaitRestarts(++restarts, 30000)) << c.what;
        } else {
            ASSERT_TRUE(host->Drain(10000)) << c.what;
            EXPECT_EQ(host->Restarts(), restarts) << c.what;
            // The caller may be gone before the relay took its connection from the queue:
            // its line comes once the relay gets to it.
            EXPECT_TRUE(vttest::WaitFor(
                [] { return vttest::LogContains(" left before sending its settings byte"); }, 10000))
                << c.what << "\nlog:\n" << vttest::ReadLog();
        }
    }
    DeleteFileA(control.c_str());
}

}  // namespace

// The benchmark's viewer behind a slower link: a paced probe takes no more than its K
// bytes a turn from a handheld that floods, an unpaced one takes all it can; both report
// their figures and the moment they left.
TEST_F(ProbeE2E, PacedReaderTakesOnlyItsShare)
{
    constexpr long long kChunk = 4096, kEveryMs = 20, kRunMs = 2000;
    // Every turn is due at most once per period, and a reader that fell behind catches up
    // by at most four turns at once: no more than this can come in, however loaded.
    constexpr long long kPacedCap = kChunk * (kRunMs / kEveryMs + 6);
    struct Case {
        const char* what;
        std::string options;
        bool paced;
    };
    const Case cases[] = {
        {"paced", " --read-chunk 4096 --read-every 20", true},
        {"unpaced", "", false},
    };
    // 64 KiB messages back to back, for as long as the viewer is served.
    const std::string message = std::string("\x32\x00\x00\xff\xf7", 5) + std::string(0xfffb, 'f');
    int restarts = 0;
    for (const Case& c : cases) {
        ASSERT_TRUE(host->WaitListening(10000)) << c.what;
        StopFeeding();
        m_Stop = false;
        const int streams = handheld->StreamCount("VtScreen");
        m_Feeder = std::thread([this, streams, message] {
            const int screen = handheld->WaitStream("VtScreen", streams + 1, 8000);
            while (screen >= 0 && !m_Stop && handheld->Send(screen, message)) {
            }
        });
        Child probe(Tool("vtprobe.exe") + " --no-send --grace 0 --duration 2" + c.options);
        const int code = probe.Wait(30000);
        const std::string out = probe.Output();
        EXPECT_EQ(code, 0) << c.what << "\n" << out;
        long long bytes = -1, ms = -1;
        const size_t at = out.find("figures: screen_bytes=");
        ASSERT_NE(at, std::string::npos) << c.what << "\n" << out;
        ASSERT_EQ(sscanf(out.c_str() + at, "figures: screen_bytes=%lld screen_ms=%lld", &bytes, &ms), 2)
            << out;
        EXPECT_GT(bytes, 0) << c.what;
        if (c.paced)
            EXPECT_LE(bytes, kPacedCap) << c.what << "\n" << out;
        else
            EXPECT_GT(bytes, kPacedCap) << c.what << ": the unpaced reader must outrun the cap\n" << out;
        EXPECT_NE(out.find("closed: unix_ms="), std::string::npos) << c.what;
        StopFeeding();
        ASSERT_TRUE(host->WaitRestarts(++restarts, 10000)) << c.what;
    }
}
