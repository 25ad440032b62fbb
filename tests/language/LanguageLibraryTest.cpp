// FrenchCanada.dll on its own, loaded into the test the way start-up loads it: that it
// loads at all (it has no code), that it carries every resource the program takes from
// the current resource handle, in French (Canada), with the executable's own artwork,
// tooltips that fit the tray record, and dialogs whose texts are not cut off.
#include "res/resource.h"

// The build's version, from project(VERSION ...).
#include "VtVersion.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <wchar.h>
#include <wctype.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

const WORD FRENCH_CANADA = MAKELANGID(LANG_FRENCH, SUBLANG_FRENCH_CANADIAN);  // 0x0C0C

std::string WinPath(const std::string& linuxPath)
{
    std::string path = "Z:" + linuxPath;
    for (char& c : path)
        if (c == '/')
            c = '\\';
    return path;
}

const std::string LIBRARY_PATH = WinPath(std::string(VT_BIN_DIR) + "/FrenchCanada.dll");
const std::string PROGRAM_PATH = WinPath(std::string(VT_BIN_DIR) + "/VantrelBridge.exe");

std::wstring StringOf(HMODULE module, UINT id)
{
    const wchar_t* text = nullptr;
    const int length = LoadStringW(module, id, reinterpret_cast<LPWSTR>(&text), 0);
    return length > 0 ? std::wstring(text, size_t(length)) : std::wstring();
}

std::vector<BYTE> DataOf(HMODULE module, LPCSTR type, LPCSTR name)
{
    HRSRC found = FindResourceA(module, name, type);
    HGLOBAL loaded = found ? LoadResource(module, found) : nullptr;
    const BYTE* bytes = loaded ? static_cast<const BYTE*>(LockResource(loaded)) : nullptr;
    return bytes ? std::vector<BYTE>(bytes, bytes + SizeofResource(module, found))
                 : std::vector<BYTE>();
}

BOOL CALLBACK CollectName(HMODULE, LPCSTR, LPSTR name, LONG_PTR param)
{
    if (IS_INTRESOURCE(name))
        reinterpret_cast<std::vector<UINT>*>(param)->push_back(UINT(ULONG_PTR(name)));
    return TRUE;
}

std::vector<UINT> NamesOf(HMODULE module, LPCSTR type)
{
    std::vector<UINT> names;
    EnumResourceNamesA(module, type, CollectName, reinterpret_cast<LONG_PTR>(&names));
    return names;
}

#pragma pack(push, 2)
struct GroupIconEntry {
    BYTE width, height, colours, reserved;
    WORD planes, bits;
    DWORD bytes;
    WORD id;
};
#pragma pack(pop)

// The resources of the program's interface: all it carries but its own icon (Explorer's
// and the installer's), which is the executable's in every language.
std::vector<UINT> InterfaceNamesOf(HMODULE program, LPCSTR type)
{
    std::vector<UINT> names = NamesOf(program, type);
    std::vector<UINT> own;
    if (type == RT_GROUP_ICON) {
        own.push_back(IDR_APP);
    } else if (type == RT_ICON) {
        const std::vector<BYTE> group = DataOf(program, RT_GROUP_ICON, MAKEINTRESOURCEA(IDR_APP));
        if (group.size() >= 6) {
            const WORD count = *reinterpret_cast<const WORD*>(&group[4]);
            const auto* entries = reinterpret_cast<const GroupIconEntry*>(&group[6]);
            for (WORD i = 0; i < count && 6 + (i + 1) * sizeof(GroupIconEntry) <= group.size(); ++i)
                own.push_back(entries[i].id);
        }
    }
    for (UINT id : own)
        names.erase(std::remove(names.begin(), names.end(), id), names.end());
    return names;
}

class LanguageLibraryTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        s_library = LoadLibraryA(LIBRARY_PATH.c_str());
        s_program = LoadLibraryExA(PROGRAM_PATH.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE);
    }
    static void TearDownTestSuite()
    {
        if (s_library)
            FreeLibrary(s_library);
        if (s_program)
            FreeLibrary(s_program);
    }
    void SetUp() override
    {
        ASSERT_NE(s_library, nullptr) << "LoadLibrary " << LIBRARY_PATH << ": " << GetLastError();
        ASSERT_NE(s_program, nullptr) << PROGRAM_PATH;
    }

    static HMODULE s_library;
    static HMODULE s_program;
};

