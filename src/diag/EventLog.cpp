#include "diag/EventLog.h"

#include "diag/Log.h"

#include <sddl.h>

#include <stdio.h>

#include <deque>
#include <vector>

const EventKind VT_EVENT_KINDS[] = {
    {VT_EVENT_VIEWER_ACCEPTED, 2},     // address, port
    {VT_EVENT_VISIT_ENDED, 5},         // address, port, seconds, bytes from, bytes to
    {VT_EVENT_VIEWER_REFUSED, 1},      // address
    {VT_EVENT_SCREEN_REFUSED, 2},      // address, the UI connection's address
    {VT_EVENT_REFUSALS_HELD_BACK, 3},  // refusals, addresses, seconds
    {VT_EVENT_VIEWER_DENIED, 2},       // address, how: denied, unanswered or stopped
    {VT_EVENT_VIEWER_EXCLUDED, 2},     // address, why the changed policy excludes it
    {VT_EVENT_EARLY_LEAVERS_HELD_BACK, 3},  // callers, addresses, seconds
    {VT_EVENT_SCREEN_LEAVERS_HELD_BACK, 3}, // callers, addresses, seconds
    {VT_EVENT_MALFORMED_SETTING, 3},   // name, text, where
    {VT_EVENT_MALFORMED_SETTING_WORKED_AROUND, 4},  // name, what is wrong, where, what the bridge does
    {VT_EVENT_SETTINGS_ENTRY_PASSED_OVER, 5},  // name, the entry's text, the file, lowest, highest
    {VT_EVENT_VISIT_ENDED_BY_POLICY, 3},  // address, port, the policy key
    {VT_EVENT_SETTINGS_UNREADABLE, 2}, // path, error
    {VT_EVENT_NOT_LISTENING, 4},       // address, port, error, seconds between tries
    {VT_EVENT_LISTENING_AGAIN, 3},     // address, port, seconds of trying
    {VT_EVENT_RESTARTED_STUCK, 3},     // the call, this restart's number, the most an hour
    {VT_EVENT_RESTARTS_EXHAUSTED, 3},  // the call, seconds inside it, restarts this hour
    {VT_EVENT_RESTART_MUTEX_HELD, 3},  // the call, the single-copy mutex's name, seconds tried
    {VT_EVENT_VISIT_IDLE_LIMIT, 3},    // address, port, IdleMinutes
    {VT_EVENT_VISIT_LENGTH_LIMIT, 3},  // address, port, MaxVisitMinutes
    {VT_EVENT_VIEWER_ALLOWED, 1},      // address (who answered: the identity strings)
    {VT_EVENT_VISIT_ENDED_AT_PC, 3},   // address, port, the command (VT_REASON_BY_...)
    {VT_EVENT_RAPI_MISSING, 1},        // the error of the load
    {VT_EVENT_HANDHELD_NOT_ANSWERING, 1},  // seconds waited
};
const size_t VT_EVENT_KIND_COUNT = sizeof VT_EVENT_KINDS / sizeof VT_EVENT_KINDS[0];

const DWORD VT_EVENT_WORDINGS[] = {
    VT_REASON_DENIED,         VT_REASON_UNANSWERED,    VT_REASON_LEFT,
    VT_REASON_STOPPED,        VT_REASON_NOT_IN_POLICY, VT_REASON_NOT_IN_LIST,
    VT_REASON_LIST_UNUSABLE,  VT_REASON_MORE_THAN,     VT_REASON_BY_DISCONNECT,
    VT_REASON_BY_SUSPEND,     VT_REASON_BY_EXIT,
    VT_EFFECT_NO_LOG,         VT_EFFECT_NOTIFIES,      VT_EFFECT_ASKS,
    VT_EFFECT_ASK_DEFAULT_TIME, VT_EFFECT_SHOWS_BAR,   VT_EFFECT_IDLE_ONE_MINUTE,
    VT_EFFECT_VISIT_ONE_MINUTE, VT_EFFECT_NO_EXIT,
    VT_FLAW_WRONG_TYPE,       VT_FLAW_ANOTHER_TYPE,    VT_FLAW_NOT_A_SWITCH,
    VT_FLAW_OUT_OF_RANGE,     VT_FLAW_UNREADABLE,      VT_FLAW_TOO_LONG,
    VT_FLAW_NUL_INSIDE,       VT_FLAW_WRONG_SIZE,
};
const size_t VT_EVENT_WORDING_COUNT = sizeof VT_EVENT_WORDINGS / sizeof VT_EVENT_WORDINGS[0];

