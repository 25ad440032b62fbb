// The relay engine end to end: a viewer's real connections on the viewer port, the
// engine in a small host window, the stand-in RAPI.DLL and a fake handheld behind it.
#include "RelayEngineTest.h"

#include "net/Sensitivity.h"
#include "relay/Protocol.h"
#include "relay/SetupWaits.h"

#include "TestLog.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <mutex>
#include <random>
#include <stdlib.h>
#include <thread>

using namespace vtrelay;

namespace {

// A whole screen message: command, and for the three length commands L and L + 4 bytes.
std::string ScreenMessage(unsigned char command, unsigned long length = 0, char fill = 'b')
{
    std::string m(1, static_cast<char>(command));
    if (IsScreenLengthCommand(command)) {
        m += Be32(length);
        for (unsigned long i = 0; i < length + 4; ++i)
            m += static_cast<char>(fill + i % 7);
    }
    return m;
}

// Bytes a reader thread collects while the test looks at how far it has got.
class Collected {
public:
    void Append(const std::string& bytes)
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        m_Bytes += bytes;
    }
    size_t Size()
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        return m_Bytes.size();
    }
    std::string Copy()
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        return m_Bytes;
    }

private:
    std::mutex m_Mutex;
    std::string m_Bytes;
};

// Joins a thread when the scope ends, also when an assertion leaves it early.
class Joined {
public:
    explicit Joined(std::thread& thread) : m_Thread(thread) {}
    ~Joined()
    {
        if (m_Thread.joinable())
            m_Thread.join();
    }
    Joined(const Joined&) = delete;
    Joined& operator=(const Joined&) = delete;

private:
    std::thread& m_Thread;
};

bool Contains(const std::vector<std::string>& calls, const std::vector<std::string>& wanted)
{
    // wanted appears in order (not necessarily adjacent).
    size_t at = 0;
    for (const std::string& call : calls)
        if (at < wanted.size() && call == wanted[at])
            ++at;
    return at == wanted.size();
}

class RelayFixture : public RelayEngineTest {
protected:
    RelayFixture() : RelayEngineTest("relay_e2e.log") {}

    // Bytes the bridge's screen channel has taken from the handheld so far.
    long ScreenBytesTaken() { return host->Engine().PartsForTest().screenChannel.m_nBytesRead; }
    // Waits until the bridge has taken n more screen bytes than it had at since.
    bool WaitScreenBytesTaken(long since, long n)
    {
        return WaitFor([&] { return ScreenBytesTaken() - since >= n; }, 5000);
    }
};

using RelaySetup = RelayFixture;
using RelayTraffic = RelayFixture;
using RelayEnd = RelayFixture;

TEST_F(RelaySetup, OnlyTheScreenSettingsByteTakesEffect)
{
    struct Case {
        unsigned char ui, screen;
        int sensitivity;
        bool logging;
    };
    const Case cases[] = {
        {0x03, 0x80, 0, true},
        {0x02, 0x83, 3, true},
        {0x85, 0x01, 1, false},  // the UI byte's trace bit is ignored
        {0x00, 0x7F, 127, false},
    };
    int n = 0;
    for (const Case& c : cases) {
        ++n;
        g_LogEnabled = 0;
        host->Tray().Forget();
        Viewer viewer;
        int ui, screen;
        Serve(viewer, n, &ui, &screen, c.ui, c.screen);
        EXPECT_EQ(g_Sensitivity.load(), c.sensitivity) << n;
        EXPECT_EQ(g_LogEnabled.load() != 0, c.logging) << n;
        // Connected is shown just after the set-up has marked the viewer connected.
        EXPECT_TRUE(WaitFor([&] { return Contains(host->Tray().Calls(), {"animate 105-107", "stopshow 100"}); },
                            3000))
            << n;
        viewer.Close();
        ASSERT_TRUE(host->WaitRestarts(n, 10000));
    }
    EXPECT_TRUE(vttest::LogContains("CM::Start:Accepted conns, Sensitivity=0, Before DLL load"));
    EXPECT_TRUE(vttest::LogContains("CM::Start:Accepted conns, Sensitivity=3, Before DLL load"));
}

// The set-up's two waits, each waited for for real once: in the first run. The strict
// run's copies (tests/CMakeLists.txt) shorten them through the set-up's test variables, as
// tests that are not about these times do, and check that the shortened wait is kept.
// The product's figure, or the one the test's environment gives with the variable.
DWORD ExpectedWaitMs(const char* variable, DWORD productMs)
{
    char text[32];
    const DWORD length = GetEnvironmentVariableA(variable, text, sizeof text);
    if (length == 0 || length >= sizeof text)
        return productMs;
    return static_cast<DWORD>(strtoul(text, nullptr, 10));
}