HMODULE LanguageLibraryTest::s_library = nullptr;
HMODULE LanguageLibraryTest::s_program = nullptr;

// Every resource the executable carries for its interface is in the library too, under
// the French (Canada) language id. A missing one would be a missing icon, menu or box in
// the French build, found only when the program gets there.
TEST_F(LanguageLibraryTest, CarriesEveryInterfaceResourceOfTheProgramInFrench)
{
    for (LPCSTR type : {RT_GROUP_ICON, RT_ICON, RT_MENU, RT_DIALOG, RT_BITMAP, RT_STRING}) {
        const std::vector<UINT> names = InterfaceNamesOf(s_program, type);
        EXPECT_FALSE(names.empty()) << "type " << ULONG_PTR(type);
        EXPECT_EQ(NamesOf(s_library, type), names) << "type " << ULONG_PTR(type);
        for (UINT name : names)
            EXPECT_NE(FindResourceExA(s_library, type, MAKEINTRESOURCEA(name), FRENCH_CANADA),
                      nullptr)
                << "type " << ULONG_PTR(type) << " id " << name << " not in French (Canada)";
    }
    // Strings one by one: a string table block can exist with a string missing from it.
    for (int id : {IDR_STATE_CONNECTED, IDR_STATE_WAITING, IDR_STATE_SUSPENDED, IDR_STATE_STRANDED,
                    IDR_STATE_NEGOTIATING_1, IDR_STATE_NEGOTIATING_2, IDR_STATE_NEGOTIATING_3,
                    IDS_SPLASH_TITLE, IDS_SPLASH_VERSION, IDS_SPLASH_NOTICE_1, IDS_SPLASH_NOTICE_2,
                    IDS_RAPI_DLL_LOAD_ERROR, IDS_RAPI_INIT_FAILED, IDS_RAPI_INIT_TIMEOUT,
                    IDS_RAPI_INIT_INCOMPLETE, AFX_IDS_APP_TITLE}) {
        EXPECT_FALSE(StringOf(s_program, id).empty()) << "string " << id;
        EXPECT_FALSE(StringOf(s_library, id).empty()) << "string " << id;
    }
    // The program's manifest and its own icon stay the program's.
    EXPECT_TRUE(NamesOf(s_library, RT_MANIFEST).empty());
    EXPECT_FALSE(NamesOf(s_program, RT_GROUP_ICON).empty());
    EXPECT_EQ(nullptr, FindResourceA(s_library, MAKEINTRESOURCEA(IDR_APP), RT_GROUP_ICON));
}

TEST_F(LanguageLibraryTest, IconsAndBitmapsAreTheProgramsOwn)
{
    for (LPCSTR type : {RT_GROUP_ICON, RT_ICON, RT_BITMAP})
        for (UINT name : InterfaceNamesOf(s_program, type))
            EXPECT_EQ(DataOf(s_library, type, MAKEINTRESOURCEA(name)),
                      DataOf(s_program, type, MAKEINTRESOURCEA(name)))
                << "type " << ULONG_PTR(type) << " id " << name;
}

// The texts shown from the library, as the program reads them; the tray record holds 63
// characters (in the ANSI code page the program works in) of a tooltip.
TEST_F(LanguageLibraryTest, TextsAreFrenchAndTooltipsFitTheTrayRecord)
{
    const std::wstring click = L"\nCliquez sur l'icône pour voir le menu.";
    const struct {
        UINT id;
        std::wstring text;
    } expected[] = {
        {IDR_STATE_CONNECTED, L"État : Connecté" + click},
        {IDR_STATE_WAITING, L"État : En attente" + click},
        {IDR_STATE_SUSPENDED, L"État : Suspendu" + click},
        {IDR_STATE_STRANDED, L"État : Synchro bloquée" + click},
        {IDR_STATE_NEGOTIATING_1, L"État : En négociation" + click},
        {IDR_STATE_NEGOTIATING_2, L"État : En négociation" + click},
        {IDR_STATE_NEGOTIATING_3, L"État : En négociation" + click},
        {IDS_SPLASH_TITLE, L"Vantrel-Bridge"},
        {IDS_SPLASH_VERSION, L"Version "},
        {IDS_SPLASH_NOTICE_1, L"Tous droits réservés."},
        {UINT(AFX_IDS_APP_TITLE), L"Vantrel-Bridge"},
        {IDS_BAR_TEXT, L"%s contrôle l'appareil de poche depuis %s"},
        {IDS_BAR_DISCONNECT, L"Déconnecter"},
    };
    for (const auto& e : expected) {
        const std::wstring text = StringOf(s_library, e.id);
        EXPECT_EQ(text, e.text) << "string " << e.id;
        if (e.id < IDS_SPLASH_TITLE) {
            char ansi[256];
            const int bytes = WideCharToMultiByte(CP_ACP, 0, text.c_str(), int(text.size()), ansi,
                                                  sizeof ansi, nullptr, nullptr);
            EXPECT_LE(bytes, 63) << "tooltip " << e.id;
        }
    }
}

