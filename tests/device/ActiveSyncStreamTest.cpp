#include "device/ActiveSyncStream.h"
#include "relay/BigEndian.h"

#include "DeviceTest.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

using namespace vttest;
using ::testing::Contains;
using ::testing::Not;

namespace {

// The tick count moves in steps of up to some 16 ms under Wine (as on Windows), so a
// pause measured with it can look that much shorter than it was.
constexpr DWORD kTickStepMs = 20;

class ChannelTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        UseFreshLog(TestName() + ".log");
        UseRapiFrom(VT_STANDIN_DIR);
        m_Profile.m_ConnectTimeout = 5;
        m_Ui.m_pProfile = &m_Profile;
        m_Screen.m_pProfile = &m_Profile;
    }
    void TearDown() override
    {
        m_Ui.Close();
        m_Screen.Close();
        UseRapiFrom(nullptr);
    }

    // Reads one screen message whole, as the relay frames it; the message's bytes.
    std::string ReadScreenMessage()
    {
        unsigned char command = 0;
        if (m_Screen.ReadBytes(&command, 1) != VT_STREAM_OK)
            return std::string();
        std::string message(1, static_cast<char>(command));
        if (command == '2' || command == '3' || command == 'y') {
            unsigned char length[4];
            if (m_Screen.ReadBytes(length, 4) != VT_STREAM_OK)
                return std::string();
            const unsigned long l = ReadBigEndian32(length);
            EXPECT_LT(l, 1000000u);
            std::string body(l + 4, '\0');
            if (m_Screen.ReadBytes(&body[0], static_cast<int>(body.size())) != VT_STREAM_OK)
                return std::string();
            message.append(reinterpret_cast<char*>(length), 4);
            message += body;
        }
        return message;
    }

    ScopedLogging m_Tracing{1};
    Emulator m_Handheld;
    CConnectionProfile m_Profile;
    CActiveSyncStream m_Ui;
    CActiveSyncStream m_Screen;
};

DWORD Since(DWORD start) { return GetTickCount() - start; }

}  // namespace

TEST_F(ChannelTest, BothChannelsOpenTheirEntryAndCloseWithOneCloseByte)
{
    ASSERT_TRUE(m_Handheld.Start());
    ASSERT_TRUE(m_Ui.Start(false));
    ASSERT_TRUE(m_Screen.Start(true));
    EXPECT_EQ(m_Handheld.Count("INVOKE VtCtrlSv VtInvoke 0"), 1);
    EXPECT_EQ(m_Handheld.Count("INVOKE VtCtrlSv VtScreen 0"), 1);
    EXPECT_EQ(CRapiDll::GetLoadCount(), 2);
    EXPECT_EQ(m_Handheld.Count("CONTROL HELLO"), 1);

    // The UI entry echoes; the relay reads UI bytes one at a time.
    EXPECT_EQ(m_Ui.WriteBytes("hello", 5), VT_STREAM_OK);
    std::string echoed;
    for (int i = 0; i < 5; ++i) {
        char c = 0;
        ASSERT_EQ(m_Ui.ReadBytes(&c, 1), VT_STREAM_OK);
        echoed += c;
    }
    EXPECT_EQ(echoed, "hello");

    // The screen entry sends well-framed messages of both kinds.
    int oneByte = 0, framed = 0;
    for (int i = 0; i < 30; ++i) {
        const std::string message = ReadScreenMessage();
        ASSERT_FALSE(message.empty());
        (message.size() == 1 ? oneByte : framed)++;
    }
    EXPECT_GT(oneByte, 0);
    EXPECT_GT(framed, 0);

    DWORD start = GetTickCount();
    EXPECT_TRUE(m_Ui.Close());
    EXPECT_GE(Since(start), VT_CLOSE_PAUSE_MS - kTickStepMs);
    EXPECT_LT(Since(start), 2000u);
    EXPECT_EQ(m_Ui.m_pStream, nullptr);
    EXPECT_FALSE(m_Ui.m_bActive);
    EXPECT_EQ(CRapiDll::GetLoadCount(), 1);
    EXPECT_TRUE(m_Handheld.WaitFor("UI RECV 1 00", 3000));

    // The streams end with RAPI, when the last channel gives its load back.
    EXPECT_TRUE(m_Screen.Close());
    EXPECT_TRUE(m_Handheld.WaitFor("SCREEN END received=1 closebyte=yes", 3000));
    EXPECT_TRUE(m_Handheld.WaitFor("UI END received=6 closebyte=yes", 3000));
    EXPECT_EQ(CRapiDll::GetLoadCount(), 0);
    EXPECT_FALSE(RapiMapped());

    // A second Close has nothing to do: no byte, no pause.
    start = GetTickCount();
    EXPECT_TRUE(m_Ui.Close());
    EXPECT_LT(Since(start), 100u);

    // A closed channel starts again: RAPI is loaded and initialised afresh.
    ASSERT_TRUE(m_Ui.Start(false));
    EXPECT_TRUE(m_Handheld.WaitFor("CONTROL HELLO", 3000, 2));
    EXPECT_EQ(m_Handheld.Count("INVOKE VtCtrlSv VtInvoke 0"), 2);
    EXPECT_EQ(CRapiDll::GetLoadCount(), 1);
}

