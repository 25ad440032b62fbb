/*
 * Checks the event list's storage, its waiting and its trace, and the handle ownership of the
 * single event. A list entry pairs an event with a caller's pointer, and its index is what Wait
 * hands back for a signalled event and what GetData takes. The list waits through
 * MsgWaitForMultipleObjects, whose raw result goes to the trace. Tests that read the trace start a
 * fresh log first, so that older lines cannot satisfy them.
 */
#include "net/WinEvent.h"
#include "net/WinEventList.h"

#include "TestLog.h"

#include <gtest/gtest.h>

#include <windows.h>

using namespace vttest;

TEST(EventList, GrowsTenAtATimeAndClearKeepsTheStorage)
{
    CWinEventList list;
    CWinEvent event(WE_MANUAL_RESET);
    int tags[12];
    EXPECT_EQ(list.GetCapacity(), 0);
    list.Add(&event, &tags[0]);
    EXPECT_EQ(list.GetCapacity(), 10);
    // Adds entries 1 to 10. The eleventh entry no longer fits the capacity of 10, which becomes
    // 20; one event may appear in several entries.
    for (int i = 1; i < 11; ++i)
        list.Add(&event, &tags[i]);
    EXPECT_EQ(list.GetCount(), 11);
    EXPECT_EQ(list.GetCapacity(), 20);
    void* data = nullptr;
    ASSERT_TRUE(list.GetData(10, &data));
    EXPECT_EQ(data, &tags[10]) << "entries kept their data across the growth";
    EXPECT_FALSE(list.GetData(11, &data)) << "index equal to the count";
    EXPECT_FALSE(list.GetData(-1, &data));

    list.Clear();
    // A null pointer is accepted as data and still takes up an entry, so the next Add lands at
    // index 1.
    list.Add(&event, nullptr);
    list.Add(&event, &tags[1]);
    EXPECT_EQ(list.GetCount(), 2);
    EXPECT_EQ(list.GetCapacity(), 20);
    ASSERT_TRUE(list.GetData(1, &data));
    EXPECT_EQ(data, &tags[1]);
}

TEST(EventList, TheLowestSignalledIndexWinsAndNothingIsReset)
{
    CWinEvent first(WE_MANUAL_RESET), second(WE_MANUAL_RESET);
    CWinEventList list;
    list.Add(&first, nullptr);
    list.Add(&second, nullptr);
    int index = -1;
    second.Set();
    EXPECT_EQ(list.Wait(0, &index), WEL_SIGNALED);
    EXPECT_EQ(index, 1);
    first.Set();
    // Both events are signalled now, and the lower index is reported although the other was set
    // first.
    EXPECT_EQ(list.Wait(0, &index), WEL_SIGNALED);
    EXPECT_EQ(index, 0);
    EXPECT_EQ(WaitForSingleObject(first.GetHandle(), 0), WAIT_OBJECT_0) << "still signalled";
}

TEST(EventList, TimeOutAfterItsTimeWithTheRawResultInTheTrace)
{
    UseFreshLog("EventList-TimeOut.log");
    ScopedLogging on(1);
    CWinEvent event(WE_AUTO_RESET);
    CWinEventList list;
    list.Add(&event, nullptr);
    int index = -1;
    const DWORD start = GetTickCount();
    EXPECT_EQ(list.Wait(100, &index), WEL_TIMEOUT);
    const DWORD spent = GetTickCount() - start;
    EXPECT_GE(spent, 90u);
    EXPECT_LT(spent, 1000u);
    char added[96];
    snprintf(added, sizeof added, "CWinEventList::Add:Added event index=0, Handle=%xH pData=0H",
             static_cast<unsigned>(reinterpret_cast<UINT_PTR>(event.GetHandle())));
    EXPECT_TRUE(LogContains(added)) << ReadLog();
    EXPECT_TRUE(LogContains("CWinEventList::Wait:Waiting on 1 events"));
    // 258 is WAIT_TIMEOUT, traced as the raw number before it becomes WEL_TIMEOUT.
    EXPECT_TRUE(LogContains("CWinEventList::Wait:MsgWaitForMultipleObjects() returned 258"));
}

TEST(EventList, ANullHandleOrAnEmptyListFails)
{
    UseFreshLog("EventList-Null.log");
    ScopedLogging on(1);
    CWinEvent none(WE_NONE), some(WE_MANUAL_RESET);
    CWinEventList list;
    int index = -7;
    EXPECT_EQ(list.Wait(0, &index), WEL_FAILED) << "empty list";
    some.Set();
    list.Add(&some, nullptr);
    list.Add(&none, nullptr);
    // The event at index 0 is signalled, but the null handle at index 1 makes the whole call fail.
    // Windows returns WAIT_FAILED, 0xFFFFFFFF, which the trace shows as -1.
    EXPECT_EQ(list.Wait(100, &index), WEL_FAILED);
    EXPECT_EQ(index, -7) << "index is written only for a signalled handle";
    EXPECT_TRUE(LogContains("CWinEventList::Wait:MsgWaitForMultipleObjects() returned -1"))
        << ReadLog();
}

TEST(WinEvent, KindsWithoutAnEventHoldNothingAndAttachClosesTheOldHandle)
{
    // A kind that is not known, such as 7, behaves like WE_NONE: there is no handle, and Set
    // reports failure.
    for (int kind : {static_cast<int>(WE_NONE), 7}) {
        CWinEvent event(kind);
        EXPECT_EQ(event.GetHandle(), nullptr) << kind;
        EXPECT_FALSE(event.Set());
    }
    CWinEvent event(WE_MANUAL_RESET);
    HANDLE old = event.GetHandle();
    ASSERT_NE(old, nullptr);
    // A second handle to the same event shows whether the first one is still open.
    HANDLE probe = nullptr;
    ASSERT_TRUE(DuplicateHandle(GetCurrentProcess(), old, GetCurrentProcess(), &probe, 0,
                                FALSE, DUPLICATE_SAME_ACCESS));
    // Created while the old handle is still open, so the two values must differ and the check of
    // the old one cannot hit the new event.
    HANDLE fresh = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    event.Attach(fresh);
    EXPECT_EQ(event.GetHandle(), fresh);
    DWORD flags = 0;
    // GetHandleInformation fails for a closed handle, even though probe still keeps the event
    // object itself alive.
    EXPECT_FALSE(GetHandleInformation(old, &flags)) << "the old handle was closed";
    CloseHandle(probe);
}