TEST_F(LanguageLibraryTest, VersionRecordNamesTheLibrary)
{
    DWORD handle = 0;
    const DWORD size = GetFileVersionInfoSizeA(LIBRARY_PATH.c_str(), &handle);
    ASSERT_GT(size, 0u);
    std::vector<BYTE> info(size);
    ASSERT_TRUE(GetFileVersionInfoA(LIBRARY_PATH.c_str(), 0, size, info.data()));

    VS_FIXEDFILEINFO* fixed = nullptr;
    UINT length = 0;
    ASSERT_TRUE(VerQueryValueA(info.data(), "\\", reinterpret_cast<void**>(&fixed), &length));
    EXPECT_EQ(fixed->dwFileVersionMS, DWORD(MAKELONG(0, 4)));   // 4.0
    EXPECT_EQ(fixed->dwFileVersionLS, DWORD(MAKELONG(29, 5)));  // .5.29
    EXPECT_EQ(fixed->dwProductVersionMS, fixed->dwFileVersionMS);
    EXPECT_EQ(fixed->dwProductVersionLS, fixed->dwFileVersionLS);
    EXPECT_EQ(fixed->dwFileType, DWORD(VFT_DLL));

    WORD* translation = nullptr;
    ASSERT_TRUE(VerQueryValueA(info.data(), "\\VarFileInfo\\Translation",
                               reinterpret_cast<void**>(&translation), &length));
    ASSERT_GE(length, 4u);
    EXPECT_EQ(translation[0], FRENCH_CANADA);
    EXPECT_EQ(translation[1], 1200);

    const struct {
        const char* name;
        const char* value;
    } values[] = {{"OriginalFilename", "FrenchCanada.dll"},
                  {"FileVersion", VT_VERSION_TEXT},
                  {"ProductName", "Vantrel-Bridge"}};
    for (const auto& v : values) {
        char* text = nullptr;
        const std::string path = std::string("\\StringFileInfo\\0c0c04b0\\") + v.name;
        ASSERT_TRUE(VerQueryValueA(info.data(), path.c_str(), reinterpret_cast<void**>(&text),
                                   &length))
            << v.name;
        EXPECT_STREQ(text, v.value);
    }
}

// The splash draws its title and notices onto its picture from the left margins below,
// in Arial (22 pixels, weight 800, and 12 pixels bold): each must end within the picture.
TEST_F(LanguageLibraryTest, SplashTextsFitThePicture)
{
    HBITMAP picture = LoadBitmapA(s_library, MAKEINTRESOURCEA(IDB_SPLASH));
    ASSERT_NE(picture, nullptr);
    BITMAP bm = {};
    GetObjectA(picture, sizeof bm, &bm);
    DeleteObject(picture);
    const struct {
        UINT id;
        int left, height, weight;
    } lines[] = {{IDS_SPLASH_TITLE, 14, 22, 800},
                 {IDS_SPLASH_NOTICE_1, 71, 12, FW_BOLD},
                 {IDS_SPLASH_NOTICE_2, 71, 12, FW_BOLD}};
    HDC dc = CreateCompatibleDC(nullptr);
    for (HMODULE module : {s_program, s_library}) {
        for (const auto& line : lines) {
            HFONT font = CreateFontA(line.height, 0, 0, 0, line.weight, FALSE, FALSE, FALSE,
                                     ANSI_CHARSET, OUT_DEFAULT_PRECIS, CLIP_DEFAULT_PRECIS,
                                     DEFAULT_QUALITY, DEFAULT_PITCH | FF_SWISS, "Arial");
            HGDIOBJ old = SelectObject(dc, font);
            const std::wstring text = StringOf(module, line.id);
            SIZE extent = {0, 0};
            GetTextExtentPoint32W(dc, text.c_str(), int(text.size()), &extent);
            EXPECT_LE(line.left + extent.cx, bm.bmWidth)
                << (module == s_library ? "French" : "English") << " string " << line.id;
            SelectObject(dc, old);
            DeleteObject(font);
        }
    }
    DeleteDC(dc);
}