TEST_F(ChannelTest, InvokeIsTriedAgainOnlyWhileRapiReportsNoError)
{
    struct Case {
        const char* emulator;
        bool isScreen;
        int attempts;
        bool started;
    } cases[] = {
        {"--invoke-fail 9:80004005:0", false, 3, false},
        {"--invoke-fail 9:80004005:1722", false, 1, false},
        {"--invoke-fail 9:8007007e:126", true, 1, false},
        {"--invoke-fail 2:80004005:0", false, 3, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.emulator);
        UseFreshLog(TestName() + ".log");
        ASSERT_TRUE(m_Handheld.Start(c.emulator));
        CActiveSyncStream channel;
        channel.m_pProfile = &m_Profile;
        const DWORD start = GetTickCount();
        EXPECT_EQ(channel.Start(c.isScreen), c.started);
        EXPECT_EQ(m_Handheld.Count("INVOKE VtCtrlSv"), c.attempts);
        const std::string failure =
            std::string("Error starting ") + (c.isScreen ? "Screen" : "UI") + " channel for ";
        if (c.started) {
            EXPECT_THAT(LogMessages(), Not(Contains(failure)));
            EXPECT_EQ(channel.m_Rapi.GetLoads(), 1);
        } else {
            EXPECT_EQ(CountOf(LogMessages(), failure), 1);
            // The channel closed itself: the pause, the load given back, no stream.
            EXPECT_GE(Since(start), VT_CLOSE_PAUSE_MS - kTickStepMs);
            EXPECT_FALSE(channel.m_bActive);
            EXPECT_EQ(channel.m_pStream, nullptr);
            EXPECT_EQ(CRapiDll::GetLoadCount(), 0);
        }
        channel.Close();
        m_Handheld.Stop();
    }
}

TEST_F(ChannelTest, HandheldThatNeverAnswersFailsTheStartWithTheLoadersLineOnly)
{
    ASSERT_TRUE(m_Handheld.Start("--never-ready"));
    m_Profile.m_ConnectTimeout = 1;
    const DWORD start = GetTickCount();
    EXPECT_FALSE(m_Ui.Start(false));
    EXPECT_GE(Since(start), 950u);
    EXPECT_THAT(LogMessages(), Contains("RD::Load:RAPIInit Timeout"));
    EXPECT_THAT(LogMessages(), Not(Contains("Error starting UI channel for ")));
    EXPECT_EQ(m_Handheld.Count("INVOKE"), 0);
    EXPECT_FALSE(m_Ui.m_bActive);
}

