// Keeps the always-written lines about refused callers few: anyone who reaches the port
// can be refused as often as they like, and each refusal would otherwise cost a log
// line. Per window of VT_REFUSAL_WINDOW_MS, the first refusal of each address is
// written, up to VT_REFUSAL_LINES_PER_WINDOW lines in all; the others are counted, and
// the counts go out as one summary line when the window is over (at the next refusal
// or relay stop after it, or when the program ends).
#pragma once

#include "net/WinCritSection.h"

#include <windows.h>

constexpr DWORD VT_REFUSAL_WINDOW_MS = 60000;
constexpr unsigned VT_REFUSAL_LINES_PER_WINDOW = 5;
// Addresses remembered per window; beyond this many, refusals are only counted.
constexpr unsigned VT_REFUSAL_ADDRESSES = 64;

// What to write for one refusal (or for a Flush).
struct RefusalVerdict {
    bool writeLine = false;        // the refusal's own line
    // When heldBack is not 0, a summary of the window just over goes first.
    unsigned long heldBack = 0;    // refusals not written one by one
    unsigned long addresses = 0;   // distinct addresses among them (at least)
    bool moreAddresses = false;    // more addresses than could be told apart
    DWORD windowMs = 0;            // how long the summed-up window lasted
};

// Which callers a limit counts, for its summary line and event.
enum class RefusalKind {
    Refused,    // turned away (AllowedViewers, a Screen connection from elsewhere)
    LeftEarly,  // gone again before their settings byte (a port scan, a connect-and-close)
    LeftBeforeScreen,  // sent their settings byte and left before their Screen connection
};

class CRefusalLimit {
public:
    typedef DWORD(WINAPI* TickSource)();
    // The clock is GetTickCount unless a test gives one of its own.
    explicit CRefusalLimit(TickSource clock = nullptr);

    // A caller from address (host byte order) has been refused.
    RefusalVerdict Refused(unsigned long address);
    // Whether a refusal of address now would have its line written; nothing is counted.
    bool WouldWrite(unsigned long address);
    // The summary of the window, if anything was held back, and the window ends: only
    // once it is over, or with now also before.
    RefusalVerdict Flush(bool now = false);

    // Writes the summary line of a verdict that has one, and reports its event.
    static void LogSummary(const RefusalVerdict& verdict, RefusalKind kind = RefusalKind::Refused);

private:
    RefusalVerdict EndWindow(DWORD now);
    // The address's slot in this window, or -1 (with add: taken when there is room).
    int Find(unsigned long address, bool add);

    TickSource m_Clock;
    CWinCritSection m_Lock;
    bool m_Open = false;
    DWORD m_WindowStart = 0;
    unsigned m_Lines = 0;
    unsigned long m_HeldBack = 0;
    // The addresses refused in this window; whether each had a refusal held back.
    struct Caller {
        unsigned long address;
        bool heldBack;
    };
    Caller m_Callers[VT_REFUSAL_ADDRESSES] = {};
    unsigned m_Count = 0;
    unsigned long m_HeldBackAddresses = 0;
    bool m_Overflow = false;  // a held-back caller found no slot
};