TEST_F(RelaySetup, AViewerThatSendsNoSettingsByteIsDroppedAfterThirtySeconds)
{
    // The set-up reads the UI connection's byte at its own sensitivity.
    const long wait = WaitsForSensitivity(VT_SETUP_SENSITIVITY).first;
    ASSERT_EQ(wait, 30);
    const DWORD waitMs = ExpectedWaitMs(VT_SETTINGS_WAIT_TEST_VARIABLE, static_cast<DWORD>(wait) * 1000);
    ASSERT_EQ(SetupSettingsWaitMs(), waitMs);
    Conn ui;
    ASSERT_EQ(ui.Connect(VIEWER_PORT), 0);
    const DWORD start = Now();
    ASSERT_TRUE(ui.WaitClosed(waitMs + 15000))
        << "no settings byte: the bridge should give up";
    EXPECT_GE(Now() - start, waitMs - 500) << "gave up early";
    EXPECT_TRUE(vttest::LogContains("CM::StartSocketNThreads:Error reading sensitivity"));
    ASSERT_TRUE(host->WaitRestarts(1, 10000));
    EXPECT_EQ(g_Sensitivity.load(), VT_SETUP_SENSITIVITY);  // kept after a failed set-up
    EXPECT_EQ(handheld->StreamCount("VtInvoke"), 0);  // the handheld was never bothered

    // And the next viewer is served.
    Viewer viewer;
    int uiStream, screenStream;
    Serve(viewer, 1, &uiStream, &screenStream);
}

TEST_F(RelaySetup, AMissingScreenConnectionEndsTheSetUpAfterTwentySeconds)
{
    const DWORD productMs = 20000;  // the Screen connection's limit, as users know it
    ASSERT_EQ(VT_SCREEN_ACCEPT_SECONDS * 1000, productMs);
    const DWORD limitMs = ExpectedWaitMs(VT_SCREEN_ACCEPT_TEST_VARIABLE, productMs);
    ASSERT_EQ(SetupScreenAcceptMs(), limitMs);
    Conn ui;
    ASSERT_EQ(ui.Connect(VIEWER_PORT), 0);
    const DWORD start = Now();
    ASSERT_TRUE(ui.SendByte(0x02));
    ASSERT_TRUE(ui.WaitClosed(limitMs + 15000)) << "no Screen connection: the bridge should give up";
    EXPECT_GE(Now() - start, limitMs - 500) << "gave up early";
    EXPECT_TRUE(vttest::LogContains("CM::StartSocketNThreads:Timeout or error accepting Screen socket"));
    ASSERT_TRUE(host->WaitRestarts(1, 10000));
    EXPECT_EQ(handheld->StreamCount("VtInvoke"), 0);  // the handheld was never bothered

    Viewer viewer;
    int uiStream, screenStream;
    Serve(viewer, 1, &uiStream, &screenStream);
}

TEST_F(RelayTraffic, UIBytesCrossInOneWriteEachWay)
{
    Viewer viewer;
    int ui, screen;
    Serve(viewer, 1, &ui, &screen);

    const std::string ten = "0123456789";
    ASSERT_TRUE(viewer.ui.Send(ten));
    ASSERT_TRUE(handheld->WaitReceived(ui, 10, 5000));
    FakeHandheld::Stream stream = handheld->Get(ui);
    EXPECT_EQ(stream.received, ten);
    EXPECT_EQ(stream.chunks, std::vector<size_t>{10});

    // The handheld answers while the viewer is quiet (all it sent has arrived): the
    // reply goes out in one write, with no viewer traffic to carry it along.
    ASSERT_TRUE(handheld->Send(ui, "abc"));
    std::string reply;
    ASSERT_EQ(viewer.ui.RecvSome(reply, 5000), 3);
    EXPECT_EQ(reply, "abc");
    // Nothing of it reaches the Screen connection, and nothing more comes.
    std::string stray;
    EXPECT_EQ(viewer.screen.RecvSome(stray, 300), -1);
    EXPECT_EQ(viewer.ui.RecvSome(stray, 200), -1);
}