TEST_F(ChannelTest, StreamCutInAMessageClosesTheChannelWhichStillSendsTheCloseByte)
{
    // 'A', then a "2" message of L = 16 (20 body bytes) of which only 7 arrive.
    ASSERT_TRUE(m_Handheld.Start(
        "--screen-script 41320000001000112233445566778899aabbccddeeff00112233 --cut screen:13"));
    ASSERT_TRUE(m_Screen.Start(true));
    char buffer[20];
    EXPECT_EQ(m_Screen.ReadBytes(buffer, 1), VT_STREAM_OK);
    EXPECT_EQ(m_Screen.ReadBytes(buffer, 1), VT_STREAM_OK);
    EXPECT_EQ(m_Screen.ReadBytes(buffer, 4), VT_STREAM_OK);
    EXPECT_EQ(m_Screen.ReadBytes(buffer, 20), VT_STREAM_FAILED);

    EXPECT_EQ(m_Screen.m_pStream, nullptr);
    EXPECT_FALSE(m_Screen.m_bActive);
    EXPECT_EQ(CRapiDll::GetLoadCount(), 0);
    EXPECT_TRUE(m_Handheld.WaitFor("SCREEN END received=1 closebyte=yes", 3000));
    // The line carries its own line end, so an empty line follows it.
    const std::vector<std::string> log = LogMessages();
    const auto at = std::find_if(log.begin(), log.end(), [](const std::string& line) {
        return line.rfind("VT::ReadBytes:Error reading 20 bytes from stream hr=", 0) == 0;
    });
    ASSERT_NE(at, log.end());
    EXPECT_EQ(at->back(), 'H');
    ASSERT_NE(at + 1, log.end());
    EXPECT_EQ(*(at + 1), "");
}

// Threads blocked in a device read must come free when RAPI ends (the relay's Stop) or
// the handheld goes away (undock), not only when data arrive.
TEST_F(ChannelTest, BlockedReadFailsAtOnceWhenRapiEndsOrTheHandheldLeaves)
{
    for (const bool undock : {false, true}) {
        SCOPED_TRACE(undock ? "undock" : "CeRapiUninit");
        ASSERT_TRUE(m_Handheld.Start(undock ? "--no-echo --undock-after 1500" : "--no-echo"));
        ASSERT_TRUE(m_Ui.Start(false));
        std::atomic<int> result{-1};
        std::atomic<DWORD> returnedAt{0};
        std::thread reader([&] {
            char c;
            const int r = m_Ui.ReadBytes(&c, 1);
            returnedAt = GetTickCount();
            result = r;
        });
        // The channel counts the reader in before it goes into the stream's Read.
        EXPECT_TRUE(WaitFor([&] { return m_Ui.m_nBusy > 0 || result != -1; }, 10000))
            << "the read never began";
        EXPECT_EQ(result, -1);  // still blocked
        DWORD trigger = GetTickCount();
        if (undock) {
            ASSERT_TRUE(m_Handheld.WaitFor("CONTROL UNDOCK", 5000));
            trigger = GetTickCount();
        } else {
            EXPECT_EQ(CRapiDll::CeRapiUninit(), S_OK);
        }
        // The read has no end of its own: only the limit keeps a read that is never
        // freed from hanging the test.
        EXPECT_TRUE(WaitFor([&] { return result != -1; }, 10000)) << "the read was not freed";
        if (result == -1)
            CRapiDll::CeRapiUninit();
        reader.join();
        EXPECT_EQ(result, VT_STREAM_FAILED);
        // (The read may come back a moment before the test has seen the undock line.)
        EXPECT_LT(static_cast<LONG>(returnedAt - trigger), 5000) << "freed only after a time-out of its own";
        // The failed read closed the channel on the reader's thread.
        EXPECT_FALSE(m_Ui.m_bActive);
        EXPECT_EQ(CRapiDll::GetLoadCount(), 0);
        m_Handheld.Stop();
    }
}