WORD EventTypeOf(DWORD id)
{
    switch (id >> 30) {
    case 3:
        return EVENTLOG_ERROR_TYPE;
    case 2:
        return EVENTLOG_WARNING_TYPE;
    default:
        return EVENTLOG_INFORMATION_TYPE;
    }
}

namespace {

// Events waiting for the reporter; a burst beyond this is dropped rather than let grow.
constexpr size_t QUEUE_LIMIT = 64;
// At the end of the program, how long what is still waiting may take to go out.
constexpr DWORD EXIT_DRAIN_MS = 2000;

std::wstring Wide(const std::string& text)
{
    if (text.empty())
        return std::wstring();
    const int length = MultiByteToWideChar(CP_ACP, 0, text.data(), static_cast<int>(text.size()),
                                           nullptr, 0);
    std::wstring wide(length > 0 ? length : 0, L'\0');
    if (length > 0)
        MultiByteToWideChar(CP_ACP, 0, text.data(), static_cast<int>(text.size()), &wide[0],
                            length);
    return wide;
}

struct PendingEvent {
    DWORD id;
    std::vector<std::wstring> strings;
};

// The one owner of the event source: a thread of its own registers it, reports what the
// program's threads queue and deregisters it at the end.
class CEventReporter {
public:
    CEventReporter()
    {
        InitializeCriticalSection(&m_Lock);
        m_Wake = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    }

    // At the end of the program: what is waiting still goes out, within a bound; later
    // events are turned away.
    void Drain()
    {
        EnterCriticalSection(&m_Lock);
        m_Stopping = true;
        HANDLE thread = m_Thread;
        LeaveCriticalSection(&m_Lock);
        if (!thread)
            return;
        SetEvent(m_Wake);
        // A reporter stuck in the service is left to the end of the process, with what it
        // uses.
        if (WaitForSingleObject(thread, EXIT_DRAIN_MS) != WAIT_OBJECT_0)
            return;
        CloseHandle(thread);
        if (m_Source)
            DeregisterEventSource(m_Source);
    }

    void Add(PendingEvent&& event)
    {
        EnterCriticalSection(&m_Lock);
        bool queued = false;
        if (!m_Stopping && StartLocked() && m_Queue.size() < QUEUE_LIMIT) {
            m_Queue.push_back(std::move(event));
            queued = true;
        }
        const bool sayDropped = !queued && m_Thread && !m_Stopping && !m_DroppedSaid;
        if (sayDropped)
            m_DroppedSaid = true;
        LeaveCriticalSection(&m_Lock);
        if (queued)
            SetEvent(m_Wake);
        if (sayDropped)
            // help: troubleshooting.htm
            LogAlways("EL::Report:Events come faster than the Event Log takes them, some are "
                      "not reported");
    }

private:
    // The thread starts with the first event; a program that reports nothing never
    // registers a source.
    bool StartLocked()
    {
        if (m_Thread)
            return true;
        if (m_StartFailed || !m_Wake)
            return false;
        m_Thread = CreateThread(nullptr, 0, &CEventReporter::Run, this, 0, nullptr);
        if (!m_Thread) {
            m_StartFailed = true;
            // help: troubleshooting.htm
            LogAlways("EL::Start:The event reporter could not be started (error %lu), events "
                      "are not reported",
                      static_cast<unsigned long>(GetLastError()));
            return false;
        }
        return true;
    }

    static DWORD WINAPI Run(void* self)
    {
        static_cast<CEventReporter*>(self)->Work();
        return 0;
    }

    void Work()
    {
        Identify();
        for (;;) {
            WaitForSingleObject(m_Wake, INFINITE);
            for (;;) {
                EnterCriticalSection(&m_Lock);
                if (m_Queue.empty()) {
                    const bool stopping = m_Stopping;
                    LeaveCriticalSection(&m_Lock);
                    if (stopping)
                        return;
                    break;
                }
                PendingEvent event = std::move(m_Queue.front());
                m_Queue.pop_front();
                LeaveCriticalSection(&m_Lock);
                Send(event);
            }
        }
    }

