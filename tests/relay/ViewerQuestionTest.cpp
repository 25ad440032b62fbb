// The question to the person at the PC between the set-up's thread and the main window:
// the main window is told of each question and of its end, an answer counts only for the
// question it was given to, and the stop of the run, the end of the time or the viewer's
// leaving ends the wait.
#include "relay/BridgeWindow.h"
#include "relay/ViewerQuestion.h"

#include "WineTest.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <vector>

namespace {

// The main window as the question sees it: a window of the test's thread that notes what
// it is told.
HWND g_Window = nullptr;
std::vector<std::pair<UINT, WPARAM>> g_Told;  // (message, question number)

LRESULT CALLBACK NotingProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam)
{
    if (message == WM_BRIDGE_ASK || message == WM_BRIDGE_ASK_OVER)
        g_Told.emplace_back(message, wParam);
    return DefWindowProcA(window, message, wParam, lParam);
}

BridgeWindow TheWindow() { return BridgeWindow{g_Window, nullptr}; }
BridgeWindow NoWindow() { return BridgeWindow{}; }

void Pump()
{
    MSG msg;
    while (PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE))
        DispatchMessageA(&msg);
}

// Pumps the test's messages until the question number shows as asked; 0 on time-out.
unsigned WaitAsked(DWORD timeoutMs)
{
    unsigned asked = 0;
    vttest::WaitFor(
        [&] {
            Pump();
            for (const auto& told : g_Told)
                if (told.first == WM_BRIDGE_ASK)
                    asked = unsigned(told.second);
            return asked != 0;
        },
        timeoutMs);
    return asked;
}

class ViewerQuestionTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        WNDCLASSA wc = {};
        wc.lpfnWndProc = NotingProc;
        wc.hInstance = GetModuleHandleA(nullptr);
        wc.lpszClassName = "question test window";
        RegisterClassA(&wc);
        g_Window = CreateWindowExA(0, wc.lpszClassName, "", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                                   wc.hInstance, nullptr);
        ASSERT_NE(g_Window, nullptr);
        g_Told.clear();
        SetBridgeWindowAccessor(&TheWindow);
        m_Stop = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    }
    void TearDown() override
    {
        SetBridgeWindowAccessor(nullptr);
        DestroyWindow(g_Window);
        CloseHandle(m_Stop);
    }

    CViewerQuestion m_Question;
    HANDLE m_Stop = nullptr;
};

TEST_F(ViewerQuestionTest, TheAnswerTheStopOrTheTimeEndsTheQuestion)
{
    enum End { ALLOW, DENY, STOP, NOTHING, VIEWER_LEAVES };
    struct Case {
        const char* name;
        End end;
        QuestionAnswer expected;
    };
    const Case cases[] = {
        {"Allow", ALLOW, QuestionAnswer::Allowed},
        {"Deny", DENY, QuestionAnswer::Denied},
        {"Stop", STOP, QuestionAnswer::Stopped},
        {"nothing", NOTHING, QuestionAnswer::Unanswered},
        {"the viewer leaves", VIEWER_LEAVES, QuestionAnswer::Left},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        g_Told.clear();
        ResetEvent(m_Stop);
        const DWORD limit = c.end == NOTHING ? 300 : 30000;
        std::atomic<bool> gone{false};
        auto asking = std::async(std::launch::async, [&] {
            return m_Question.Ask((10ul << 24) | 5, m_Stop, limit, [&] { return gone.load(); });
        });
        const unsigned number = WaitAsked(10000);
        ASSERT_NE(number, 0u) << "the main window was not asked";
        EXPECT_EQ(m_Question.Open(), number);
        if (limit == 30000) {
            // The time the question shows counting down is its own, and no other's.
            const DWORD now = GetTickCount();
            EXPECT_GT(m_Question.MsLeft(number, now), 25000u);
            EXPECT_LE(m_Question.MsLeft(number, now), limit);
            EXPECT_EQ(m_Question.MsLeft(number + 1, now), 0u);
            EXPECT_EQ(m_Question.MsLeft(number, now + limit), 0u);
        }
        if (c.end == ALLOW || c.end == DENY)
            EXPECT_TRUE(m_Question.Answer(number, c.end == ALLOW));
        if (c.end == STOP)
            SetEvent(m_Stop);
        if (c.end == VIEWER_LEAVES)
            gone = true;
        ASSERT_EQ(asking.wait_for(std::chrono::seconds(10)), std::future_status::ready);
        EXPECT_EQ(asking.get(), c.expected);
        EXPECT_EQ(m_Question.Open(), 0u);
        EXPECT_EQ(m_Question.MsLeft(number, GetTickCount()), 0u);
        // Over: a late answer counts for nothing, and the main window is told.
        EXPECT_FALSE(m_Question.Answer(number, true));
        Pump();
        ASSERT_FALSE(g_Told.empty());
        EXPECT_EQ(g_Told.back(), std::make_pair(UINT(WM_BRIDGE_ASK_OVER), WPARAM(number)));
    }
}

// An answer given to one question is not taken for the next one's.
TEST_F(ViewerQuestionTest, AnAnswerCountsOnlyForItsOwnQuestion)
{
    auto first = std::async(std::launch::async, [&] { return m_Question.Ask(1, m_Stop, 200); });
    const unsigned firstNumber = WaitAsked(10000);
    ASSERT_NE(firstNumber, 0u);
    EXPECT_EQ(first.get(), QuestionAnswer::Unanswered);

    g_Told.clear();
    auto second = std::async(std::launch::async, [&] { return m_Question.Ask(2, m_Stop, 30000); });
    const unsigned secondNumber = WaitAsked(10000);
    ASSERT_NE(secondNumber, 0u);
    EXPECT_NE(secondNumber, firstNumber);
    EXPECT_FALSE(m_Question.Answer(firstNumber, true)) << "the first question's late Allow";
    EXPECT_TRUE(m_Question.Answer(secondNumber, false));
    EXPECT_FALSE(m_Question.Answer(secondNumber, true)) << "a second answer to one question";
    EXPECT_EQ(second.get(), QuestionAnswer::Denied);
}

// With no main window to ask, nobody can allow the viewer: it is denied at once.
TEST_F(ViewerQuestionTest, WithNobodyToAskTheViewerIsNotAllowedAndNothingWaits)
{
    SetBridgeWindowAccessor(&NoWindow);
    const DWORD start = GetTickCount();
    EXPECT_EQ(m_Question.Ask(1, m_Stop, 30000), QuestionAnswer::Unanswered);
    EXPECT_LT(GetTickCount() - start, 5000u);
    EXPECT_EQ(m_Question.Open(), 0u);
}

}  // namespace