class ChannelDoubleTest : public ChannelTest {
protected:
    // An open channel whose stream is the double.
    void OpenWithDouble(CActiveSyncStream& channel, StreamDouble& stream, bool isScreen = false)
    {
        ASSERT_TRUE(channel.Start(isScreen));
        channel.m_pStream = &stream;
        stream.m_HandedOut = true;
    }
};

TEST_F(ChannelDoubleTest, OnlyOkSucceedsAndEachDirectionHasItsOwnTimeOut)
{
    struct Case {
        bool read;
        HRESULT status;
        int result;
        const char* logged;  // nullptr: nothing logged, channel stays open
    } cases[] = {
        {true, S_OK, VT_STREAM_OK, nullptr},
        {true, SC_E_TIMEOUT, VT_STREAM_TIMEOUT, nullptr},
        {true, S_FALSE, VT_STREAM_FAILED, "VT::ReadBytes:Error reading 4 bytes from stream hr=1H"},
        {true, SC_E_WRITE_TIMEOUT, VT_STREAM_FAILED,
         "VT::ReadBytes:Error reading 4 bytes from stream hr=8000fadfH"},
        {false, S_OK, VT_STREAM_OK, nullptr},
        {false, SC_E_WRITE_TIMEOUT, VT_STREAM_TIMEOUT, nullptr},
        {false, E_FAIL, VT_STREAM_FAILED,
         "VT::WriteBytes:Error writing 4 bytes to stream hr=80004005H"},
        {false, SC_E_TIMEOUT, VT_STREAM_FAILED,
         "VT::WriteBytes:Error writing 4 bytes to stream hr=8000fadeH"},
    };
    ASSERT_TRUE(m_Handheld.Start());
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.read ? "read " : "write ") + std::to_string(c.status));
        UseFreshLog(TestName() + ".log");
        StreamDouble stream;
        OpenWithDouble(m_Ui, stream);
        char buffer[4] = {'a', 'b', 'c', 'd'};
        if (c.read) {
            stream.m_ReadResult = c.status;
            EXPECT_EQ(m_Ui.ReadBytes(buffer, 4), c.result);
        } else {
            stream.m_WriteResult = c.status;
            EXPECT_EQ(m_Ui.WriteBytes(buffer, 4), c.result);
        }
        const std::vector<std::string> log = LogMessages();
        if (!c.logged) {
            EXPECT_EQ(CountOf(log, "VT::ReadBytes") + CountOf(log, "VT::WriteBytes"), 0);
            EXPECT_TRUE(m_Ui.m_bActive);
            EXPECT_EQ(m_Ui.m_pStream, &stream);
            m_Ui.Close();
            continue;
        }
        EXPECT_EQ(CountOf(log, c.logged), 1);
        EXPECT_FALSE(m_Ui.m_bActive);
        EXPECT_EQ(m_Ui.m_pStream, nullptr);
        EXPECT_EQ(CRapiDll::GetLoadCount(), 0);
        // The close byte still went to the failing stream, once.
        EXPECT_EQ(stream.m_Written.back(), '\0');
        if (!c.read) {
            EXPECT_EQ(stream.m_Writes, 2);  // the data, then the close byte
            const std::string logged = c.logged;
            const std::string status = logged.substr(logged.find("hr=") + 3);
            EXPECT_EQ(CountOf(log, "VT::WriteBytes:Error writing 1 bytes to stream hr=" + status), 1);
        }
    }
}

TEST_F(ChannelDoubleTest, IdleChannelMovesNothingAndClosesAtOnce)
{
    char buffer[4] = {};
    EXPECT_EQ(m_Ui.ReadBytes(buffer, 4), VT_STREAM_FAILED);
    EXPECT_EQ(m_Ui.WriteBytes(buffer, 4), VT_STREAM_FAILED);
    const DWORD start = GetTickCount();
    EXPECT_TRUE(m_Ui.Close());
    EXPECT_LT(Since(start), 100u);
    EXPECT_TRUE(LogMessages().empty());
}

