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
    for (LANGID language : LANGUAGES)
        EXPECT_EQ(TableIds(language), reported) << "language " << std::hex << language;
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