INT_PTR CALLBACK QuietDialogProc(HWND, UINT message, WPARAM, LPARAM)
{
    return message == WM_INITDIALOG;
}

// Room a control's frame leaves for its text, in pixels.
int TextRoom(HWND control, const RECT& client)
{
    char cls[32] = "";
    GetClassNameA(control, cls, sizeof cls);
    const LONG style = GetWindowLongA(control, GWL_STYLE);
    const int width = client.right - client.left;
    if (lstrcmpiA(cls, "Button") != 0)
        return width;
    switch (style & BS_TYPEMASK) {
    case BS_AUTOCHECKBOX:
    case BS_CHECKBOX:
        return width - (GetSystemMetrics(SM_CXMENUCHECK) + 4);
    case BS_GROUPBOX:
        return width - 16;
    default:
        return width - 8;
    }
}

// The dialogs of both languages built from their templates, hidden, in the fonts they
// ask for: each control's text fits its control, so no word is cut off on the screen.
TEST_F(LanguageLibraryTest, DialogTextsFitTheirControls)
{
    for (HMODULE module : {s_program, s_library}) {
        // The question's own text is filled in when it opens: it has one control less.
        for (const auto& d : {std::make_pair(UINT(IDD_CONFIGURE), 4),
                              std::make_pair(UINT(IDD_ABOUT), 4), std::make_pair(UINT(IDD_ASK), 3)}) {
            const UINT dialogId = d.first;
            const std::vector<BYTE> dialogTemplate =
                DataOf(module, RT_DIALOG, MAKEINTRESOURCEA(dialogId));
            ASSERT_FALSE(dialogTemplate.empty());
            HWND dialog = CreateDialogIndirectParamW(
                GetModuleHandleW(nullptr),
                reinterpret_cast<LPCDLGTEMPLATEW>(dialogTemplate.data()), nullptr,
                QuietDialogProc, 0);
            ASSERT_NE(dialog, nullptr);
            const char* language = module == s_library ? "French" : "English";
            int measured = 0;
            for (HWND control = GetWindow(dialog, GW_CHILD); control;
                 control = GetWindow(control, GW_HWNDNEXT)) {
                char cls[32] = "";
                GetClassNameA(control, cls, sizeof cls);
                if (lstrcmpiA(cls, "Static") == 0 &&
                    (GetWindowLongA(control, GWL_STYLE) & SS_TYPEMASK) == SS_BITMAP)
                    continue;  // the picture
                wchar_t text[256] = L"";
                const int length = GetWindowTextW(control, text, 256);
                if (length == 0)
                    continue;
                RECT client;
                GetClientRect(control, &client);
                HDC dc = GetDC(control);
                HGDIOBJ old = SelectObject(dc, HGDIOBJ(SendMessageW(control, WM_GETFONT, 0, 0)));
                RECT extent = {0, 0, 0, 0};
                const UINT prefix = (GetWindowLongA(control, GWL_STYLE) & SS_NOPREFIX) ? DT_NOPREFIX : 0;
                DrawTextW(dc, text, length, &extent, DT_CALCRECT | DT_SINGLELINE | prefix);
                SelectObject(dc, old);
                ReleaseDC(control, dc);
                // The extent ends with the last letter's blank column, which may fall outside.
                EXPECT_LE(extent.right - 1, TextRoom(control, client))
                    << language << " dialog " << dialogId << " control "
                    << GetDlgCtrlID(control) << " (text of " << length << " characters)";
                EXPECT_LE(extent.bottom, client.bottom - client.top)
                    << language << " dialog " << dialogId << " control " << GetDlgCtrlID(control);
                ++measured;
            }
            EXPECT_GE(measured, d.second) << language << " dialog " << dialogId;
            DestroyWindow(dialog);
        }
    }
}