TEST_F(ChannelDoubleTest, CloseWaitsBoundedlyForThreadsInsideTheStream)
{
    EXPECT_FALSE(PumpPaintMessages());
    PostQuitMessage(0);
    EXPECT_TRUE(PumpPaintMessages());
    MSG msg;
    while (PeekMessageA(&msg, nullptr, WM_QUIT, WM_QUIT, PM_REMOVE)) {
    }

    // The full wait: the close's whole bound, the pause included. A Close that lets
    // the wait end early ends well before the full wait is over.
    const DWORD fullWaitMs = VT_CLOSE_BOUND_MS;
    const DWORD earlyMs = fullWaitMs - 150;
    enum Leave { NEVER, WHILE_CLOSE_WAITS, QUIT_WAITING };
    struct Case {
        Leave leave;
        DWORD atLeastMs, atMostMs;
    } cases[] = {
        {NEVER, fullWaitMs - kTickStepMs, fullWaitMs + 200},  // waits it out, and no longer
        {WHILE_CLOSE_WAITS, VT_CLOSE_PAUSE_MS - kTickStepMs, earlyMs},  // as soon as the reader is out
        {QUIT_WAITING, VT_CLOSE_PAUSE_MS - kTickStepMs, earlyMs},  // a quit message waiting: no naps
    };
    ASSERT_TRUE(m_Handheld.Start());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.leave);
        StreamDouble stream;
        stream.m_BlockReads = true;
        OpenWithDouble(m_Ui, stream);
        std::thread reader([&] {
            char b;
            m_Ui.ReadBytes(&b, 1);
        });
        ASSERT_TRUE(WaitFor([&] { return stream.m_Inside > 0; }, 10000));
        std::thread releaser;
        if (c.leave == WHILE_CLOSE_WAITS)
            releaser = std::thread([&] {
                // Close forgets the stream once its pause is over, just before it waits
                // for the threads inside.
                WaitFor([&] { return m_Ui.m_pStream == nullptr; }, 10000);
                stream.Unblock();
            });
        if (c.leave == QUIT_WAITING)
            PostQuitMessage(0);
        const DWORD start = GetTickCount();
        EXPECT_TRUE(m_Ui.Close());
        const DWORD took = Since(start);
        EXPECT_GE(took, c.atLeastMs);
        EXPECT_LE(took, c.atMostMs);
        EXPECT_EQ(m_Ui.m_pStream, nullptr);
        EXPECT_EQ(stream.m_Written, std::string(1, '\0'));
        while (PeekMessageA(&msg, nullptr, WM_QUIT, WM_QUIT, PM_REMOVE)) {
        }
        if (releaser.joinable())
            releaser.join();
        stream.Unblock();
        reader.join();
    }
}

// A relay thread closing after a failed transfer while the main thread's Stop closes:
// one close byte, one load given back, and the other channel keeps its load.
TEST_F(ChannelDoubleTest, CloseOnTwoThreadsAtOnceClosesOnce)
{
    ASSERT_TRUE(m_Handheld.Start());
    ASSERT_TRUE(m_Screen.Start(true));
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        StreamDouble stream;
        OpenWithDouble(m_Ui, stream);
        ASSERT_EQ(CRapiDll::GetLoadCount(), 2);
        HANDLE go = CreateEventA(nullptr, TRUE, FALSE, nullptr);
        std::atomic<int> returnedOpen{0};
        std::atomic<int> ready{0};
        auto closer = [&] {
            ++ready;
            WaitForSingleObject(go, INFINITE);
            m_Ui.Close();
            // Neither returns while the other is still closing.
            if (m_Ui.m_bActive || m_Ui.m_pStream)
                ++returnedOpen;
        };
        std::thread a(closer), b(closer);
        // Both are at the start line (or just before their wait) when it opens.
        WaitFor([&] { return ready == 2; }, 10000);
        SetEvent(go);
        a.join();
        b.join();
        CloseHandle(go);
        EXPECT_EQ(stream.m_Written, std::string(1, '\0'));
        EXPECT_EQ(CRapiDll::GetLoadCount(), 1);
        EXPECT_TRUE(m_Screen.m_bActive);
        EXPECT_EQ(returnedOpen, 0);
        EXPECT_FALSE(m_Ui.m_bActive);
    }
}

