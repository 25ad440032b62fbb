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

}  // namespace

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
