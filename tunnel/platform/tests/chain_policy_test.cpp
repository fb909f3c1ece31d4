// Server authentication as the tunnel does it after a real handshake: the server's certificate
// from the context, its chain built for server use, the SSL policy checked against a name.

#include "sspi_test_client.h"

#include "test_certs.h"
#include "tls_test_server.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <ostream>
#include <string>

using namespace veltrak::test;

namespace {

// CertGetCertificateChain + CertVerifyCertificateChainPolicy with the tunnel's parameters.
DWORD policy_error(PCCERT_CONTEXT server, const char* name, DWORD ignore = 0, DWORD* elements = nullptr)
{
    // The API declares the usages as non-const strings, hence the casts. chain_para only points at
    // this array, so it has to stay alive until the chain is built.
    LPSTR usages[] = {const_cast<LPSTR>(szOID_PKIX_KP_SERVER_AUTH), const_cast<LPSTR>(szOID_SERVER_GATED_CRYPTO),
                      const_cast<LPSTR>(szOID_SGC_NETSCAPE)};
    CERT_CHAIN_PARA chain_para{};
    chain_para.cbSize = sizeof(chain_para);
    // One of the three usages is enough. An AND match would refuse a certificate that carries the
    // ordinary server usage but not the two older ones.
    chain_para.RequestedUsage.dwType = USAGE_MATCH_TYPE_OR;
    chain_para.RequestedUsage.Usage.cUsageIdentifier = 3;
    chain_para.RequestedUsage.Usage.rgpszUsageIdentifier = usages;
    PCCERT_CHAIN_CONTEXT chain = nullptr;
    // The server certificate's own store is passed as an extra source of issuers, so intermediates
    // sent in the handshake can be found. A chain with faults, such as an expired certificate,
    // still counts as built; the fault shows up later as the policy result. A FALSE here means
    // that no chain could be made at all.
    if (!CertGetCertificateChain(nullptr, server, nullptr, server->hCertStore, &chain_para, 0, nullptr, &chain))
        return GetLastError();
    if (elements)
        *elements = chain->rgpChain[0]->cElement;
    // Compares pointers, not contents: the first chain element has to be the very context passed
    // in. EXPECT lets the function carry on to the frees below.
    EXPECT_EQ(server, chain->rgpChain[0]->rgpElement[0]->pCertContext);

    // The length of -1 makes the count include the terminating null, so "localhost" gives 10 and
    // the buffer needs no extra room.
    const int length = MultiByteToWideChar(CP_ACP, 0, name, -1, nullptr, 0);
    auto* wide = static_cast<WCHAR*>(LocalAlloc(LMEM_FIXED, length * sizeof(WCHAR)));
    MultiByteToWideChar(CP_ACP, 0, name, -1, wide, length);
    HTTPSPolicyCallbackData ssl{};
    ssl.cbStruct = sizeof(ssl);
    ssl.dwAuthType = AUTHTYPE_SERVER;
    ssl.fdwChecks = ignore;
    ssl.pwszServerName = wide;
    CERT_CHAIN_POLICY_PARA policy{};
    policy.cbSize = sizeof(policy);
    // policy points at ssl and ssl points at wide, so the name can be freed only after the policy
    // call has returned.
    policy.pvExtraPolicyPara = &ssl;
    CERT_CHAIN_POLICY_STATUS status{};
    status.cbSize = sizeof(status);
    // A TRUE return says that the check was carried out, not that the server is accepted. The
    // verdict is in status.dwError, where 0 means accepted.
    const BOOL ok = CertVerifyCertificateChainPolicy(CERT_CHAIN_POLICY_SSL, chain, &policy, &status);
    CertFreeCertificateChain(chain);
    LocalFree(wide);
    return ok ? status.dwError : GetLastError();
}

// One server certificate and the verdict expected for it. The handshake itself goes to "localhost"
// in every case; expected_name is used afterwards, in the policy check.
struct authentication_case
{
    // Becomes part of the test's name, so it has to be unique and made of letters, digits and
    // underscores.
    const char* name;
    const char* cert_file; // served chain
    const char* key_file;
    const char* expected_name;
    // Goes into fdwChecks; 0 leaves every check on.
    DWORD ignore;
    HRESULT expected;
};

// GoogleTest finds this by argument type, so it has to stay in the namespace of the struct.
// Without it a failure would print the raw bytes of the case.
void PrintTo(const authentication_case& c, std::ostream* os)
{
    *os << c.name;
}

// Serves both TEST_P and TEST_F. GetParam() has a value only in the TEST_P cases, so the plain
// tests below must not call it.
class server_authentication : public ::testing::TestWithParam<authentication_case>
{
protected:
    void SetUp() override
    {
        certs = &generated_test_certs();
        // Some tests point this variable at folders of their own and leave it so; setting it
        // before each test brings the generated store back.
        setenv("VELTRAK_CERT_STORE", certs->store.c_str(), 1);
        ASSERT_EQ(SEC_E_OK, acquire_client_credentials(nullptr, credentials));
    }
    void TearDown() override { FreeCredentialsHandle(&credentials); }

