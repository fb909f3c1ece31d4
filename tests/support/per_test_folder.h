#pragma once

// A temporary folder of the running test, so that tests of one binary never share files.

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>

namespace veltrak::test {

// <temp>/<prefix>-<pid>-<test name>, emptied; not created. Parameterised tests have a "/" in their
// names: it becomes "_", so that the folder is one and can be removed whole.
inline std::filesystem::path per_test_folder(const std::string& prefix)
{
    std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    std::replace(name.begin(), name.end(), '/', '_');
    const auto folder =
        std::filesystem::temp_directory_path() / (prefix + "-" + std::to_string(::getpid()) + "-" + name);
    std::filesystem::remove_all(folder);
    return folder;
}

} // namespace veltrak::test