TEST_F(RelayTraffic, TheScreenConnectionHasRoomForAWholeScreen)
{
    Viewer viewer;
    int ui, screen;
    Serve(viewer, 1, &ui, &screen);
    const SOCKET s = host->Engine().PartsForTest().screenSocket.GetSocket();
    int size = 0;
    int length = sizeof size;
    ASSERT_EQ(getsockopt(s, SOL_SOCKET, SO_SNDBUF, reinterpret_cast<char*>(&size), &length), 0);
    EXPECT_GE(size, VT_SCREEN_SEND_BUFFER);
}

TEST_F(RelayTraffic, ScreenMessagesAreForwardedWholeInOneWrite)
{
    Viewer viewer;
    int ui, screen;
    Serve(viewer, 1, &ui, &screen);

    struct Case {
        const char* what;
        std::string message;
        size_t size;
    };
    const Case cases[] = {
        {"0x32 L=0", ScreenMessage(0x32, 0), 9},
        {"0x79 L=16", ScreenMessage(0x79, 16), 25},
        {"0x33 L=100", ScreenMessage(0x33, 100), 109},
        {"0x32 L=100", ScreenMessage(0x32, 100), 109},
        {"0x32 L=5000, larger than the buffer's step", ScreenMessage(0x32, 5000), 5009},
        {"0x00", ScreenMessage(0x00), 1},
        {"0x59 'Y' (not 'y')", ScreenMessage(0x59), 1},
    };
    for (const Case& c : cases) {
        ASSERT_EQ(c.message.size(), c.size) << c.what;
        // The handheld hands the message over in pieces: the command, the length, half
        // the body, the rest. The viewer is already waiting, so a piece forwarded on
        // its own would be all its first recv gets; the whole message must be.
        std::string got;
        int first = 0;
        std::thread viewerReader([&] { first = viewer.screen.RecvSome(got, 10000); });
        Joined joined(viewerReader);
        const long before = ScreenBytesTaken();
        const size_t cuts[] = {1, 5, 5 + (c.size - 5) / 2};
        size_t at = 0;
        for (size_t cut : cuts) {
            if (cut <= at || cut >= c.size)
                continue;
            ASSERT_TRUE(handheld->Send(screen, c.message.substr(at, cut - at)));
            at = cut;
            // The command and the length are reads of their own: the bridge has taken
            // each before the next piece goes. (Half a body completes no read.)
            if (cut <= 5) {
                ASSERT_TRUE(WaitScreenBytesTaken(before, static_cast<long>(cut)))
                    << c.what << ": the bridge did not take the first " << cut << " bytes";
            }
        }
        ASSERT_TRUE(handheld->Send(screen, c.message.substr(at)));
        viewerReader.join();
        ASSERT_GT(first, 0) << c.what;
        EXPECT_EQ(got.size(), c.size) << c.what << ": not in one write";
        ASSERT_TRUE(viewer.screen.RecvExact(got, c.size - std::min(got.size(), c.size), 3000));
        EXPECT_EQ(got, c.message) << c.what;
    }

    // A one-byte command is followed at once by the next command.
    const std::string run = ScreenMessage(0x41) + ScreenMessage(0x42) + ScreenMessage(0x79, 3);
    ASSERT_TRUE(handheld->Send(screen, run));
    std::string got;
    ASSERT_TRUE(viewer.screen.RecvExact(got, run.size(), 3000));
    EXPECT_EQ(got, run);
    std::string stray;
    EXPECT_EQ(viewer.screen.RecvSome(stray, 300), -1);
}