TEST_F(ChannelDoubleTest, LockedVariantsExcludeEachOtherButNotThePlainOnes)
{
    ASSERT_TRUE(m_Handheld.Start());
    StreamDouble stream;
    stream.m_BlockReads = true;
    OpenWithDouble(m_Ui, stream);
    std::atomic<int> lockedRead{-1}, lockedWrite{-1};
    std::thread reader([&] {
        char b;
        lockedRead = m_Ui.LockedReadBytes(&b, 1);
    });
    ASSERT_TRUE(WaitFor([&] { return stream.m_Inside > 0; }, 10000));
    EXPECT_EQ(m_Ui.WriteBytes("x", 1), VT_STREAM_OK);
    std::atomic<bool> writing{false};
    std::thread writer([&] {
        writing = true;
        lockedWrite = m_Ui.LockedWriteBytes("y", 1);
    });
    ASSERT_TRUE(WaitFor([&] { return writing.load(); }, 10000));
    // Nothing shows a thread waiting for the lock, so this looks for the opposite: a
    // write that did not wait would reach the stream within moments.
    EXPECT_FALSE(WaitFor([&] { return stream.m_Writes >= 2 || lockedWrite != -1; }, 300))
        << "the locked write went ahead while the locked read was inside";
    EXPECT_EQ(lockedWrite, -1);  // waits for the locked read
    stream.Unblock();
    reader.join();
    writer.join();
    EXPECT_EQ(lockedRead, VT_STREAM_OK);
    EXPECT_EQ(lockedWrite, VT_STREAM_OK);
    EXPECT_EQ(stream.m_Written, "xy");
    m_Ui.Close();  // before the double goes
}

// A Close that comes while another thread is still starting the channel (here: waiting
// for the handheld's READY) must not be lost: the start ends closed, with nothing held.
TEST_F(ChannelTest, CloseDuringStartLeavesTheChannelClosed)
{
    ASSERT_TRUE(m_Handheld.Start("--ready-delay 3000"));
    std::atomic<int> started{-1};
    std::thread starter([&] { started = m_Ui.Start(false) ? 1 : 0; });
    // The stand-in has said HELLO: Start is inside the load, waiting for READY.
    ASSERT_TRUE(m_Handheld.WaitFor("CONTROL HELLO", 10000));
    EXPECT_EQ(started, -1);
    const DWORD start = GetTickCount();
    EXPECT_TRUE(m_Ui.Close());
    EXPECT_LT(Since(start), 2000u) << "Close waited for the start";
    starter.join();
    EXPECT_EQ(started, 0);
    EXPECT_FALSE(m_Ui.m_bActive);
    EXPECT_EQ(m_Ui.m_pStream, nullptr);
    EXPECT_EQ(CRapiDll::GetLoadCount(), 0);
    EXPECT_FALSE(RapiMapped());
    // The request went with that start: the next one opens as usual.
    ASSERT_TRUE(m_Ui.Start(false));
    EXPECT_NE(m_Ui.m_pStream, nullptr);
}

// A reader that is still inside the stream when Close has waited its time keeps RAPI.DLL
// mapped while it runs, and gives it back when it comes out: the library's count does not
// grow with every visit.
TEST_F(ChannelDoubleTest, ALateReaderGivesTheLibraryBackWhenItLeaves)
{
    ASSERT_TRUE(m_Handheld.Start());
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        StreamDouble stream;
        stream.m_BlockReads = true;
        OpenWithDouble(m_Ui, stream);
        std::thread reader([&] {
            char b;
            m_Ui.ReadBytes(&b, 1);
        });
        ASSERT_TRUE(WaitFor([&] { return stream.m_Inside > 0; }, 10000));
        EXPECT_TRUE(m_Ui.Close());
        EXPECT_EQ(CRapiDll::GetLoadCount(), 0);
        EXPECT_TRUE(RapiMapped()) << "freed under a thread still inside the stream";
        stream.Unblock();
        reader.join();
        // The release, and with it the free, may be left to a thread of its own when the
        // library is slow to answer: waited for, not looked at once.
        EXPECT_TRUE(WaitFor([] { return !RapiMapped(); }, 5000))
            << "RAPI.DLL stays loaded after the last reader left";
    }
}

