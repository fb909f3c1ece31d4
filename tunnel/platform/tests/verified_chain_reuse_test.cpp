// A chain verified in full is not verified with its signatures again for the same certificate, and
// nothing else rides on that: other bytes, another certificate or a time past the end are checked
// as ever.

#include "platform/chain_builder.h"
#include "platform/sspi.h"

#include "test_certs.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ostream>
#include <string>

using namespace veltrak::platform;

namespace {

x509_ptr read_certificate(const std::string& path)
{
    return x509_ptr(veltrak::test::read_pem_certificate(path));
}

// The certificate with the last byte of its signature changed: the same names and key, and a
// signature that no longer matches.
x509_ptr with_signature_changed(const std::string& path)
{
    x509_ptr genuine = read_certificate(path);
    unsigned char* der = nullptr;
    const int length = genuine ? i2d_X509(genuine.get(), &der) : 0;
    if (length <= 0)
        return nullptr;
    der[length - 1] ^= 0x01;
    const unsigned char* in = der;
    x509_ptr changed(d2i_X509(nullptr, &in, length));
    OPENSSL_free(der);
    return changed;
}

struct chain_check
{
    std::uint64_t signature_checks = 0;
    DWORD errors = 0;
};

// The chain of `cert` built and checked as for a server, at `at` (0: now).
chain_check check_chain(x509_ptr cert, std::time_t at = 0)
{
    chain_check result;
    if (!cert) {
        ADD_FAILURE() << "no certificate";
        return result;
    }
    cert_store* store = new_memory_store("server");
    cert_object* end = store_add(store, std::move(cert));
    const std::uint64_t before = chain_signature_checks();
    chain_object* chain = build_chain(end, nullptr, {szOID_PKIX_KP_SERVER_AUTH}, true, at);
    result.signature_checks = chain_signature_checks() - before;
    if (chain) {
        result.errors = chain->context.TrustStatus.dwErrorStatus & ~CERT_TRUST_REVOCATION_STATUS_UNKNOWN;
        CertFreeCertificateChain(&chain->context);
    } else {
        ADD_FAILURE() << "no chain";
    }
    store_release(store);
    return result;
}

struct second_look
{
    const char* name;
    // The certificate presented after server-gost.crt was verified; empty: server-gost.crt itself.
    const char* other_file;
    bool signature_changed;
    std::time_t at;
    std::uint64_t signature_checks;
    DWORD errors;
};

void PrintTo(const second_look& c, std::ostream* os)
{
    *os << c.name;
}

class verified_chain_reuse : public ::testing::TestWithParam<second_look>
{
protected:
    void SetUp() override
    {
        certs = &veltrak::test::generated_test_certs();
        setenv("VELTRAK_CERT_STORE", certs->store.c_str(), 1);
        forget_verified_chains();
    }
    void TearDown() override { forget_verified_chains(); }

    const veltrak::test::test_certs* certs = nullptr;
};

constexpr std::time_t year_2200 = 7258118400;

} // namespace

TEST_P(verified_chain_reuse, second_certificate_is_checked_as_expected)
{
    const second_look& c = GetParam();
    const std::string server = certs->file("server-gost.crt");
    const chain_check first = check_chain(read_certificate(server));
    ASSERT_EQ(first.errors, 0u);
    ASSERT_EQ(first.signature_checks, 1u);

    const std::string path = *c.other_file ? certs->file(c.other_file) : server;
    const chain_check second =
        check_chain(c.signature_changed ? with_signature_changed(path) : read_certificate(path), c.at);
    EXPECT_EQ(second.signature_checks, c.signature_checks);
    EXPECT_EQ(second.errors, c.errors);
}

INSTANTIATE_TEST_SUITE_P(
    cases, verified_chain_reuse,
    ::testing::Values(
        second_look{"same_certificate_read_again", "", false, 0, 0, 0},
        second_look{"same_certificate_past_its_end", "", false, year_2200, 0, CERT_TRUST_IS_NOT_TIME_VALID},
        second_look{"signature_byte_changed", "", true, 0, 1, CERT_TRUST_IS_NOT_SIGNATURE_VALID},
        second_look{"another_certificate_of_the_issuer", "server-wrongname.crt", false, 0, 1, 0},
        second_look{"revoked_certificate_of_the_issuer", "server-revoked.crt", false, 0, 1, CERT_TRUST_IS_REVOKED}),
    [](const auto& test) { return std::string(test.param.name); });

TEST_F(verified_chain_reuse, forgotten_chain_is_verified_in_full_again)
{
    const std::string server = certs->file("server-gost.crt");
    EXPECT_EQ(check_chain(read_certificate(server)).signature_checks, 1u);
    forget_verified_chains();
    EXPECT_EQ(check_chain(read_certificate(server)).signature_checks, 1u);
    EXPECT_EQ(check_chain(read_certificate(server)).signature_checks, 0u);
}
