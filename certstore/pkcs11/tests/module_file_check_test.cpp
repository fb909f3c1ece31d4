// Which module files may be loaded into the process that holds the PIN: absolute paths only, and
// nothing that others can change on the way to the file.

#include "pkcs11/module_file_check.h"
#include "pkcs11/pkcs11_module.h"

#include "per_test_folder.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>

namespace fs = std::filesystem;
using namespace veltrak::pkcs11;

namespace {

struct module_case
{
    const char* name;
    const char* path;        // as the profile gives it; empty: the made file's absolute path
    mode_t file_mode;
    mode_t folder_mode;      // of the folder holding the file
    const char* says;        // empty: accepted
};

class module_file : public ::testing::TestWithParam<module_case>
{
};

TEST_P(module_file, is_checked_before_loading)
{
    const module_case& c = GetParam();
    const fs::path root = veltrak::test::per_test_folder("veltrak-module");
    const fs::path folder = root / "modules";
    fs::create_directories(folder);
    ::chmod(root.c_str(), 0700);
    const fs::path file = folder / "mod.so";
    std::ofstream(file) << "not loaded";
    ::chmod(file.c_str(), c.file_mode);
    ::chmod(folder.c_str(), c.folder_mode);
    const std::string path = *c.path ? std::string(c.path) : file.string();
    const std::string why = unsafe_module_file(path);
    if (*c.says == '\0')
        EXPECT_EQ("", why);
    else
        EXPECT_NE(std::string::npos, why.find(c.says)) << why;
    fs::remove_all(root);
}

INSTANTIATE_TEST_SUITE_P(
    modules, module_file,
    ::testing::Values(
        module_case{"owner_only", "", 0644, 0755, ""},
        module_case{"sticky_folder_others_may_add_to", "", 0644, 01777, ""},
        module_case{"relative_to_the_working_folder", "./mod.so", 0644, 0755, "is no absolute path"},
        module_case{"bare_name_searched_in_the_library_path", "mod.so", 0644, 0755, "is no absolute path"},
        module_case{"file_others_can_write", "", 0666, 0755, "can be written by others; fix it with: chmod go-w"},
        module_case{"file_the_group_can_write", "", 0664, 0755, "can be written by others"},
        module_case{"folder_others_can_write", "", 0644, 0777, "modules can be written by others"}),
    [](const ::testing::TestParamInfo<module_case>& test) { return std::string(test.param.name); });

// The refusal stands before dlopen: a real module that others could have replaced is not loaded.
TEST(module_file_open, a_module_others_can_write_is_not_loaded)
{
    const fs::path root = veltrak::test::per_test_folder("veltrak-module");
    fs::create_directories(root);
    ::chmod(root.c_str(), 0700);
    const fs::path copy = root / "proxy.so";
    fs::copy_file(default_module_path(), copy);
    ::chmod(copy.c_str(), 0666);
    std::string problem;
    EXPECT_EQ(nullptr, pkcs11_module::open(copy.string(), problem));
    EXPECT_NE(std::string::npos, problem.find("can be written by others")) << problem;

    ::chmod(copy.c_str(), 0644);
    problem.clear();
    EXPECT_NE(nullptr, pkcs11_module::open(copy.string(), problem)) << problem;
    fs::remove_all(root);
}

} // namespace