// The question before a viewer takes control, as built from each language's template:
// Deny is its default button and its first tab stop (the focus of a person who comes to
// it, so Enter denies), it has a taskbar button, and the line it counts the seconds down
// in says, at the default 15, the template's very words.
TEST_F(LanguageLibraryTest, TheQuestionDeniesByDefaultAndCountsInItsOwnWords)
{
    for (HMODULE module : {s_program, s_library}) {
        const char* language = module == s_library ? "French" : "English";
        const std::vector<BYTE> dialogTemplate = DataOf(module, RT_DIALOG, MAKEINTRESOURCEA(IDD_ASK));
        ASSERT_FALSE(dialogTemplate.empty()) << language;
        HWND dialog = CreateDialogIndirectParamW(
            GetModuleHandleW(nullptr), reinterpret_cast<LPCDLGTEMPLATEW>(dialogTemplate.data()),
            nullptr, QuietDialogProc, 0);
        ASSERT_NE(dialog, nullptr) << language;
        const LRESULT defId = SendMessageW(dialog, DM_GETDEFID, 0, 0);
        EXPECT_EQ(HIWORD(defId), DC_HASDEFID) << language;
        EXPECT_EQ(LOWORD(defId), IDCANCEL) << language << ": the default button is not Deny";
        EXPECT_EQ(GetWindowLongW(GetDlgItem(dialog, IDOK), GWL_STYLE) & BS_TYPEMASK,
                  BS_PUSHBUTTON)
            << language << ": Allow looks like the default";
        EXPECT_EQ(GetNextDlgTabItem(dialog, nullptr, FALSE), GetDlgItem(dialog, IDCANCEL))
            << language << ": the first tab stop is not Deny";
        EXPECT_NE(GetWindowLongW(dialog, GWL_EXSTYLE) & WS_EX_APPWINDOW, 0)
            << language << ": no taskbar button";

        wchar_t fixed[256] = L"";
        GetWindowTextW(GetDlgItem(dialog, IDC_ASK_SILENCE), fixed, 256);
        const std::wstring count = StringOf(module, IDS_ASK_SILENCE);
        ASSERT_EQ(std::count(count.begin(), count.end(), L'%'), 1) << language;
        ASSERT_NE(count.find(L"%u"), std::wstring::npos) << language;
        wchar_t at15[256] = L"";
        swprintf(at15, 256, count.c_str(), 15u);
        EXPECT_EQ(std::wstring(at15), std::wstring(fixed)) << language;
        const std::wstring one = StringOf(module, IDS_ASK_SILENCE_ONE);
        EXPECT_NE(one.find(L'1'), std::wstring::npos) << language;
        EXPECT_EQ(one.find(L'%'), std::wstring::npos) << language;
        DestroyWindow(dialog);
    }
}

// Every item of the tray menu can be picked from the keyboard in both languages: one
// access key each, none shared by two items.
TEST_F(LanguageLibraryTest, EveryTrayMenuItemHasAnAccessKeyOfItsOwn)
{
    for (HMODULE module : {s_program, s_library}) {
        const char* language = module == s_library ? "French" : "English";
        HMENU bar = LoadMenuW(module, MAKEINTRESOURCEW(IDR_TRAY));
        ASSERT_NE(bar, nullptr) << language;
        HMENU menu = GetSubMenu(bar, 0);
        ASSERT_NE(menu, nullptr) << language;
        std::vector<wchar_t> keys;

        for (int i = 0; i < GetMenuItemCount(menu); ++i) {
            if (GetMenuItemID(menu, i) == 0)
                continue;  // a separator

            wchar_t text[128] = L"";
            GetMenuStringW(menu, UINT(i), text, 128, MF_BYPOSITION);
            const std::wstring item(text);
            const size_t amp = item.find(L'&');
            ASSERT_NE(amp, std::wstring::npos) << language << " item " << i << " has no access key";
            ASSERT_LT(amp + 1, item.size()) << language << " item " << i;
            EXPECT_EQ(item.find(L'&', amp + 1), std::wstring::npos) << language << " item " << i;
            const wchar_t key = wchar_t(towupper(item[amp + 1]));
            EXPECT_EQ(std::count(keys.begin(), keys.end(), key), 0)
                << language << " item " << i << ": its key is another item's";
            keys.push_back(key);
        }
        DestroyMenu(bar);
    }
}

}  // namespace
