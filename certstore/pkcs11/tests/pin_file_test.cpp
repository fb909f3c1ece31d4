// What a pin-source file may be: a regular file its owner alone reads. Anything else is refused at
// once, without waiting on it.

#include "pkcs11/token_pin.h"

#include "per_test_folder.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <thread>

namespace fs = std::filesystem;
using namespace veltrak::pkcs11;

namespace {

struct pin_file_case
{
    const char* name;
    // Makes the file at `path` (or names another) and gives the path to read.
    std::string (*make)(const fs::path& path);
    const char* says; // empty: read, PIN "4711"
};

std::string pin_file(const fs::path& path, mode_t mode)
{
    std::ofstream(path) << "4711\nnot the PIN\n";
    ::chmod(path.c_str(), mode);
    return path.string();
}

const pin_file_case cases[] = {
    {"owner_only", [](const fs::path& p) { return pin_file(p, 0600); }, ""},
    {"readable_by_others", [](const fs::path& p) { return pin_file(p, 0644); }, "is readable by others"},
    {"fifo_without_a_writer",
     [](const fs::path& p) {
         ::mkfifo(p.c_str(), 0600);
         return p.string();
     },
     "is no regular file"},
    {"folder",
     [](const fs::path& p) {
         fs::create_directory(p);
         ::chmod(p.c_str(), 0700);
         return p.string();
     },
     "is no regular file"},
    {"endless_device", [](const fs::path&) { return std::string("/dev/zero"); }, "is no regular file"},
    {"missing", [](const fs::path& p) { return p.string(); }, "cannot be read"},
};

class pin_source_file : public ::testing::TestWithParam<pin_file_case>
{
};

TEST_P(pin_source_file, is_read_or_refused_at_once)
{
    const fs::path folder = veltrak::test::per_test_folder("veltrak-pin");
    fs::create_directories(folder);
    const std::string path = GetParam().make(folder / "pin");

    // On a thread of its own, so that a read that blocks fails the test instead of hanging it.
    struct outcome
    {
        token_pin pin;
        std::string problem;
        bool read = false;
    };
    auto result = std::make_shared<outcome>();
    std::promise<void> done;
    std::future<void> finished = done.get_future();
    std::thread([result, path, done = std::move(done)]() mutable {
        result->read = read_pin_file(path, result->pin, result->problem);
        done.set_value();
    }).detach();
    ASSERT_EQ(std::future_status::ready, finished.wait_for(std::chrono::seconds(10))) << "read_pin_file(" << path
                                                                                      << ") blocks";
    if (*GetParam().says == '\0') {
        EXPECT_TRUE(result->read) << result->problem;
        EXPECT_EQ("4711", std::string(result->pin.data(), result->pin.size()));
    } else {
        EXPECT_FALSE(result->read);
        EXPECT_TRUE(result->pin.empty());
        EXPECT_NE(std::string::npos, result->problem.find(GetParam().says)) << result->problem;
    }
    fs::remove_all(folder);
}

INSTANTIATE_TEST_SUITE_P(files, pin_source_file, ::testing::ValuesIn(cases),
                         [](const ::testing::TestParamInfo<pin_file_case>& test) { return std::string(test.param.name); });

} // namespace
