// The program on screens of every scale. The tray icon is loaded at the shell's
// small-icon size, which Windows derives from the screen's scale for a DPI-aware program
// (the manifest says the program is one): 16 px at 96 dpi, 24 px at 144 dpi (150 %). And
// the icon resources carry an image drawn for each of those sizes, in the executable and
// in the language library (the French build takes its tray icons from there), besides
// the 16-colour images of old; the program's own icon is the executable's first icon
// group, up to 256 px, which is the one Explorer and the installer show.
#include "res/resource.h"
#include "WineTest.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <stdio.h>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

using vttest::RUN_TIMED_OUT;
using vttest::RunCaptured;
using vttest::WinePath;

namespace {

const UINT kStates[] = {IDR_STATE_CONNECTED, IDR_STATE_WAITING, IDR_STATE_SUSPENDED,
                        IDR_STATE_NEGOTIATING_1, IDR_STATE_NEGOTIATING_2, IDR_STATE_NEGOTIATING_3};

// The screen's scale as a user sets it; every process reads it once as it starts.
void SetLogPixels(DWORD dpi)
{
    HKEY key;
    ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyExA(HKEY_CURRENT_USER, "Control Panel\\Desktop", 0, nullptr, 0,
                                             KEY_SET_VALUE, nullptr, &key, nullptr));
    EXPECT_EQ(ERROR_SUCCESS, RegSetValueExA(key, "LogPixels", 0, REG_DWORD,
                                            reinterpret_cast<const BYTE*>(&dpi), sizeof dpi));
    RegCloseKey(key);
}

// Runs the probe and returns what it printed ("" when it could not be run).
std::string RunProbe()
{
    std::string output;
    DWORD code = 0;
    if (RunCaptured(WinePath(VT_TESTS_DIR) + "\\trayiconprobe.exe", "", 60000, &output, &code) ==
        RUN_TIMED_OUT)
        output += " (the probe did not end within 60 s)";
    return output;
}

TEST(Display, TheTrayIconHandedToTheShellIsDrawnForTheScreensSmallIconSize)
{
    struct Case {
        DWORD dpi;
        int size;       // the shell's small-icon size at that scale
        bool smooth;    // an image with soft edges (the 32-bit ones), not the pixel art
    };
    const Case cases[] = {
        {96, 16, false},   // 100 %: the 16-px image of old, unchanged
        {120, 20, true},   // 125 %
        {144, 24, true},   // 150 %
        {192, 32, true},   // 200 %
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("at " + std::to_string(c.dpi) + " dpi");
        SetLogPixels(c.dpi);
        const std::string output = RunProbe();
        int smicon = 0, width = 0, height = 0, partial = -1;
        ASSERT_EQ(4, sscanf(output.c_str(), "smicon %d icon %dx%d alpha %d", &smicon, &width, &height,
                            &partial))
            << "the probe said: " << output;
        EXPECT_EQ(c.size, smicon) << "the shell's small-icon size";
        EXPECT_EQ(c.size, width);
        EXPECT_EQ(c.size, height);
        if (c.smooth)
            EXPECT_GT(partial, 0) << "a hard-edged image: the pixel art stretched, not one drawn for "
                                  << c.size << " px";
        else
            EXPECT_EQ(0, partial) << "not the 16-px pixel art";
    }
}

// The program's manifest as Windows reads it: its activation context.
HANDLE ProgramActivationContext()
{
    const std::string exe = WinePath(VT_BIN_DIR) + "\\VantrelBridge.exe";
    ACTCTXA context = {};
    context.cbSize = sizeof context;
    context.dwFlags = ACTCTX_FLAG_RESOURCE_NAME_VALID;
    context.lpSource = exe.c_str();
    context.lpResourceName = MAKEINTRESOURCEA(1);
    return CreateActCtxA(&context);
}