TEST_F(RelayTraffic, AMessageCutShortOrTooLongToHoldIsNeverForwarded)
{
    struct Case {
        const char* what;
        std::string sent;  // after one good message
        bool cut;          // the handheld then breaks the screen stream
    };
    const Case cases[] = {
        {"cut in the body", ScreenMessage(0x32, 100).substr(0, 55), true},
        {"cut in the length", ScreenMessage(0x79, 100).substr(0, 3), true},
        {"L + 4 wraps to 0 in 32 bits", "\x32" + Be32(0xFFFFFFFCul) + "abcdefgh", false},
        {"L + 4 above the buffer's sizes", "\x33" + Be32(0x7FFFFFFEul) + "abcdefgh", false},
    };
    int n = 0;
    for (const Case& c : cases) {
        ++n;
        vttest::UseFreshLog("relay_e2e.log");
        Viewer viewer;
        int ui, screen;
        Serve(viewer, n, &ui, &screen);
        const std::string good = ScreenMessage(0x32, 2);
        ASSERT_TRUE(handheld->Send(screen, good));
        std::string got;
        ASSERT_TRUE(viewer.screen.RecvExact(got, good.size(), 3000)) << c.what;
        const long before = ScreenBytesTaken();
        ASSERT_TRUE(handheld->Send(screen, c.sent));
        if (c.cut) {
            // Cut while the bridge waits for the rest: it has taken the command, and the
            // length when all of it came.
            const long whole = c.sent.size() >= 1 + VT_SCR_LENGTH_BYTES ? 1 + VT_SCR_LENGTH_BYTES : 1;
            ASSERT_TRUE(WaitScreenBytesTaken(before, whole)) << c.what;
            handheld->Cut(screen);
        }
        std::string after;
        EXPECT_TRUE(viewer.screen.WaitClosed(10000, &after)) << c.what;
        EXPECT_EQ(after, "") << c.what;
        ASSERT_TRUE(host->WaitRestarts(n, 10000)) << c.what;
        const char* line = c.cut && c.sent.size() < 5
                               ? "CScrTCPThread::DoWork m_ActiveSyncScr.Read scr len failed"
                               : "CScrTCPThread::DoWork m_ActiveSyncScr.Read scr failed";
        EXPECT_TRUE(vttest::LogContains(line)) << c.what;
        viewer.Close();
    }
}

TEST_F(RelayTraffic, ALongMixedRunKeepsEveryByteInOrder)
{
    Viewer viewer;
    int ui, screen;
    Serve(viewer, 1, &ui, &screen);

    // Each writer's string is read only after its thread ended; the readers' bytes are
    // looked at while they still come.
    std::string viewerSent, handheldUISent, handheldScreenSent;
    Collected gotUI, gotScreen;
    size_t screenMessages = 0;
    const DWORD runMs = 3000;
    std::atomic<bool> readersStop{false};

    std::thread viewerWriter([&] {
        std::mt19937 random(1);
        const DWORD start = Now();
        while (Now() - start < runMs) {
            std::string chunk(1 + random() % 1500, '\0');
            for (char& b : chunk)
                b = static_cast<char>(random());
            if (!viewer.ui.Send(chunk))
                return;
            viewerSent += chunk;
            Sleep(random() % 15);
        }
    });
    std::thread handheldUIWriter([&] {
        std::mt19937 random(2);
        const DWORD start = Now();
        while (Now() - start < runMs) {
            std::string chunk(1 + random() % 200, '\0');
            for (char& b : chunk)
                b = static_cast<char>(random());
            if (!handheld->Send(ui, chunk))
                return;
            handheldUISent += chunk;
            Sleep(random() % 25);
        }
    });
    std::thread handheldScreenWriter([&] {
        std::mt19937 random(3);
        const unsigned char lengthCommands[] = {0x32, 0x33, 0x79};
        const DWORD start = Now();
        while (Now() - start < runMs) {
            std::string message;
            if (random() % 3 == 0) {
                unsigned char command;
                do
                    command = static_cast<unsigned char>(random());
                while (IsScreenLengthCommand(command));
                message = ScreenMessage(command);
            } else {
                message = ScreenMessage(lengthCommands[random() % 3], random() % 20000,
                                        static_cast<char>(random()));
            }
            if (!handheld->Send(screen, message))
                return;
            handheldScreenSent += message;
            ++screenMessages;
            Sleep(random() % 10);
        }
    });
    auto reader = [&](Conn& conn, Collected& got) {
        while (!readersStop) {
            std::string chunk;
            const int r = conn.RecvSome(chunk, 100);
            if (r > 0)
                got.Append(chunk);
            else if (r == 0)
                return;
        }
    };
    std::thread uiReader(reader, std::ref(viewer.ui), std::ref(gotUI));
    std::thread screenReader(reader, std::ref(viewer.screen), std::ref(gotScreen));
    viewerWriter.join();
    handheldUIWriter.join();
    handheldScreenWriter.join();

    EXPECT_TRUE(handheld->WaitReceived(ui, viewerSent.size(), 10000));
    EXPECT_TRUE(WaitFor([&] { return gotUI.Size() >= handheldUISent.size() &&
                                     gotScreen.Size() >= handheldScreenSent.size(); },
                        10000))
        << "the viewer got " << gotUI.Size() << " of " << handheldUISent.size() << " UI and "
        << gotScreen.Size() << " of " << handheldScreenSent.size() << " screen bytes";
    readersStop = true;
    uiReader.join();
    screenReader.join();
    const std::string viewerGotUI = gotUI.Copy();
    const std::string viewerGotScreen = gotScreen.Copy();

    auto checksum = [](const std::string& s) {
        unsigned long h = 2166136261ul;
        for (unsigned char c : s)
            h = (h ^ c) * 16777619ul;
        return h;
    };
    const std::string handheldGot = handheld->Get(ui).received;
    EXPECT_EQ(handheldGot.size(), viewerSent.size());
    EXPECT_EQ(checksum(handheldGot), checksum(viewerSent)) << "viewer to handheld, UI";
    EXPECT_TRUE(handheldGot == viewerSent);
    EXPECT_EQ(viewerGotUI.size(), handheldUISent.size());
    EXPECT_EQ(checksum(viewerGotUI), checksum(handheldUISent)) << "handheld to viewer, UI";
    EXPECT_EQ(viewerGotScreen.size(), handheldScreenSent.size());
    EXPECT_EQ(checksum(viewerGotScreen), checksum(handheldScreenSent)) << "screen";
    EXPECT_TRUE(viewerGotScreen == handheldScreenSent);
    EXPECT_GT(screenMessages, 100u);
    EXPECT_TRUE(host->Engine().IsConnected());
}

