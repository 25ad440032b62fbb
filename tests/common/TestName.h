// The running test's name, for the files a test writes (logs, a tool's reports).
#pragma once

#include <gtest/gtest.h>

#include <string>

namespace vttest {

// "Suite<separator>Name" of the running test; a parameterised test's slashes become '_'
// so that the name can stand in a file name.
inline std::string TestName(const char* separator = ".")
{
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string name = std::string(info->test_suite_name()) + separator + info->name();
    for (char& c : name)
        if (c == '/')
            c = '_';
    return name;
}

}  // namespace vttest
