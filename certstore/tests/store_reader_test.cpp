// What the tunnel's store reader takes from a folder, and why it skips a file.

#include "cert_folders.h"
#include "gost_engine.h"

#include "client_cert_files.h"
#include "test_certs.h"

#include <gtest/gtest.h>

#include <openssl/pem.h>
#include <openssl/pkcs12.h>

#include <unistd.h>

#include <filesystem>
#include <memory>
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

// A PKCS#12 file with the key of one certificate beside another certificate.
std::string p12_key_of_another()
{
    static const std::string path = [] {
        const auto read_pem = [](const std::string& file, bool key) {
            std::unique_ptr<BIO, decltype(&BIO_free)> in(BIO_new_file(file.c_str(), "r"), BIO_free);
            return key ? static_cast<void*>(PEM_read_bio_PrivateKey(in.get(), nullptr, nullptr, nullptr))
                       : static_cast<void*>(PEM_read_bio_X509(in.get(), nullptr, nullptr, nullptr));
        };
        ensure_gost_engine();
        std::unique_ptr<X509, decltype(&X509_free)> cert(
            static_cast<X509*>(read_pem(generated_test_certs().client_gost_pem, false)), X509_free);
        std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
            static_cast<EVP_PKEY*>(read_pem(generated_test_certs().client_foreign_pem, true)), EVP_PKEY_free);
        STACK_OF(PKCS12_SAFEBAG)* bags = nullptr;
        PKCS12_add_cert(&bags, cert.get());
        PKCS12_add_key(&bags, key.get(), 0, PKCS12_DEFAULT_ITER, -1, nullptr);
        STACK_OF(PKCS7)* safes = nullptr;
        PKCS12_add_safe(&safes, bags, -1, 0, nullptr);
        sk_PKCS12_SAFEBAG_pop_free(bags, PKCS12_SAFEBAG_free);
        std::unique_ptr<PKCS12, decltype(&PKCS12_free)> p12(PKCS12_add_safes(safes, 0), PKCS12_free);
        sk_PKCS7_pop_free(safes, PKCS7_free);
        PKCS12_set_mac(p12.get(), "", -1, nullptr, 0, PKCS12_DEFAULT_ITER, EVP_sha256());
        const std::string file =
            (fs::temp_directory_path() / ("veltrak-mismatched-" + std::to_string(::getpid()) + ".p12")).string();
        std::unique_ptr<BIO, decltype(&BIO_free)> out(BIO_new_file(file.c_str(), "wb"), BIO_free);
        i2d_PKCS12_bio(out.get(), p12.get());
        return file;
    }();
    return path;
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
                                                       "protected by a password (add it with: veltrak-certs import "},
                                           reader_case{"pkcs12_key_of_another_certificate", p12_key_of_another,
                                                       owner_only, 0, false,
                                                       "the private key matches no certificate in the file"}),
                         [](const auto& test) { return std::string(test.param.name); });

} // namespace