TEST_F(RelayEnd, AViewerLeavesAndTheNextIsServed)
{
    Viewer first;
    int ui, screen;
    Serve(first, 1, &ui, &screen);
    host->Tray().Forget();
    first.Close();

    ASSERT_TRUE(host->WaitRestarts(1, 10000));
    ASSERT_TRUE(handheld->WaitClosed(ui, 5000));
    ASSERT_TRUE(handheld->WaitClosed(screen, 5000));
    // Each stream's last byte is the close byte.
    const std::string uiGot = handheld->Get(ui).received;
    const std::string screenGot = handheld->Get(screen).received;
    ASSERT_FALSE(uiGot.empty());
    EXPECT_EQ(uiGot.back(), static_cast<char>(VT_CLOSE_BYTE));
    EXPECT_EQ(screenGot, std::string(1, static_cast<char>(VT_CLOSE_BYTE)));
    // Negotiating, Suspended by the thread; Suspended, Waiting by the restart.
    EXPECT_TRUE(WaitFor(
        [&] {
            return Contains(host->Tray().Calls(), {"animate 105-107", "show 103", "show 103", "show 101"});
        },
        3000));

    Viewer second;
    Serve(second, 2, &ui, &screen);
    ASSERT_TRUE(second.ui.Send("hello"));
    ASSERT_TRUE(handheld->WaitReceived(ui, 5, 5000));
    EXPECT_EQ(handheld->Get(ui).received, "hello");
}

// The accept call the engine makes, with one call (by number) that fails as Windows
// fails it for a queued connection reset by its caller: the connection is taken off the
// queue (here: accepted and reset) and the accept reports WSAECONNRESET.
std::atomic<int> g_AcceptCalls{0};
std::atomic<int> g_ResetAt{0};

SOCKET WSAAPI ResettingAccept(SOCKET listener, sockaddr* address, int* size)
{
    if (++g_AcceptCalls != g_ResetAt)
        return accept(listener, address, size);
    SOCKET taken = accept(listener, address, size);
    if (taken != INVALID_SOCKET) {
        const linger abortive = {1, 0};
        setsockopt(taken, SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&abortive),
                   sizeof abortive);
        closesocket(taken);
    }
    WSASetLastError(WSAECONNRESET);
    return INVALID_SOCKET;
}

// A stranger that resets in the queue costs nobody anything: whether its connection is
// the one the listener reports (the UI accept) or comes while the set-up waits for the
// Screen connection, the viewer queued behind it is served, without a restart.
TEST_F(RelayEnd, ACallerResetInTheQueueEndsNoSetUp)
{
    for (int resetAt : {1, 2}) {
        SCOPED_TRACE(resetAt == 1 ? "at the UI accept" : "at the Screen accept");
        g_AcceptCalls = 0;
        g_ResetAt = resetAt;
        CSocketComm::SetAcceptCall(&ResettingAccept);
        Conn stranger;
        Viewer viewer;
        if (resetAt == 1) {
            ASSERT_EQ(stranger.Connect(VIEWER_PORT), 0);
            ASSERT_EQ(viewer.ui.Connect(VIEWER_PORT), 0);
            ASSERT_TRUE(viewer.ui.SendByte(0x02));
        } else {
            ASSERT_EQ(viewer.ui.Connect(VIEWER_PORT), 0);
            ASSERT_TRUE(viewer.ui.SendByte(0x02));
            ASSERT_TRUE(WaitFor([] { return g_AcceptCalls >= 1; }, 10000));
            ASSERT_EQ(stranger.Connect(VIEWER_PORT), 0);
        }
        ASSERT_TRUE(WaitFor([&] { return g_AcceptCalls >= resetAt; }, 10000))
            << "the engine never accepted the stranger";
        ASSERT_EQ(viewer.screen.Connect(VIEWER_PORT), 0);
        ASSERT_TRUE(viewer.screen.SendByte(0x02));
        const bool served = host->WaitConnected(15000);
        CSocketComm::SetAcceptCall(nullptr);
        ASSERT_TRUE(served) << "the viewer behind the reset caller was not served";
        EXPECT_EQ(host->Restarts(), 0);
        viewer.Close();
        // A fresh engine for the next case, which counts its restarts from nought.
        host.reset();
        host.reset(new TestHost);
        host->Start();
        ASSERT_TRUE(host->WaitListening(5000));
    }
}