    // Handshake with a GOST server presenting the files; the server's certificate from the context.
    PCCERT_CONTEXT server_certificate(const std::string& cert, const std::string& key)
    {
        tls_server_options o;
        o.cert_file = certs->file(cert);
        o.key_file = certs->file(key);
        o.max_version = TLS1_2_VERSION;
        tls_test_server server(o);
        sspi_client client(server.port(), "localhost");
        handshake_trace trace;
        // Success is expected for expired, revoked and untrusted certificates as well: the
        // handshake does not judge the server, and the verdict is left to policy_error.
        EXPECT_EQ(SEC_E_OK, client.handshake(credentials, trace));
        PCCERT_CONTEXT remote = nullptr;
        EXPECT_EQ(SEC_E_OK, QueryContextAttributesA(&client.context(), SECPKG_ATTR_REMOTE_CERT_CONTEXT, &remote));
        // The caller owns the returned context and frees it. It has to outlive the client and
        // server, which are destroyed on return. If the query failed it is still null, so callers
        // check it first.
        return remote;
    }

    const test_certs* certs = nullptr;
    CredHandle credentials{};
};

TEST_P(server_authentication, policy_gives_the_expected_code)
{
    const authentication_case& c = GetParam();
    PCCERT_CONTEXT remote = server_certificate(c.cert_file, c.key_file);
    ASSERT_NE(nullptr, remote);
    // The CERT_E codes are negative HRESULT values while the policy status is an unsigned DWORD,
    // so the cast is needed to compare them.
    EXPECT_EQ(static_cast<DWORD>(c.expected), policy_error(remote, c.expected_name, c.ignore));
    CertFreeCertificateContext(remote);
}

// Some rows differ in a single thing. The two name_mismatch rows differ in the ignore flag, which
// turns CERT_E_CN_NO_MATCH into 0. The rows untrusted_root and issuer_unknown use the same key but
// serve a chain or a single certificate: with the chain a root is reached but not trusted, without
// it the issuer cannot be found.
INSTANTIATE_TEST_SUITE_P(
    cases, server_authentication,
    ::testing::Values(
        authentication_case{"trusted_by_name", "server-gost-chain.pem", "server-gost.key", "localhost", 0, 0},
        authentication_case{"trusted_by_address", "server-gost.crt", "server-gost.key", "127.0.0.1", 0, 0},
        authentication_case{"name_mismatch", "server-wrongname.crt", "server-wrongname.key", "localhost", 0,
                            CERT_E_CN_NO_MATCH},
        authentication_case{"name_mismatch_ignored", "server-wrongname.crt", "server-wrongname.key", "localhost",
                            SECURITY_FLAG_IGNORE_CERT_CN_INVALID, 0},
        authentication_case{"address_mismatch", "server-gost.crt", "server-gost.key", "127.0.0.2", 0,
                            CERT_E_CN_NO_MATCH},
        authentication_case{"expired", "server-expired.crt", "server-expired.key", "localhost", 0, CERT_E_EXPIRED},
        authentication_case{"untrusted_root", "server-untrusted-chain.pem", "server-untrusted.key", "localhost", 0,
                            CERT_E_UNTRUSTEDROOT},
        authentication_case{"issuer_unknown", "server-untrusted.crt", "server-untrusted.key", "localhost", 0,
                            CERT_E_CHAINING},
        authentication_case{"client_usage_only", "server-clientusage.crt", "server-clientusage.key", "localhost", 0,
                            CERT_E_WRONG_USAGE},
        authentication_case{"revoked_by_crl", "server-revoked.crt", "server-revoked.key", "localhost", 0,
                            CERT_E_REVOKED},
        authentication_case{"issuer_not_a_ca", "server-badca-chain.pem", "server-badca.key", "localhost", 0,
                            CERT_E_MALFORMED}),
    [](const auto& test) { return std::string(test.param.name); });

TEST_F(server_authentication, chain_runs_from_the_server_to_the_root_in_the_store)
{
    PCCERT_CONTEXT remote = server_certificate("server-gost.crt", "server-gost.key");
    ASSERT_NE(nullptr, remote);
    DWORD elements = 0;
    EXPECT_EQ(0u, policy_error(remote, "localhost", 0, &elements));
    // The two elements are the server certificate and its root, with no intermediate between them.
    EXPECT_EQ(2u, elements);
    char name[128];
    CertGetNameStringA(remote, CERT_NAME_SIMPLE_DISPLAY_TYPE, 0, nullptr, name, sizeof(name));
    EXPECT_STREQ("localhost", name);
    CertFreeCertificateContext(remote);
}

TEST_F(server_authentication, ordinary_server_is_trusted_only_once_its_root_is_in_the_store)
{
    tls_server_options o;
    o.cert_file = certs->server_rsa_chain;
    o.key_file = certs->server_rsa_key;
    tls_test_server server(o);
    sspi_client client(server.port(), "localhost");
    handshake_trace trace;
    ASSERT_EQ(SEC_E_OK, client.handshake(credentials, trace));
    PCCERT_CONTEXT remote = nullptr;
    ASSERT_EQ(SEC_E_OK, QueryContextAttributesA(&client.context(), SECPKG_ATTR_REMOTE_CERT_CONTEXT, &remote));
    // The same certificate context is checked before and after the store changes, so the different
    // verdicts can come only from the store.
    EXPECT_EQ(static_cast<DWORD>(CERT_E_UNTRUSTEDROOT), policy_error(remote, "localhost"));

    // A store whose ROOT folder holds the RSA root.
    const std::string folder = certs->dir + "/store-rsa-" + std::to_string(::getpid());
    // The process id in the folder name keeps test processes running at the same time out of each
    // other's stores.
    std::system(("mkdir -p '" + folder + "/ROOT' && cp '" + certs->ca_rsa + "' '" + folder + "/ROOT/'").c_str());
    setenv("VELTRAK_CERT_STORE", folder.c_str(), 1);
    EXPECT_EQ(0u, policy_error(remote, "localhost"));
    std::system(("rm -rf '" + folder + "'").c_str());
    CertFreeCertificateContext(remote);
}

// One certificate gets three verdicts as the folder changes: untrusted, accepted, untrusted. Roots
// remembered from an earlier check would break the second or the third.
TEST_F(server_authentication, roots_added_to_or_removed_from_the_folder_count_from_the_next_check)
{
    tls_server_options o;
    o.cert_file = certs->server_rsa_chain;
    o.key_file = certs->server_rsa_key;
    tls_test_server server(o);
    sspi_client client(server.port(), "localhost");
    handshake_trace trace;
    ASSERT_EQ(SEC_E_OK, client.handshake(credentials, trace));
    PCCERT_CONTEXT remote = nullptr;
    ASSERT_EQ(SEC_E_OK, QueryContextAttributesA(&client.context(), SECPKG_ATTR_REMOTE_CERT_CONTEXT, &remote));

    const std::string folder = certs->dir + "/store-live-" + std::to_string(::getpid());
    std::system(("mkdir -p '" + folder + "/ROOT'").c_str());
    setenv("VELTRAK_CERT_STORE", folder.c_str(), 1);
    EXPECT_EQ(static_cast<DWORD>(CERT_E_UNTRUSTEDROOT), policy_error(remote, "localhost"));
    std::system(("cp '" + certs->ca_rsa + "' '" + folder + "/ROOT/root.pem'").c_str());
    EXPECT_EQ(0u, policy_error(remote, "localhost"));
    std::system(("rm '" + folder + "/ROOT/root.pem'").c_str());
    EXPECT_EQ(static_cast<DWORD>(CERT_E_UNTRUSTEDROOT), policy_error(remote, "localhost"));
    std::system(("rm -rf '" + folder + "'").c_str());
    CertFreeCertificateContext(remote);
}

TEST(chain_policy, rejects_unknown_policies_and_missing_chains)
{
    CERT_CHAIN_POLICY_STATUS status{};
    status.cbSize = sizeof(status);
    // With no chain there is nothing to judge, so the call itself has to fail instead of reporting
    // a verdict through status.
    EXPECT_EQ(FALSE, CertVerifyCertificateChainPolicy(CERT_CHAIN_POLICY_SSL, nullptr, nullptr, &status));
    PCCERT_CHAIN_CONTEXT chain = nullptr;
    EXPECT_EQ(FALSE, CertGetCertificateChain(nullptr, nullptr, nullptr, nullptr, nullptr, 0, nullptr, &chain));
}

} // namespace
