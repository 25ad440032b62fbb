// The Event Log shows an event by looking its id up in the message table of the source's
// message file, the program itself: every event the program reports must have its message
// there, with a place for each of its insertion strings, and the table must hold no
// message that nothing reports (an administrator would build filters on it in vain).
#include "diag/EventLog.h"

#include "WineTest.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <set>
#include <string>
#include <vector>

namespace {

// The Event Viewer shows the texts in its own language: the table holds both of ours.
const LANGID LANGUAGES[] = {MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US),
                            MAKELANGID(LANG_FRENCH, SUBLANG_FRENCH_CANADIAN)};

class EventMessages : public ::testing::Test {
protected:
    void SetUp() override
    {
        const std::string program = vttest::WinePath(std::string(VT_BIN_DIR) + "/VantrelBridge.exe");
        module = LoadLibraryExA(program.c_str(), nullptr,
                                LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
        ASSERT_NE(module, nullptr) << program << " error " << GetLastError();
    }
    void TearDown() override
    {
        if (module)
            FreeLibrary(module);
    }

    // The ids of the program's message table, read from the resource itself.
    std::set<DWORD> TableIds(LANGID language) const
    {
        std::set<DWORD> ids;
        HRSRC found = FindResourceExA(module, RT_MESSAGETABLE, MAKEINTRESOURCEA(1), language);
        if (!found)
            return ids;
        const BYTE* data = static_cast<const BYTE*>(LockResource(LoadResource(module, found)));
        const auto* table = reinterpret_cast<const MESSAGE_RESOURCE_DATA*>(data);
        for (DWORD b = 0; b < table->NumberOfBlocks; ++b) {
            const MESSAGE_RESOURCE_BLOCK& block = table->Blocks[b];
            for (DWORD id = block.LowId; id <= block.HighId; ++id)
                ids.insert(id);
        }
        return ids;
    }

    // The numbers of the insertion places (%1, %2, ...) in the message of an id, as the
    // Event Log's viewer finds it through FormatMessage.
    std::set<unsigned> Places(DWORD id, LANGID language, DWORD* error) const
    {
        wchar_t* message = nullptr;
        const DWORD length = FormatMessageW(
            FORMAT_MESSAGE_FROM_HMODULE | FORMAT_MESSAGE_IGNORE_INSERTS | FORMAT_MESSAGE_ALLOCATE_BUFFER,
            module, id, language,
            reinterpret_cast<wchar_t*>(&message), 0, nullptr);
        *error = length ? 0 : GetLastError();
        std::set<unsigned> places;
        for (const wchar_t* at = message; at && *at; ++at)
            if (at[0] == L'%' && iswdigit(at[1]))
                places.insert(static_cast<unsigned>(wcstoul(at + 1, nullptr, 10)));
        if (message)
            LocalFree(message);
        return places;
    }

    HMODULE module = nullptr;
};

TEST_F(EventMessages, EveryEventReportedHasItsMessageAndEveryMessageIsReported)
{
    std::set<DWORD> reported;
    for (size_t i = 0; i < VT_EVENT_KIND_COUNT; ++i)
        reported.insert(VT_EVENT_KINDS[i].id);
    EXPECT_EQ(reported.size(), VT_EVENT_KIND_COUNT) << "an id is listed twice";
    // Beside them, the wordings the events carry as strings (no events themselves).
    std::set<DWORD> table = reported;
    for (size_t i = 0; i < VT_EVENT_WORDING_COUNT; ++i)
        table.insert(VT_EVENT_WORDINGS[i]);
    EXPECT_EQ(table.size(), VT_EVENT_KIND_COUNT + VT_EVENT_WORDING_COUNT) << "an id twice";
    for (LANGID language : LANGUAGES)
        EXPECT_EQ(TableIds(language), table) << "language " << std::hex << language;
}

// A message as the Event Viewer shows it in one language, its strings filled in.
std::wstring Shown(HMODULE module, DWORD id, LANGID language, const std::vector<std::wstring>& strings)
{
    std::vector<DWORD_PTR> arguments;
    for (const std::wstring& s : strings)
        arguments.push_back(reinterpret_cast<DWORD_PTR>(s.c_str()));
    wchar_t* message = nullptr;
    const DWORD length = FormatMessageW(
        FORMAT_MESSAGE_FROM_HMODULE | FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_ARGUMENT_ARRAY,
        module, id, language, reinterpret_cast<wchar_t*>(&message), 0,
        reinterpret_cast<va_list*>(arguments.data()));
    std::wstring text = length ? std::wstring(message, length) : std::wstring();
    if (message)
        LocalFree(message);
    while (!text.empty() && (text.back() == L'\n' || text.back() == L'\r'))
        text.pop_back();
    return text;
}

// Every wording has its own French, so a French event never carries an English word;
// the wordings are plain ids (no severity) and in both languages.
TEST_F(EventMessages, EveryWordingTheEventsCarryIsWrittenInEachLanguage)
{
    for (size_t i = 0; i < VT_EVENT_WORDING_COUNT; ++i) {
        const DWORD id = VT_EVENT_WORDINGS[i];
        SCOPED_TRACE(testing::Message() << "wording " << id);
        EXPECT_LT(id, 0x10000u) << "a wording with a severity";
        const std::wstring english = Shown(module, id, LANGUAGES[0], {L"X"});
        const std::wstring french = Shown(module, id, LANGUAGES[1], {L"X"});
        EXPECT_FALSE(english.empty());
        EXPECT_FALSE(french.empty());
        EXPECT_NE(english, french);
    }
}

// The new events' texts whole, in both languages, as an administrator reads them.
TEST_F(EventMessages, TheLimitsThePersonAndTheHandheldsEventsReadWholeInBothLanguages)
{
    struct Case {
        DWORD id;
        std::vector<std::wstring> strings;
        const wchar_t* english;
        const wchar_t* french;
    };
    const Case cases[] = {
        {VT_EVENT_VISIT_IDLE_LIMIT, {L"10.1.2.3", L"5000", L"30", L"PC\\ann", L"1"},
         L"The viewer from 10.1.2.3 (port 5000) was disconnected: nothing passed in either direction for 30 min (IdleMinutes).",
         L"Le visualiseur de 10.1.2.3 (port 5000) a \u00e9t\u00e9 d\u00e9connect\u00e9 : rien n'est pass\u00e9 ni dans un sens ni dans l'autre pendant 30 min (IdleMinutes)."},
        {VT_EVENT_VISIT_LENGTH_LIMIT, {L"10.1.2.3", L"5000", L"1 440", L"PC\\ann", L"1"},
         L"its visit reached the limit of 1 440 min (MaxVisitMinutes)",
         L"sa visite a atteint la limite de 1 440 min (MaxVisitMinutes)"},
        {VT_EVENT_VIEWER_ALLOWED, {L"10.1.2.3", L"PC\\ann", L"1"},
         L"The person at the PC allowed the viewer from 10.1.2.3 to control the handheld.",
         L"La personne devant l'ordinateur a autoris\u00e9 le visualiseur de 10.1.2.3 \u00e0 contr\u00f4ler l'appareil de poche."},
        {VT_EVENT_VISIT_ENDED_AT_PC, {L"10.1.2.3", L"5000", L"Suspendre", L"PC\\ann", L"1"},
         L"The visit of the viewer from 10.1.2.3 (port 5000) was ended at the PC with the command Suspendre, given by the person at the PC or by a program of its session (vtctl).",
         L"La visite du visualiseur de 10.1.2.3 (port 5000) a pris fin \u00e0 l'ordinateur par la commande Suspendre, donn\u00e9e par la personne devant l'ordinateur ou par un programme de sa session (vtctl)."},
        {VT_EVENT_MALFORMED_SETTING_WORKED_AROUND,
         {L"AskTimeoutSeconds", L"0 where 5 to 300 belongs", L"HKCU\\Software\\Policies\\Ostrevan\\Vantrel-Bridge",
          L"waits 15 seconds for the answer to its question", L"PC\\ann", L"1"},
         L"The setting AskTimeoutSeconds in HKCU\\Software\\Policies\\Ostrevan\\Vantrel-Bridge is malformed: 0 where 5 to 300 belongs. Until it is corrected, the bridge waits 15 seconds for the answer to its question. It still serves viewers",
         L"Le param\u00e8tre AskTimeoutSeconds dans HKCU\\Software\\Policies\\Ostrevan\\Vantrel-Bridge est mal form\u00e9 : 0 where 5 to 300 belongs. Tant qu'il n'est pas corrig\u00e9, le pont waits 15 seconds for the answer to its question. Il sert toujours les visualiseurs"},
        {VT_EVENT_SETTINGS_ENTRY_PASSED_OVER,
         {L"IdleMinutes", L"thirty", L"C:\\VB\\VantrelBridge.ini", L"0", L"1440", L"PC\\ann", L"1"},
         L"The entry IdleMinutes of the [Settings] section of C:\\VB\\VantrelBridge.ini is passed over: \"thirty\" is not a whole number from 0 to 1440. Until it is corrected, IdleMinutes comes from the registry or is its default.",
         L"L'entr\u00e9e IdleMinutes de la section [Settings] de C:\\VB\\VantrelBridge.ini est ignor\u00e9e : \u00ab thirty \u00bb n'est pas un nombre entier de 0 \u00e0 1440."},
        {VT_EVENT_VISIT_ENDED_BY_POLICY,
         {L"10.1.2.3", L"5000", L"HKLM\\Software\\Policies\\Ostrevan\\Vantrel-Bridge", L"PC\\ann", L"1"},
         L"The visit of the viewer from 10.1.2.3 (port 5000) was ended: the policy Enabled in HKLM\\Software\\Policies\\Ostrevan\\Vantrel-Bridge suspends the bridge.",
         L"La visite du visualiseur de 10.1.2.3 (port 5000) a pris fin : la strat\u00e9gie Enabled dans HKLM\\Software\\Policies\\Ostrevan\\Vantrel-Bridge suspend le pont."},
        {VT_EVENT_RAPI_MISSING, {L"126", L"PC\\ann", L"1"},
         L"The device library RAPI.DLL cannot be loaded (error 126)",
         L"La biblioth\u00e8que de l'appareil RAPI.DLL ne peut pas \u00eatre charg\u00e9e (erreur 126)"},
        {VT_EVENT_HANDHELD_NOT_ANSWERING, {L"20", L"PC\\ann", L"1"},
         L"The handheld did not answer within 20 s",
         L"L'appareil de poche n'a pas r\u00e9pondu en 20 s"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "event 0x" << std::hex << c.id);
        const std::wstring english = Shown(module, c.id, LANGUAGES[0], c.strings);
        const std::wstring french = Shown(module, c.id, LANGUAGES[1], c.strings);
        EXPECT_NE(english.find(c.english), std::wstring::npos) << english.size();
        EXPECT_NE(french.find(c.french), std::wstring::npos) << french.size();
        EXPECT_NE(french.find(L"dans la session 1"), std::wstring::npos);
    }
}

TEST_F(EventMessages, EachMessageNamesEveryStringOfItsEventAndNoMore)
{
    for (size_t i = 0; i < VT_EVENT_KIND_COUNT; ++i) {
        const EventKind& kind = VT_EVENT_KINDS[i];
        SCOPED_TRACE(testing::Message() << "event 0x" << std::hex << kind.id);
        const unsigned strings = kind.strings + VT_EVENT_IDENTITY_STRINGS;
        // Each string shown, the user and session too; none that the event lacks, which
        // the viewer would fill with whatever lies behind its strings.
        std::set<unsigned> expected;
        for (unsigned k = 1; k <= strings; ++k)
            expected.insert(k);
        for (LANGID language : LANGUAGES) {
            DWORD error = 0;
            EXPECT_EQ(Places(kind.id, language, &error), expected) << "language " << std::hex << language;
            EXPECT_EQ(error, 0u) << "no message in language " << std::hex << language;
        }
    }
}

}  // namespace