    // The user and session every event names, looked up once (a domain account's name
    // may take the domain controller a while): on this thread, never a relay thread's.
    void Identify()
    {
        DWORD session = 0;
        m_Session = ProcessIdToSessionId(GetCurrentProcessId(), &session)
                        ? std::to_wstring(session)
                        : L"unknown";
        HANDLE token = nullptr;
        DWORD size = 0;
        DWORD error = 0;
        if (OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) {
            GetTokenInformation(token, TokenUser, nullptr, 0, &size);
            std::vector<BYTE> user(size ? size : 1);
            if (GetTokenInformation(token, TokenUser, user.data(), size, &size)) {
                PSID sid = reinterpret_cast<TOKEN_USER*>(user.data())->User.Sid;
                m_Sid.assign(static_cast<BYTE*>(sid), static_cast<BYTE*>(sid) + GetLengthSid(sid));
            } else {
                error = GetLastError();
            }
            CloseHandle(token);
        } else {
            error = GetLastError();
        }
        m_User = L"unknown";
        if (m_Sid.empty()) {
            // help: troubleshooting.htm
            LogAlways("EL::Identify:The bridge's user could not be read (error %lu), events "
                      "name it unknown",
                      static_cast<unsigned long>(error));
            return;
        }
        wchar_t name[256], domain[256];
        DWORD nameSize = 256, domainSize = 256;
        SID_NAME_USE use;
        if (LookupAccountSidW(nullptr, m_Sid.data(), name, &nameSize, domain, &domainSize, &use)) {
            m_User = domain[0] ? std::wstring(domain) + L"\\" + name : std::wstring(name);
            return;
        }
        error = GetLastError();
        wchar_t* text = nullptr;
        if (ConvertSidToStringSidW(m_Sid.data(), &text)) {
            m_User = text;
            LocalFree(text);
        }
        // help: troubleshooting.htm
        LogAlways("EL::Identify:The bridge's user could not be looked up (error %lu), events "
                  "name its SID",
                  static_cast<unsigned long>(error));
    }

    void Send(const PendingEvent& event)
    {
        if (!m_Source) {
            m_Source = RegisterEventSourceW(nullptr, VT_EVENT_SOURCE);
            if (!m_Source) {
                // Tried again with the next event: the service may be starting.
                if (!m_RegisterSaid)
                    // help: troubleshooting.htm
                    LogAlways("EL::Register:The event source could not be registered (error "
                              "%lu), events are not reported until it can be",
                              static_cast<unsigned long>(GetLastError()));
                m_RegisterSaid = true;
                return;
            }
        }
        std::vector<const wchar_t*> strings;
        for (const std::wstring& text : event.strings)
            strings.push_back(text.c_str());
        strings.push_back(m_User.c_str());
        strings.push_back(m_Session.c_str());
        if (!ReportEventW(m_Source, EventTypeOf(event.id), 0, event.id,
                          m_Sid.empty() ? nullptr : m_Sid.data(),
                          static_cast<WORD>(strings.size()), 0, strings.data(), nullptr) &&
            !m_ReportSaid) {
            m_ReportSaid = true;
            // help: troubleshooting.htm
            LogAlways("EL::Report:Event 0x%08lx could not be reported (error %lu)",
                      static_cast<unsigned long>(event.id),
                      static_cast<unsigned long>(GetLastError()));
        }
    }

    CRITICAL_SECTION m_Lock;
    HANDLE m_Wake = nullptr;
    // Under m_Lock.
    HANDLE m_Thread = nullptr;
    bool m_StartFailed = false;
    bool m_Stopping = false;
    bool m_DroppedSaid = false;
    std::deque<PendingEvent> m_Queue;
    // The reporter thread's alone.
    HANDLE m_Source = nullptr;
    std::vector<BYTE> m_Sid;
    std::wstring m_User;
    std::wstring m_Session;
    bool m_RegisterSaid = false;
    bool m_ReportSaid = false;
};

CEventReporter& Reporter()
{
    // Never deleted: an object destroyed after the drain at the end of the program may
    // still report, and is turned away rather than meet a reporter that is gone.
    static CEventReporter* const reporter = new CEventReporter;
    static const struct Drainer {
        CEventReporter* reporter;
        ~Drainer() { reporter->Drain(); }
    } drainer{reporter};
    return *reporter;
}

}  // namespace

