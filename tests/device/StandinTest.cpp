// The stand-in RAPI.DLL against the emulated handheld, through the loader: what the
// device link promises beyond what the channel looks at.
#include "device/RapiDll.h"

#include "DeviceTest.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>

using namespace vttest;

namespace {

class StandinTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        UseFreshLog(TestName() + ".log");
        UseRapiFrom(VT_STANDIN_DIR);
    }
    void TearDown() override
    {
        m_Rapi.Unload();
        UseRapiFrom(nullptr);
    }

    HRESULT Invoke(const WCHAR* function, IRAPIStream** stream, const char* input = "")
    {
        DWORD outputSize = 1234;
        BYTE* output = reinterpret_cast<BYTE*>(&outputSize);
        const DWORD inputSize = static_cast<DWORD>(strlen(input));
        const HRESULT hr = m_Rapi.CeRapiInvoke(
            L"VtCtrlSv", function, inputSize,
            inputSize ? reinterpret_cast<BYTE*>(const_cast<char*>(input)) : nullptr, &outputSize,
            &output, stream, 0);
        EXPECT_EQ(outputSize, 0u);
        EXPECT_EQ(output, nullptr);
        return hr;
    }

    Emulator m_Handheld;
    CRapiDll m_Rapi;
};

// The lowest thread-local slot free now: a slot that a load keeps after its free pushes it up.
DWORD LowestFreeThreadSlot()
{
    const DWORD slot = TlsAlloc();
    if (slot != TLS_OUT_OF_INDEXES)
        TlsFree(slot);
    return slot;
}

}  // namespace

TEST_F(StandinTest, LoadingAndFreeingItAgainAndAgainKeepsNoThreadSlot)
{
    // The bridge loads and frees the library once per viewer visit. A slot kept by each
    // load runs the process out of them after about a thousand visits, and the next load
    // then ends the program without a word.
    ASSERT_TRUE(m_Handheld.Start());
    const DWORD before = LowestFreeThreadSlot();
    ASSERT_NE(before, TLS_OUT_OF_INDEXES);
    for (int i = 0; i < 200; ++i) {
        ASSERT_TRUE(m_Rapi.Load(5000)) << "load " << i;
        m_Rapi.Unload();
        ASSERT_EQ(GetModuleHandleA("RAPI.DLL"), nullptr) << "still loaded after unload " << i;
    }
    EXPECT_LE(LowestFreeThreadSlot(), before + 2) << "from slot " << before;
}

TEST_F(StandinTest, InvokeAnswersTheHandheldsVerdictAndClearsTheOutputs)
{
    ASSERT_TRUE(m_Handheld.Start("--invoke-fail 1:80070005:5"));
    ASSERT_TRUE(m_Rapi.Load(5000));
    IRAPIStream* stream = reinterpret_cast<IRAPIStream*>(1);

    EXPECT_EQ(Invoke(L"VtInvoke", &stream), static_cast<HRESULT>(0x80070005));
    EXPECT_EQ(stream, nullptr);
    EXPECT_EQ(m_Rapi.CeRapiGetError(), 5);

    EXPECT_EQ(Invoke(L"Missing", &stream), static_cast<HRESULT>(0x8007007F));
    EXPECT_EQ(m_Rapi.CeRapiGetError(), 127);

    EXPECT_EQ(Invoke(L"VtInvoke", &stream, "abc"), S_OK);
    ASSERT_NE(stream, nullptr);
    EXPECT_EQ(m_Rapi.CeRapiGetError(), 0);
    EXPECT_TRUE(m_Handheld.WaitFor("INVOKE VtCtrlSv VtInvoke 3", 2000));
    EXPECT_EQ(stream->Seek(LARGE_INTEGER{}, 0, nullptr), E_NOTIMPL);
}

