// What the tunnel's store reader takes from a folder, and why it skips a file.

#include "cert_folders.h"

#include "client_cert_files.h"
#include "test_certs.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <string>

using namespace veltrak::platform;
using veltrak::test::client_cert_files;
using veltrak::test::generated_client_cert_files;
using veltrak::test::generated_test_certs;

namespace fs = std::filesystem;

namespace {

struct reader_case
{
    const char* name;
    std::string (*file)();
    fs::perms mode;
    std::size_t certificates;    // loaded into the store
    bool with_key;               // the first certificate has its key
    const char* skipped_because; // "" when the file is used
};

std::string p7b()
{
    return generated_client_cert_files().roots_p7b;
}
std::string legacy_empty()
{
    return generated_client_cert_files().p12_legacy_empty;
}
std::string protected_p12()
{
    return generated_client_cert_files().p12_gost89;
}
std::string client_pem()
{
    return generated_test_certs().client_gost_pem;
}

class store_reader : public ::testing::TestWithParam<reader_case>
{
};

TEST_P(store_reader, takes_what_it_can_use_and_says_why_it_skips)
{
    const reader_case& c = GetParam();
    const fs::path folder = fs::temp_directory_path() / ("veltrak-reader-" + std::to_string(::getpid()) + c.name);
    fs::remove_all(folder);
    fs::create_directories(folder);
    const fs::path file = folder / fs::path(c.file()).filename();
    fs::copy_file(c.file(), file);
    fs::permissions(file, c.mode);

    std::vector<store_file> files;
    ASSERT_TRUE(read_store_folder(folder.string(), files));
    ASSERT_EQ(1u, files.size());
    if (*c.skipped_because) {
        EXPECT_NE(std::string::npos, skipped_file_text(files.front()).find(c.skipped_because))
            << skipped_file_text(files.front());
    } else {
        EXPECT_TRUE(files.front().content.usable()) << files.front().content.problem;
    }
    cert_store* store = open_folder_store(folder.string());
    ASSERT_NE(nullptr, store);
    ASSERT_EQ(c.certificates, store->certificates.size());
    if (c.certificates > 0) {
        EXPECT_EQ(c.with_key, store->certificates.front()->key != nullptr);
    }
    store_release(store);
    fs::remove_all(folder);
}

constexpr fs::perms owner_only = fs::perms::owner_read | fs::perms::owner_write;
constexpr fs::perms world_readable = owner_only | fs::perms::group_read | fs::perms::others_read;

INSTANTIATE_TEST_SUITE_P(files, store_reader,
                         ::testing::Values(reader_case{"pkcs7_bundle", p7b, world_readable, 2, false, ""},
                                           reader_case{"legacy_pkcs12_empty_password", legacy_empty, owner_only, 1,
                                                       true, ""},
                                           reader_case{"pem_key_owner_only", client_pem, owner_only, 1, true, ""},
                                           reader_case{"pem_key_others_can_read", client_pem, world_readable, 0, false,
                                                       "readable by others; fix it with: chmod 600 "},
                                           reader_case{"pkcs12_with_password", protected_p12, owner_only, 0, false,
                                                       "protected by a password (add it with: veltrak-certs import "}),
                         [](const auto& test) { return std::string(test.param.name); });

} // namespace