TEST_F(RelayEnd, ASecondViewerIsRefusedWhileOneIsServed)
{
    Viewer first;
    int ui, screen;
    Serve(first, 1, &ui, &screen);
    Conn intruder;
    EXPECT_EQ(intruder.Connect(VIEWER_PORT), WSAECONNREFUSED);
    EXPECT_TRUE(host->Engine().IsConnected());  // the first viewer is undisturbed
    first.Close();
    ASSERT_TRUE(host->WaitRestarts(1, 10000));
    Viewer second;
    Serve(second, 2, &ui, &screen);
}

TEST_F(RelayEnd, StopDuringTheSetUpEndsItAtOnceThenTheRestartListensAgain)
{
    // The trace shows when the set-up has read the settings byte and waits for the
    // Screen connection.
    vttest::ScopedLogging tracing(1);
    Conn ui;
    ASSERT_EQ(ui.Connect(VIEWER_PORT), 0);
    const DWORD sent = Now();
    ASSERT_TRUE(ui.SendByte(0x02));
    ASSERT_TRUE(WaitFor([] { return vttest::LogContains("CM::StartSocketNThreads:Before 2nd accept"); },
                        10000))
        << "the set-up did not come to its wait for the Screen connection";
    const DWORD called = Now();
    const DWORD took = host->Stop();
    // Stop ends the set-up (it closes what the set-up waits on) instead of waiting for it.
    EXPECT_LT(took, 1000u) << "Stop waited for the set-up";
    EXPECT_LT(called - sent + took, VT_SCREEN_ACCEPT_SECONDS * 1000);
    EXPECT_TRUE(ui.WaitClosed(5000));
    // The set-up failed under Stop and asked for a restart with force.
    ASSERT_TRUE(host->WaitRestarts(1, 5000));
    EXPECT_TRUE(vttest::LogContains("CM::StartSocketNThreads:Timeout or error accepting Screen socket"));
    Viewer viewer;
    int uiStream, screenStream;
    Serve(viewer, 1, &uiStream, &screenStream);
}

TEST_F(RelayEnd, StopWithBothDeviceThreadsBlockedPostsNothing)
{
    Viewer viewer;
    int ui, screen;
    Serve(viewer, 1, &ui, &screen);
    const DWORD took = host->Stop();
    // The blocked threads came free by themselves: none had to be left behind.
    EXPECT_LT(took, VT_STOP_DEADLINE_MS);
    EXPECT_TRUE(viewer.ui.WaitClosed(5000));
    EXPECT_TRUE(viewer.screen.WaitClosed(5000));
    ASSERT_TRUE(handheld->WaitClosed(ui, 5000));
    ASSERT_TRUE(handheld->WaitClosed(screen, 5000));
    EXPECT_EQ(handheld->Get(ui).received, std::string(1, static_cast<char>(VT_CLOSE_BYTE)));
    EXPECT_EQ(handheld->Get(screen).received, std::string(1, static_cast<char>(VT_CLOSE_BYTE)));
    // Whatever the ending threads posted came before Stop returned.
    ASSERT_TRUE(host->Drain(5000));
    EXPECT_EQ(host->Restarts(), 0);
    // Stopped means stopped: no listener.
    Conn late;
    EXPECT_EQ(late.Connect(VIEWER_PORT), WSAECONNREFUSED);
    EXPECT_FALSE(host->Engine().PartsForTest().uiReader.m_Started);
    EXPECT_FALSE(host->Engine().PartsForTest().screenThread.m_Started);
}

}  // namespace