TEST_F(StandinTest, ReadDeliversWholeCountsAndFailsAtTheEndOfTheStream)
{
    // 3,000 greeting bytes, of which the handheld sends 2,500 before it ends the stream.
    std::string greeting;
    for (int i = 0; i < 3000; ++i) {
        char two[3];
        snprintf(two, sizeof two, "%02x", i % 251);
        greeting += two;
    }
    ASSERT_TRUE(m_Handheld.Start("--ui-greeting " + greeting + " --cut ui:2500"));
    ASSERT_TRUE(m_Rapi.Load(5000));
    IRAPIStream* stream = nullptr;
    ASSERT_EQ(Invoke(L"VtInvoke", &stream), S_OK);

    // One byte at a time, as the relay reads the UI stream, then in one large read.
    for (int i = 0; i < 500; ++i) {
        unsigned char b = 0;
        ULONG got = 0;
        ASSERT_EQ(stream->Read(&b, 1, &got), S_OK);
        ASSERT_EQ(b, i % 251);
    }
    std::string rest(1900, '\0');
    ULONG got = 0;
    ASSERT_EQ(stream->Read(&rest[0], 1900, &got), S_OK);
    EXPECT_EQ(got, 1900u);
    EXPECT_EQ(static_cast<unsigned char>(rest[1899]), 2399 % 251);

    // 100 left before the cut: a read of 200 gets them and then fails.
    std::string tail(200, '\0');
    const HRESULT hr = stream->Read(&tail[0], 200, &got);
    EXPECT_TRUE(FAILED(hr)) << std::hex << hr;
    EXPECT_EQ(got, 100u);
}

TEST_F(StandinTest, LargeWritesArriveWholeAndInOrder)
{
    ASSERT_TRUE(m_Handheld.Start());
    ASSERT_TRUE(m_Rapi.Load(5000));
    IRAPIStream* stream = nullptr;
    ASSERT_EQ(Invoke(L"VtInvoke", &stream), S_OK);

    std::string sent(300000, '\0');
    for (size_t i = 0; i < sent.size(); ++i)
        sent[i] = static_cast<char>(i * 7 + i / 256);
    ULONG moved = 0;
    // The echo comes back while we write, so read it on another thread.
    std::string echoed(sent.size(), '\0');
    HRESULT readResult = E_FAIL;
    std::thread reader([&] {
        ULONG got = 0;
        readResult = stream->Read(&echoed[0], static_cast<ULONG>(echoed.size()), &got);
    });
    EXPECT_EQ(stream->Write(sent.data(), static_cast<ULONG>(sent.size()), &moved), S_OK);
    EXPECT_EQ(moved, sent.size());
    reader.join();
    EXPECT_EQ(readResult, S_OK);
    EXPECT_TRUE(echoed == sent);
}

// The emulated handheld's sessions: one control connection each (one Load), which a long
// run (scripts/soak) reshapes between visits through the control file.
namespace {

class SessionTest : public StandinTest {
protected:
    void SetUp() override
    {
        StandinTest::SetUp();
        char dir[MAX_PATH];
        GetCurrentDirectoryA(MAX_PATH, dir);
        m_Control = std::string(dir) + "\\" + TestName() + ".control";
    }
    void TearDown() override
    {
        StandinTest::TearDown();
        DeleteFileA(m_Control.c_str());
    }
    void Control(const std::string& options) { ASSERT_TRUE(WriteControlFile(m_Control, options)); }
    // One session: Load, the invokes, Unload. The HRESULT of each invoke, in order.
    std::vector<HRESULT> Session(const std::vector<const WCHAR*>& functions)
    {
        std::vector<HRESULT> results;
        EXPECT_TRUE(m_Rapi.Load(5000));
        for (const WCHAR* function : functions) {
            IRAPIStream* stream = nullptr;
            results.push_back(Invoke(function, &stream));
        }
        m_Rapi.Unload();
        return results;
    }
    std::string m_Control;
};

}  // namespace

