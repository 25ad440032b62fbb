// Where the program's libraries of other makers come from: a marker planted under their
// names in the current folder or a folder on PATH is never loaded, the one beside the
// program is; both on a Windows with the search flags and on one without.
#include "WineTest.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <string>

namespace {

using vttest::WinePath;

std::string TestsDir() { return WinePath(VT_TESTS_DIR) + "\\"; }

bool Exists(const std::string& path) { return GetFileAttributesA(path.c_str()) != INVALID_FILE_ATTRIBUTES; }

// A folder of the test's, emptied of what an earlier run left there under these names.
std::string Folder(const std::string& path, const std::string& name)
{
    CreateDirectoryA(path.c_str(), nullptr);
    DeleteFileA((path + "\\" + name).c_str());
    DeleteFileA((path + "\\" + name + ".loaded").c_str());
    return path + "\\";
}

// The environment variable and the current folder for the probe, restored afterwards.
class ScopedPlace {
public:
    ScopedPlace(const std::string& current, const std::string& pathFolder)
    {
        GetCurrentDirectoryA(sizeof m_Current, m_Current);
        const DWORD length = GetEnvironmentVariableA("PATH", nullptr, 0);
        m_Path.resize(length);
        GetEnvironmentVariableA("PATH", &m_Path[0], length);
        m_Path.resize(length ? length - 1 : 0);
        SetCurrentDirectoryA(current.c_str());
        SetEnvironmentVariableA("PATH", (pathFolder + ";" + m_Path).c_str());
    }
    ~ScopedPlace()
    {
        SetCurrentDirectoryA(m_Current);
        SetEnvironmentVariableA("PATH", m_Path.c_str());
    }

private:
    char m_Current[MAX_PATH] = "";
    std::string m_Path;
};

}  // namespace

TEST(TrustedLibrary, NeverFromTheCurrentFolderOrPathButFromBesideTheProgram)
{
    struct Case {
        bool beside, current, onPath;  // where a marker lies
        const char* loaded;            // which one loads: "program", or "" for none
    } cases[] = {
        {true, true, true, "program"},
        {false, true, false, ""},
        {false, false, true, ""},
    };
    const std::string marker = TestsDir() + "library\\library_marker.dll";
    const std::string probe = TestsDir() + "library\\library_probe.exe";
    CreateDirectoryA((TestsDir() + "library-runs").c_str(), nullptr);
    int row = 0;
    for (const char* name : {"RAPI.DLL", "FrenchCanada.dll"})
        for (const char* way : {"flags", "paths"})
            for (const Case& c : cases) {
                const std::string base = TestsDir() + "library-runs\\" + std::to_string(row++);
                CreateDirectoryA(base.c_str(), nullptr);
                const std::string program = Folder(base + "\\program", name);
                const std::string current = Folder(base + "\\current", name);
                const std::string onPath = Folder(base + "\\onpath", name);
                SCOPED_TRACE(std::string(name) + " by " + way + ", marker" +
                             (c.beside ? " beside the program" : "") +
                             (c.current ? " in the current folder" : "") +
                             (c.onPath ? " on PATH" : ""));
                ASSERT_TRUE(CopyFileA(probe.c_str(), (program + "library_probe.exe").c_str(), FALSE));
                for (const auto& place : {std::make_pair(c.beside, program),
                                          std::make_pair(c.current, current),
                                          std::make_pair(c.onPath, onPath)})
                    if (place.first)
                        ASSERT_TRUE(CopyFileA(marker.c_str(), (place.second + name).c_str(), FALSE));

                std::string output;
                DWORD exitCode = 0;
                {
                    const ScopedPlace place(current, onPath);
                    ASSERT_EQ(vttest::RunCaptured(program + "library_probe.exe",
                                                  std::string(name) + " " + way, 30000, &output,
                                                  &exitCode),
                              vttest::RUN_ENDED);
                }
                EXPECT_EQ(exitCode, 0u) << output;
                if (*c.loaded) {
                    EXPECT_EQ(output, "loaded " + program + name + "\r\n");
                    EXPECT_TRUE(Exists(program + name + ".loaded"));
                } else {
                    EXPECT_EQ(output, "none 7e\r\n");
                }
                EXPECT_FALSE(Exists(current + name + ".loaded")) << "loaded from the current folder";
                EXPECT_FALSE(Exists(onPath + name + ".loaded")) << "loaded from PATH";
            }
}

// Where Windows cannot limit the search itself, a library loaded by its full path would
// find its own dependencies in the current folder or on PATH: a vtdep.dll planted there
// is never loaded, and the library needing it is not loaded either; one beside the
// program is taken.
TEST(TrustedLibrary, ItsDependenciesNeverComeFromTheCurrentFolderOrPath)
{
    struct Case {
        bool besideProgram;  // the dependency lies beside the program too
        bool loaded;
    } cases[] = {
        {false, false},
        {true, true},
    };
    const std::string dependent = TestsDir() + "library\\library_dependent.dll";
    const std::string dependency = TestsDir() + "library\\vtdep.dll";
    const std::string probe = TestsDir() + "library\\library_probe.exe";
    CreateDirectoryA((TestsDir() + "library-dependency-runs").c_str(), nullptr);
    int row = 0;
    for (const char* way : {"flags", "paths"})
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string("by ") + way +
                         (c.besideProgram ? ", vtdep.dll beside the program too" : ""));
            const std::string base = TestsDir() + "library-dependency-runs\\" + std::to_string(row++);
            CreateDirectoryA(base.c_str(), nullptr);
            const std::string program = Folder(base + "\\program", "RAPI.DLL");
            Folder(base + "\\program", "vtdep.dll");
            const std::string current = Folder(base + "\\current", "vtdep.dll");
            const std::string onPath = Folder(base + "\\onpath", "vtdep.dll");
            ASSERT_TRUE(CopyFileA(probe.c_str(), (program + "library_probe.exe").c_str(), FALSE));
            ASSERT_TRUE(CopyFileA(dependent.c_str(), (program + "RAPI.DLL").c_str(), FALSE));
            for (const std::string& folder : {current, onPath})
                ASSERT_TRUE(CopyFileA(dependency.c_str(), (folder + "vtdep.dll").c_str(), FALSE));
            if (c.besideProgram)
                ASSERT_TRUE(CopyFileA(dependency.c_str(), (program + "vtdep.dll").c_str(), FALSE));

            std::string output;
            DWORD exitCode = 0;
            {
                const ScopedPlace place(current, onPath);
                ASSERT_EQ(vttest::RunCaptured(program + "library_probe.exe",
                                              std::string("RAPI.DLL ") + way, 30000, &output,
                                              &exitCode),
                          vttest::RUN_ENDED);
            }
            EXPECT_EQ(exitCode, 0u) << output;
            if (c.loaded) {
                EXPECT_EQ(output, "loaded " + program + "RAPI.DLL\r\n");
                EXPECT_TRUE(Exists(program + "vtdep.dll.loaded"));
            } else {
                EXPECT_EQ(output, "none 7e\r\n");
            }
            EXPECT_FALSE(Exists(current + "vtdep.dll.loaded")) << "dependency from the current folder";
            EXPECT_FALSE(Exists(onPath + "vtdep.dll.loaded")) << "dependency from PATH";
        }
}