namespace {

// A stream into which nothing goes any more: a write stays inside until released.
class StuckStream : public StreamDouble {
public:
    StuckStream() : m_Release(CreateEventA(nullptr, TRUE, FALSE, nullptr)) {}
    ~StuckStream() override
    {
        Free();
        CloseHandle(m_Release);
    }
    void Free() { SetEvent(m_Release); }
    HRESULT STDMETHODCALLTYPE Write(const void* buffer, ULONG count, ULONG* done) override
    {
        ++m_Inside;
        ++m_Writes;
        WaitForSingleObject(m_Release, INFINITE);
        (void)buffer;
        if (done)
            *done = 0;
        --m_Inside;
        return E_FAIL;
    }

private:
    HANDLE m_Release;
};

StuckStream* s_Stuck = nullptr;
std::atomic<DWORD> s_BrokenAt{0};

void BreakStuckStream()
{
    s_BrokenAt = GetTickCount();
    if (s_Stuck)
        s_Stuck->Free();
}

}  // namespace

// A stop with a write stuck in one stream (a handheld that stopped reading): the close
// byte does not wait behind it for more than its limit, the other stream still gets its
// byte and pause, the streams are broken, and both channels end closed.
TEST_F(ChannelDoubleTest, ClosingTogetherDoesNotWaitBehindAStuckWrite)
{
    ASSERT_TRUE(m_Handheld.Start());
    StuckStream stuck;
    StreamDouble fine;
    OpenWithDouble(m_Ui, stuck);
    OpenWithDouble(m_Screen, fine, true);
    s_Stuck = &stuck;
    s_BrokenAt = 0;
    // The relay's writer, stuck in the stream.
    std::thread writer([&] { m_Ui.WriteBytes("typed", 5); });
    ASSERT_TRUE(WaitFor([&] { return stuck.m_Inside > 0; }, 10000));

    std::atomic<bool> done{false};
    const DWORD start = GetTickCount();
    std::thread closer([&] {
        CActiveSyncStream* const channels[] = {&m_Ui, &m_Screen};
        CActiveSyncStream::CloseTogether(channels, 2, &BreakStuckStream);
        done = true;
    });
    const bool returned = WaitFor([&] { return done.load(); }, 15000);
    const DWORD took = Since(start);
    stuck.Free();  // in case it did not return: the test must end all the same
    closer.join();
    writer.join();
    s_Stuck = nullptr;
    ASSERT_TRUE(returned) << "closing waited behind the stuck write";
    EXPECT_LT(took, VT_CLOSE_WRITE_LIMIT_MS + VT_CLOSE_PAUSE_MS + 2000);
    // The streams were broken after the byte that could go had had its pause.
    ASSERT_NE(s_BrokenAt.load(), 0u);
    EXPECT_GE(s_BrokenAt - start, VT_CLOSE_PAUSE_MS - kTickStepMs);
    EXPECT_EQ(fine.m_Written, std::string(1, '\0'));
    EXPECT_THAT(LogMessages(),
                Contains("VT::Close:A device stream takes no more bytes, breaking it without its "
                         "close byte"));
    EXPECT_FALSE(m_Ui.m_bActive);
    EXPECT_FALSE(m_Screen.m_bActive);
    EXPECT_EQ(m_Ui.m_pStream, nullptr);
    EXPECT_EQ(m_Screen.m_pStream, nullptr);
    EXPECT_EQ(CRapiDll::GetLoadCount(), 0);
}