void ReportBridgeEvent(DWORD id, std::initializer_list<std::string> strings)
{
    unsigned expected = 0;
    bool known = false;
    for (const EventKind& kind : VT_EVENT_KINDS)
        if (kind.id == id) {
            expected = kind.strings;
            known = true;
        }
    if (!known || expected != strings.size()) {
        LogAlways("EL::Report:Event 0x%08lx with %u strings is not one of ours, not reported",
                  static_cast<unsigned long>(id), static_cast<unsigned>(strings.size()));
        return;
    }
    PendingEvent event{id, {}};
    for (const std::string& text : strings)
        event.strings.push_back(Wide(text));
    Reporter().Add(std::move(event));
}

void ReportMalformedSetting(const char* name, const char* value, const char* source)
{
    ReportBridgeEvent(VT_EVENT_MALFORMED_SETTING, {name ? name : "", value ? value : "",
                                                   source ? source : ""});
}

namespace {

constexpr bool FRENCH_NUMBERS = (VT_UI_LANGUAGE & 0x3FF) == LANG_FRENCH;

// French groups its digits with a no-break space, so that a number is never cut at the
// end of a line; where the ANSI code page the events pass through has none, a space.
const std::string& GroupSeparator()
{
    static const std::string separator = [] {
        char narrow[8];
        BOOL lost = FALSE;
        const int length = WideCharToMultiByte(CP_ACP, WC_NO_BEST_FIT_CHARS, L"\u00A0", 1, narrow,
                                               sizeof narrow, nullptr, &lost);
        return length > 0 && !lost ? std::string(narrow, length) : std::string(" ");
    }();
    return separator;
}

}  // namespace

std::string FormatEventNumber(unsigned long long number)
{
    const std::string digits = std::to_string(number);
    if (!FRENCH_NUMBERS)
        return digits;
    std::string grouped;
    for (size_t i = 0; i < digits.size(); ++i) {
        if (i != 0 && (digits.size() - i) % 3 == 0)
            grouped += GroupSeparator();
        grouped += digits[i];
    }
    return grouped;
}

std::string FormatEventSeconds(unsigned long long ms)
{
    char fraction[8];
    snprintf(fraction, sizeof fraction, "%03u", static_cast<unsigned>(ms % 1000));
    return FormatEventNumber(ms / 1000) + (FRENCH_NUMBERS ? "," : ".") + fraction;
}

std::string EventText(DWORD id, std::initializer_list<std::string> inserts)
{
    std::vector<std::wstring> wide;
    for (const std::string& text : inserts)
        wide.push_back(Wide(text));
    std::vector<DWORD_PTR> arguments;
    for (const std::wstring& text : wide)
        arguments.push_back(reinterpret_cast<DWORD_PTR>(text.c_str()));
    wchar_t* message = nullptr;
    const DWORD length = FormatMessageW(
        FORMAT_MESSAGE_FROM_HMODULE | FORMAT_MESSAGE_ALLOCATE_BUFFER |
            FORMAT_MESSAGE_ARGUMENT_ARRAY | (arguments.empty() ? FORMAT_MESSAGE_IGNORE_INSERTS : 0),
        GetModuleHandleW(nullptr), id, static_cast<DWORD>(VT_UI_LANGUAGE),
        reinterpret_cast<wchar_t*>(&message), 0,
        arguments.empty() ? nullptr : reinterpret_cast<va_list*>(arguments.data()));
    if (length == 0 || !message) {
        LogAlways("EL::Text:Wording %lu is not in the program's message table (error %lu)",
                  static_cast<unsigned long>(id), static_cast<unsigned long>(GetLastError()));
        return std::string();
    }
    std::wstring text(message, length);
    LocalFree(message);
    // The table ends each message with its line break.
    while (!text.empty() && (text.back() == L'\n' || text.back() == L'\r'))
        text.pop_back();
    // Back to the program's narrow text, which ReportBridgeEvent widens again the same way.
    const int size = WideCharToMultiByte(CP_ACP, 0, text.data(), static_cast<int>(text.size()),
                                         nullptr, 0, nullptr, nullptr);
    std::string narrow(size > 0 ? size : 0, '\0');
    if (size > 0)
        WideCharToMultiByte(CP_ACP, 0, text.data(), static_cast<int>(text.size()), &narrow[0],
                            size, nullptr, nullptr);
    return narrow;
}