TEST_F(SessionTest, ControlFileShapesEachNewSessionAndItsInvokeFailuresCountAnew)
{
    ASSERT_TRUE(m_Handheld.Start("--control \"" + m_Control + "\""));
    const HRESULT denied = static_cast<HRESULT>(0x80070005), failed = E_FAIL;
    struct Case {
        const char* control;
        std::vector<const WCHAR*> invokes;
        std::vector<HRESULT> results;
        const char* session;  // the emulator's line for the session
    };
    const Case cases[] = {
        // Only the screen entry counts; once used up, the same session serves it.
        {"--invoke-fail 1:80070005:5:VtScreen", {L"VtInvoke", L"VtScreen", L"VtScreen"},
         {S_OK, denied, S_OK}, "SESSION 1 --invoke-fail 1:80070005:5:VtScreen"},
        // A new session counts anew, and without a function every invoke counts.
        {"--invoke-fail 1:80004005:1722", {L"VtScreen", L"VtInvoke"}, {failed, S_OK},
         "SESSION 2 --invoke-fail 1:80004005:1722"},
        {"", {L"VtInvoke", L"VtScreen"}, {S_OK, S_OK}, "SESSION 3"},
        // What cannot change within a run is refused; the session is the command line's.
        {"--listen 127.0.0.1:1 --invoke-fail 9:80004005:1", {L"VtInvoke"}, {S_OK},
         "CONTROL FILE REFUSED --listen 127.0.0.1:1"},
    };
    for (const Case& c : cases) {
        Control(c.control);
        EXPECT_EQ(Session(c.invokes), c.results) << c.control;
        EXPECT_TRUE(m_Handheld.WaitFor(c.session, 5000)) << c.control << "\n" << m_Handheld.Output();
    }
}

TEST_F(SessionTest, StreamThatIsNotReadEndsWithItsSession)
{
    ASSERT_TRUE(m_Handheld.Start("--control \"" + m_Control + "\""));
    Control("--stop-reading ui");
    ASSERT_TRUE(m_Rapi.Load(5000));
    IRAPIStream* stream = nullptr;
    ASSERT_EQ(Invoke(L"VtInvoke", &stream), S_OK);
    ASSERT_TRUE(m_Handheld.WaitFor("UI NOT READING", 5000)) << m_Handheld.Output();
    // The session goes on while RAPI lives; its end (CeRapiUninit) ends the stream.
    EXPECT_EQ(m_Handheld.Count("UI NOT READING ended"), 0);
    m_Rapi.Unload();
    EXPECT_TRUE(m_Handheld.WaitFor("UI NOT READING ended with session 1", 5000)) << m_Handheld.Output();
    // The next session reads again.
    Control("");
    EXPECT_EQ(Session({L"VtInvoke"}), std::vector<HRESULT>{S_OK});
    EXPECT_TRUE(m_Handheld.WaitFor("UI END", 5000)) << m_Handheld.Output();
}

TEST_F(SessionTest, NumberedMessagesCountFromZeroWithTheirPattern)
{
    ASSERT_TRUE(m_Handheld.Start("--numbered 20"));
    ASSERT_TRUE(m_Rapi.Load(5000));
    IRAPIStream* stream = nullptr;
    ASSERT_EQ(Invoke(L"VtScreen", &stream), S_OK);
    for (unsigned n = 0; n < 3; ++n) {
        unsigned char message[20] = {};
        ULONG got = 0;
        ASSERT_EQ(stream->Read(message, sizeof message, &got), S_OK);
        // '2', length 11 (20 - command - length - tag), tag n, then the payload.
        const unsigned char head[9] = {'2', 0, 0, 0, 11, 0, 0, 0, static_cast<unsigned char>(n)};
        EXPECT_EQ(memcmp(message, head, sizeof head), 0) << "message " << n;
        for (unsigned i = 0; i < 11; ++i)
            EXPECT_EQ(message[9 + i], (i * 7 + n * 13) & 0xFF) << "message " << n << " byte " << i;
    }
}