// Windows gives a program that does not declare itself DPI-aware 16-px metrics at every
// scale and stretches what it draws. Wine does not (it treats every program as aware), so
// the declaration is read back here through the activation context, with Windows' own
// parser of the manifest: a misspelt element or a wrong namespace reads as nothing.
TEST(Display, TheManifestDeclaresThePerMonitorAwarenessForEveryWindowsThatReadsIt)
{
    HANDLE hContext = ProgramActivationContext();
    ASSERT_NE(INVALID_HANDLE_VALUE, hContext) << "no manifest in the program (" << GetLastError() << ")";
    struct Case {
        const wchar_t* ns;
        const wchar_t* name;
        const wchar_t* value;
    };
    const Case cases[] = {
        // Windows 10 1607 on: the first it knows of the list wins.
        {L"http://schemas.microsoft.com/SMI/2016/WindowsSettings", L"dpiAwareness", L"PerMonitorV2, PerMonitor"},
        // Vista to 8.1, which read only this: system-aware there, per monitor on 8.1.
        {L"http://schemas.microsoft.com/SMI/2005/WindowsSettings", L"dpiAware", L"true/pm"},
    };
    for (const Case& c : cases) {
        wchar_t value[128] = L"";
        SIZE_T written = 0;
        EXPECT_TRUE(QueryActCtxSettingsW(0, hContext, c.ns, c.name, value, ARRAYSIZE(value), &written))
            << "the manifest has no " << std::wstring(c.name, c.name + wcslen(c.name)).c_str();
        EXPECT_STREQ(c.value, value);
    }
    ReleaseActCtx(hContext);
}

// Without a requested execution level Windows virtualizes a standard user's writes to
// the machine's settings key and to Program Files; asInvoker turns that off. Read back
// through the activation context, as Windows reads it.
TEST(Display, TheManifestAsksToRunWithTheRightsOfWhoeverStartsIt)
{
    HANDLE hContext = ProgramActivationContext();
    ASSERT_NE(INVALID_HANDLE_VALUE, hContext) << "no manifest in the program (" << GetLastError() << ")";
    ACTIVATION_CONTEXT_RUN_LEVEL_INFORMATION level = {};
    SIZE_T written = 0;
    EXPECT_TRUE(QueryActCtxW(0, hContext, nullptr, RunlevelInformationInActivationContext, &level,
                             sizeof level, &written))
        << GetLastError();
    EXPECT_EQ(ACTCTX_RUN_LEVEL_AS_INVOKER, level.RunLevel);
    EXPECT_EQ(0u, level.UiAccess);
    ReleaseActCtx(hContext);
}

// One image of an icon group: its size (256 for the 0 of the directory) and colour bits.
struct Entry {
    int size;
    int bits;
    WORD id;
    bool operator<(const Entry& o) const { return std::make_pair(size, bits) < std::make_pair(o.size, o.bits); }
};

#pragma pack(push, 2)
struct GroupEntry {
    BYTE width, height, colours, reserved;
    WORD planes, bits;
    DWORD bytes;
    WORD id;
};
struct GroupHeader {
    WORD reserved, type, count;
};
#pragma pack(pop)

class IconModule {
public:
    explicit IconModule(const std::string& file)
        : m_h(LoadLibraryExA(file.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE)) {}
    ~IconModule()
    {
        if (m_h)
            FreeLibrary(m_h);
    }
    HMODULE get() const { return m_h; }

    const BYTE* Data(LPCSTR type, LPCSTR name, DWORD* bytes = nullptr) const
    {
        HRSRC res = FindResourceA(m_h, name, type);
        if (!res)
            return nullptr;
        if (bytes)
            *bytes = SizeofResource(m_h, res);
        HGLOBAL data = LoadResource(m_h, res);
        return data ? static_cast<const BYTE*>(LockResource(data)) : nullptr;
    }

    std::vector<Entry> Group(UINT id) const
    {
        std::vector<Entry> entries;
        const BYTE* data = Data(RT_GROUP_ICON, MAKEINTRESOURCEA(id));
        if (!data)
            return entries;
        const auto* header = reinterpret_cast<const GroupHeader*>(data);
        const auto* e = reinterpret_cast<const GroupEntry*>(header + 1);
        for (WORD i = 0; i < header->count; ++i)
            entries.push_back({e[i].width ? e[i].width : 256, e[i].bits, e[i].id});
        return entries;
    }

