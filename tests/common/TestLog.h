// Helpers for tests that look at the log file.
#pragma once

#include "diag/Log.h"
#include "diag/Settings.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <stdio.h>
#include <string.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace vttest {

// Points the log at a fresh file of its own (in the current directory) and removes
// what an earlier run left there. Inside a test the file is named after the test too,
// since the tests of one program run at the same time, each in a process of its own.
// Returns the path.
inline std::string UseFreshLog(const std::string& name)
{
    InitPaths();
    char dir[MAX_PATH];
    GetCurrentDirectoryA(MAX_PATH, dir);
    std::string file = name;
    if (const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info()) {
        std::string prefix = std::string(test->test_suite_name()) + "." + test->name() + ".";
        for (char& c : prefix)
            if (c == '/')
                c = '_';
        if (file.compare(0, prefix.size(), prefix) != 0)
            file = prefix + file;
    }
    std::string path = std::string(dir) + "\\" + file;
    DeleteFileA(path.c_str());
    snprintf(g_LogPath, sizeof g_LogPath, "%s", path.c_str());
    return path;
}

inline std::string ReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

inline std::string ReadLog() { return ReadFile(g_LogPath); }

// The message parts of the log's lines (what follows "): "), CR LF stripped.
inline std::vector<std::string> LogMessages()
{
    std::vector<std::string> messages;
    std::istringstream lines(ReadLog());
    std::string line;
    while (std::getline(lines, line)) {
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        const size_t at = line.find("): ");
        messages.push_back(at == std::string::npos ? line : line.substr(at + 3));
    }
    return messages;
}

inline bool LogContains(const std::string& text)
{
    return ReadLog().find(text) != std::string::npos;
}

// Sets g_LogEnabled for a scope.
class ScopedLogging {
public:
    explicit ScopedLogging(int on) : m_Saved(g_LogEnabled.load()) { g_LogEnabled = on; }
    ~ScopedLogging() { g_LogEnabled = m_Saved; }

private:
    int m_Saved;
};

}  // namespace vttest
