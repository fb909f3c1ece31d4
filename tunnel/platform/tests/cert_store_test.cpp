// Certificate store folders and the stand-in for the selection dialog.

#include "cert_folders.h"
#include "platform/cert_selection.h"
#include "platform/sspi.h"

#include "test_certs.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <ostream>
#include <string>
#include <vector>

using namespace veltrak::platform;
using veltrak::test::generated_test_certs;
using veltrak::test::test_certs;

namespace fs = std::filesystem;

namespace {

std::string name_of(PCCERT_CONTEXT cert)
{
    char name[256];
    CertGetNameStringA(cert, CERT_NAME_SIMPLE_DISPLAY_TYPE, 0, nullptr, name, sizeof(name));
    return name;
}

std::vector<std::string> names_in(HCERTSTORE store)
{
    std::vector<std::string> names;
    for (PCCERT_CONTEXT cert = CertEnumCertificatesInStore(store, nullptr); cert;
         cert = CertEnumCertificatesInStore(store, cert))
        names.push_back(name_of(cert));
    return names;
}

class cert_store : public ::testing::Test
{
protected:
    void SetUp() override
    {
        certs = &generated_test_certs();
        folder = fs::temp_directory_path() / ("veltrak-store-" + std::to_string(::getpid()) + "-" +
                                              ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(folder);
        fs::create_directories(folder / "MY");
        fs::create_directories(folder / "ROOT");
        setenv("VELTRAK_CERT_STORE", folder.c_str(), 1);
        unsetenv("VELTRAK_CLIENT_CERT");
    }
    void TearDown() override { fs::remove_all(folder); }

    void put(const std::string& store, const std::string& file)
    {
        fs::copy_file(file, folder / store / fs::path(file).filename());
    }

    const test_certs* certs = nullptr;
    fs::path folder;
};

TEST_F(cert_store, my_folder_takes_pem_and_pkcs12_and_keeps_one_copy_of_a_certificate)
{
    put("MY", certs->client_gost_pem);
    put("MY", certs->client_gost_p12);
    HCERTSTORE my = CertOpenSystemStoreA(0, "MY");
    ASSERT_NE(nullptr, my);
    EXPECT_EQ(std::vector<std::string>{"Veltrak Test Client"}, names_in(my));
    CertCloseStore(my, 0);
}

TEST_F(cert_store, pkcs12_alone_gives_certificate_with_key)
{
    put("MY", certs->client_gost_p12);
    ::veltrak::platform::cert_store* store = open_folder_store((folder / "MY").string());
    ASSERT_NE(nullptr, store);
    ASSERT_EQ(1u, store->certificates.size());
    EXPECT_NE(nullptr, store->certificates[0]->key);
    store_release(store);
}

TEST_F(cert_store, missing_folder_is_an_empty_store_and_a_file_is_no_store)
{
    fs::remove_all(folder / "MY");
    HCERTSTORE my = CertOpenSystemStoreA(0, "MY");
    ASSERT_NE(nullptr, my);
    EXPECT_TRUE(names_in(my).empty());
    CertCloseStore(my, 0);

    std::ofstream(folder / "MY") << "not a folder";
    EXPECT_EQ(nullptr, CertOpenSystemStoreA(0, "MY"));
}

TEST_F(cert_store, default_location_is_under_the_home_folder)
{
    unsetenv("VELTRAK_CERT_STORE");
    const char* old_home = std::getenv("HOME");
    const std::string saved = old_home ? old_home : "";
    setenv("HOME", folder.c_str(), 1);
    EXPECT_EQ(folder.string() + "/.local/share/veltrak/certstore/MY", store_folder("my"));
    fs::create_directories(folder / ".local/share/veltrak/certstore/MY");
    fs::copy_file(certs->client_gost_pem, folder / ".local/share/veltrak/certstore/MY/me.pem");
    HCERTSTORE my = CertOpenSystemStoreA(0, "MY");
    EXPECT_EQ(std::vector<std::string>{"Veltrak Test Client"}, names_in(my));
    CertCloseStore(my, 0);
    setenv("HOME", saved.c_str(), 1);
}

TEST_F(cert_store, certificate_outlives_its_closed_store_and_shows_its_fields)
{
    put("MY", certs->client_gost_pem);
    HCERTSTORE my = CertOpenSystemStoreA(0, "MY");
    PCCERT_CONTEXT cert = CertEnumCertificatesInStore(my, nullptr);
    ASSERT_NE(nullptr, cert);
    PCCERT_CONTEXT copy = CertDuplicateCertificateContext(cert);
    CertFreeCertificateContext(cert);
    CertCloseStore(my, 0);

    EXPECT_EQ("Veltrak Test Client", name_of(copy));
    char issuer[128];
    CertGetNameStringA(copy, CERT_NAME_SIMPLE_DISPLAY_TYPE, CERT_NAME_ISSUER_FLAG, nullptr, issuer, sizeof(issuer));
    EXPECT_STREQ("Veltrak Test GOST CA", issuer);
    ASSERT_NE(nullptr, copy->pCertInfo);
    EXPECT_GT(copy->cbCertEncoded, 100u);
    EXPECT_EQ(0x30, copy->pbCertEncoded[0]);
    EXPECT_GT(copy->pCertInfo->Subject.cbData, 10u);
    EXPECT_GT(copy->pCertInfo->cExtension, 0u);
    EXPECT_GT(copy->pCertInfo->NotAfter.dwHighDateTime, copy->pCertInfo->NotBefore.dwHighDateTime);
    EXPECT_STREQ("1.2.643.7.1.1.1.1", copy->pCertInfo->SubjectPublicKeyInfo.Algorithm.pszObjId); // GOST 2012-256
    EXPECT_EQ(TRUE, CertFreeCertificateContext(copy));
}

struct selection_case
{
    const char* name;
    std::string wanted;   // VELTRAK_CLIENT_CERT
    bool ask;             // a terminal is attached
    std::string answer;   // what the user types
    const char* expected; // common name of the choice, or "" for none
};

void PrintTo(const selection_case& c, std::ostream* os)
{
    *os << c.name;
}

class selection : public cert_store, public ::testing::WithParamInterface<selection_case>
{
};

TEST_P(selection, follows_variable_then_single_certificate_then_terminal)
{
    put("MY", certs->client_gost_pem);
    put("MY", certs->client_foreign_pem);
    ::veltrak::platform::cert_store* store = open_folder_store((folder / "MY").string());
    ASSERT_EQ(2u, store->certificates.size());
    std::string wanted = GetParam().wanted;
    if (wanted == "thumbprint-of-foreign") {
        for (cert_object* cert : store->certificates)
            if (common_name(X509_get_subject_name(cert->x509)) == "Veltrak Foreign Client")
                wanted = thumbprint_hex(cert);
        // Upper case with colons, as certificate viewers show it.
        std::string shown;
        for (std::size_t i = 0; i < wanted.size(); ++i)
            shown += std::string(i && i % 2 == 0 ? ":" : "") + static_cast<char>(std::toupper(wanted[i]));
        wanted = shown;
    }
    std::istringstream answer(GetParam().answer);
    std::ostringstream prompt;
    cert_object* chosen = select_certificate(store, wanted, GetParam().ask, answer, prompt);
    const std::string got = chosen ? common_name(X509_get_subject_name(chosen->x509)) : "";
    EXPECT_EQ(GetParam().expected, got);
    if (GetParam().ask && wanted.empty()) {
        EXPECT_NE(std::string::npos, prompt.str().find("1) "));
        EXPECT_NE(std::string::npos, prompt.str().find("2) "));
    }
    store_release(store);
}

INSTANTIATE_TEST_SUITE_P(
    cases, selection,
    ::testing::Values(selection_case{"thumbprint", "thumbprint-of-foreign", false, "", "Veltrak Foreign Client"},
                      selection_case{"subject_substring", "test client", false, "", "Veltrak Test Client"},
                      selection_case{"variable_matching_nothing", "nobody", true, "1\n", ""},
                      selection_case{"two_without_terminal", "", false, "", ""},
                      selection_case{"terminal_second", "", true, "2\n", "Veltrak Test Client"},
                      selection_case{"terminal_empty_cancels", "", true, "\n", ""},
                      selection_case{"terminal_retry_after_nonsense", "", true, "x\n9\n1\n", "Veltrak Foreign Client"},
                      selection_case{"terminal_end_of_input", "", true, "", ""}),
    [](const auto& test) { return std::string(test.param.name); });

TEST_F(cert_store, dialog_stand_in_takes_the_only_certificate_or_the_named_one)
{
    put("MY", certs->client_gost_pem);
    HCERTSTORE my = CertOpenSystemStoreA(0, "MY");
    PCCERT_CONTEXT chosen =
        CryptUIDlgSelectCertificateFromStore(my, nullptr, nullptr, nullptr, CRYPTUI_SELECT_LOCATION_COLUMN, 0, nullptr);
    CertCloseStore(my, 0);
    ASSERT_NE(nullptr, chosen);
    EXPECT_EQ("Veltrak Test Client", name_of(chosen));
    CertFreeCertificateContext(chosen);

    put("MY", certs->client_foreign_pem);
    setenv("VELTRAK_CLIENT_CERT", "Foreign", 1);
    my = CertOpenSystemStoreA(0, "MY");
    chosen = CryptUIDlgSelectCertificateFromStore(my, nullptr, nullptr, nullptr, 0, 0, nullptr);
    CertCloseStore(my, 0);
    ASSERT_NE(nullptr, chosen);
    EXPECT_EQ("Veltrak Foreign Client", name_of(chosen));
    CertFreeCertificateContext(chosen);

    setenv("VELTRAK_CLIENT_CERT", "no such subject", 1);
    my = CertOpenSystemStoreA(0, "MY");
    EXPECT_EQ(nullptr, CryptUIDlgSelectCertificateFromStore(my, nullptr, nullptr, nullptr, 0, 0, nullptr));
    EXPECT_EQ(static_cast<DWORD>(ERROR_CANCELLED), GetLastError());
    CertCloseStore(my, 0);
}

TEST_F(cert_store, certificates_without_key_are_never_chosen)
{
    put("MY", certs->file("client-gost.crt"));
    HCERTSTORE my = CertOpenSystemStoreA(0, "MY");
    EXPECT_EQ(1u, names_in(my).size());
    EXPECT_EQ(nullptr, CryptUIDlgSelectCertificateFromStore(my, nullptr, nullptr, nullptr, 0, 0, nullptr));
    CertCloseStore(my, 0);
}

TEST(text, multibyte_to_wide_measures_and_converts_utf8)
{
    const char* name = "сервер.example";
    const int needed = MultiByteToWideChar(CP_ACP, 0, name, -1, nullptr, 0);
    ASSERT_EQ(15, needed); // 14 characters and the terminator
    std::vector<WCHAR> wide(needed);
    ASSERT_EQ(needed, MultiByteToWideChar(CP_ACP, 0, name, -1, wide.data(), needed));
    EXPECT_EQ(L'с', wide[0]);
    EXPECT_EQ(L'\0', wide[14]);
    EXPECT_EQ(0, MultiByteToWideChar(CP_ACP, 0, "\xff\xfe", -1, wide.data(), needed));
    EXPECT_EQ(0, MultiByteToWideChar(CP_ACP, 0, name, -1, wide.data(), 3));
}

} // namespace

// What others can write is neither trusted nor signed with, as ssh treats its files.
namespace {

struct writable_case
{
    const char* name;
    const char* store;  // the store opened
    const char* file;   // "" when the case is about a folder
    const char* opened; // "" for the store folder itself, "." for the store's root folder
    fs::perms mode;
    bool opens; // the store opens at all (a refused folder does not)
};

class writable_by_others : public cert_store, public ::testing::WithParamInterface<writable_case>
{
};

} // namespace

TEST_P(writable_by_others, is_refused_with_the_fix)
{
    const writable_case& c = GetParam();
    put("MY", certs->client_gost_pem);
    put("ROOT", certs->ca_gost);
    fs::path target = folder;
    if (*c.file)
        target = folder / c.store / fs::path(*c.file == 'M' ? certs->client_gost_pem : certs->ca_gost).filename();
    else if (std::string(c.opened) != ".")
        target = folder / c.store;
    fs::permissions(target, c.mode);
    HCERTSTORE store = CertOpenSystemStoreA(0, c.store);
    EXPECT_EQ(c.opens, store != nullptr);
    if (store) {
        EXPECT_TRUE(names_in(store).empty()) << "the writable file is skipped";
        CertCloseStore(store, 0);
    }
    const std::string why = unsafe_store_folder((folder / c.store).string());
    if (*c.file) {
        std::vector<store_file> files;
        ASSERT_TRUE(read_store_folder((folder / c.store).string(), files));
        ASSERT_EQ(1u, files.size());
        // A key file that others can write could also be read: the fix for that covers both.
        const std::string fix = *c.file == 'M' ? "its private key is readable by others; fix it with: chmod 600 "
                                               : "it can be written by others; fix it with: chmod go-w ";
        EXPECT_EQ(fix + target.string(), files[0].content.problem);
        EXPECT_EQ("", why);
    } else {
        EXPECT_EQ(target.string() + " can be written by others; fix it with: chmod go-w " + target.string(), why);
    }
    fs::permissions(target, fs::perms::owner_all);
}

INSTANTIATE_TEST_SUITE_P(
    cases, writable_by_others,
    ::testing::Values(writable_case{"root_folder_0777", "ROOT", "", "", fs::perms::all, false},
                      writable_case{"root_folder_group_writable", "ROOT", "", "",
                                    fs::perms::owner_all | fs::perms::group_all, false},
                      writable_case{"root_file_0666", "ROOT", "R", "",
                                    fs::perms::owner_read | fs::perms::owner_write | fs::perms::others_write, true},
                      writable_case{"my_folder_0777", "MY", "", "", fs::perms::all, false},
                      writable_case{"my_key_file_writable", "MY", "M", "",
                                    fs::perms::owner_read | fs::perms::owner_write | fs::perms::others_write, true},
                      writable_case{"store_folder_0777", "MY", "", ".", fs::perms::all, false}),
    [](const auto& test) { return std::string(test.param.name); });