    // The image Windows picks from group id for size x size, read from its own header.
    Entry Pick(UINT id, int size) const
    {
        DWORD bytes = 0;
        const BYTE* dir = Data(RT_GROUP_ICON, MAKEINTRESOURCEA(id));
        if (!dir)
            return {0, 0, 0};
        const int image = LookupIconIdFromDirectoryEx(const_cast<BYTE*>(dir), TRUE, size, size, LR_DEFAULTCOLOR);
        const auto* bmi = reinterpret_cast<const BITMAPINFOHEADER*>(
            Data(RT_ICON, MAKEINTRESOURCEA(image), &bytes));
        if (!bmi || bytes < sizeof *bmi)
            return {0, 0, WORD(image)};
        return {int(bmi->biWidth), int(bmi->biBitCount), WORD(image)};
    }

private:
    HMODULE m_h;
};

std::string Describe(const std::vector<Entry>& entries)
{
    std::string text;
    for (const Entry& e : entries)
        text += " " + std::to_string(e.size) + "px/" + std::to_string(e.bits) + "bit";
    return text;
}

bool Has(const std::vector<Entry>& entries, int size, int bits)
{
    for (const Entry& e : entries)
        if (e.size == size && e.bits == bits)
            return true;
    return false;
}

TEST(Display, EveryTrayStateCarriesAnImageForEachSmallIconSizeAndTheOldOnes)
{
    const std::string modules[] = {WinePath(VT_BIN_DIR) + "\\VantrelBridge.exe",
                                   WinePath(VT_BIN_DIR) + "\\FrenchCanada.dll"};
    for (const std::string& file : modules) {
        IconModule module(file);
        ASSERT_NE(nullptr, module.get()) << file;
        for (UINT state : kStates) {
            SCOPED_TRACE(file + ", icon " + std::to_string(state));
            const std::vector<Entry> entries = module.Group(state);
            // For systems that show no more than 16 colours.
            EXPECT_TRUE(Has(entries, 16, 4)) << Describe(entries);
            EXPECT_TRUE(Has(entries, 32, 4)) << Describe(entries);
            for (int size : {20, 24, 32, 40, 48}) {
                const Entry picked = module.Pick(state, size);
                EXPECT_EQ(size, picked.size) << "no image of " << size << " px:" << Describe(entries);
                EXPECT_EQ(32, picked.bits) << "the " << size << "-px image is not 32-bit:" << Describe(entries);
            }
        }
    }
}

BOOL CALLBACK KeepFirst(HMODULE, LPCSTR, LPSTR name, LONG_PTR first)
{
    *reinterpret_cast<ULONG_PTR*>(first) = reinterpret_cast<ULONG_PTR>(name);
    return FALSE;  // the first is enough
}

TEST(Display, TheProgramsIconIsItsFirstIconGroupFrom16To256Pixels)
{
    IconModule exe(WinePath(VT_BIN_DIR) + "\\VantrelBridge.exe");
    ASSERT_NE(nullptr, exe.get());
    ULONG_PTR first = 0;
    EnumResourceNamesA(exe.get(), RT_GROUP_ICON, KeepFirst, reinterpret_cast<LONG_PTR>(&first));
    ASSERT_TRUE(IS_INTRESOURCE(first)) << "a named icon group comes first";
    EXPECT_EQ(IDR_APP, first) << "Explorer shows the first icon group";

    const std::vector<Entry> entries = exe.Group(IDR_APP);
    for (int size : {16, 20, 24, 32, 40, 48, 64, 128, 256}) {
        const Entry picked = exe.Pick(IDR_APP, size);
        EXPECT_EQ(size, picked.size) << "no image of " << size << " px:" << Describe(entries);
        EXPECT_EQ(32, picked.bits) << size << " px:" << Describe(entries);
    }
    EXPECT_TRUE(Has(entries, 16, 4)) << Describe(entries);
    EXPECT_TRUE(Has(entries, 32, 4)) << Describe(entries);
}

}  // namespace
