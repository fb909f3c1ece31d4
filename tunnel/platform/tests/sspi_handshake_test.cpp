// Full client handshakes against OpenSSL servers on loopback, GOST and ordinary.

#include "client_credentials_fixture.h"
#include "sspi_test_client.h"

#include "test_certs.h"
#include "tls_test_server.h"

#include <gtest/gtest.h>
#include <openssl/err.h>

#include <cstdlib>
#include <cstring>
#include <ostream>
#include <string>

using namespace veltrak::test;

namespace {

// Gives an empty string when the query fails, so the caller's comparison with a suite name fails
// as well. Narrowing each character is enough because suite names are plain ASCII.
std::string suite_of(CtxtHandle& context)
{
    SecPkgContext_CipherInfo info{};
    if (QueryContextAttributesA(&context, SECPKG_ATTR_CIPHER_INFO, &info) != SEC_E_OK)
        return {};
    std::string name;
    for (const WCHAR* c = info.szCipherSuite; *c; ++c)
        name.push_back(static_cast<char>(*c));
    return name;
}

DWORD protocol_of(CtxtHandle& context)
{
    // Zeroed first and the status is not looked at: a failed query that writes nothing leaves
    // protocol 0, which matches none of the expected values.
    SecPkgContext_ConnectionInfo info{};
    QueryContextAttributesA(&context, SECPKG_ATTR_CONNECTION_INFO, &info);
    return info.dwProtocol;
}

class handshake : public client_credentials_fixture
{
protected:
    // Options for a GOST server that insists on a client certificate from the test CA. Tests
    // change single fields of the result before starting the server.
    tls_server_options gost_server(const std::string& suite)
    {
        tls_server_options o;
        o.cert_file = certs->server_gost_chain;
        o.key_file = certs->server_gost_key;
        // The server also names this CA in its certificate request, which is what the foreign
        // issuer test reads back.
        o.ca_file = certs->ca_gost;
        o.cipher_list = suite;
        o.max_version = TLS1_2_VERSION;
        o.require_client_cert = true;
        return o;
    }
};

// The configured and the negotiated name are separate because OpenSSL can report a suite under
// another name than the one it was selected by, as in the first row below.
struct suite_case
{
    const char* suite;                  // as the server is configured
    const char* negotiated;             // as OpenSSL names it after the handshake
    const char* server = "server-gost"; // certificate and key files, without extension
};

// The fixture already derives from ::testing::Test, so only the parameter interface is added.
// TestWithParam would bring in Test a second time.
class gost_handshake : public handshake, public ::testing::WithParamInterface<suite_case>
{
};

TEST_P(gost_handshake, completes_with_client_certificate_and_echoes)
{
    tls_server_options o = gost_server(GetParam().suite);
    // Replaces the chain set by gost_server with the files of this case: the default gives
    // server-gost.crt, while the GOST2001 suite needs server-gost2001.crt.
    o.cert_file = certs->file(std::string(GetParam().server) + ".crt");
    o.key_file = certs->file(std::string(GetParam().server) + ".key");
    tls_test_server server(o);
    sspi_client client(server.port(), "localhost");
    handshake_trace trace;
    ASSERT_EQ(SEC_E_OK, client.handshake(credentials, trace));
    EXPECT_EQ(GetParam().negotiated, suite_of(client.context()));
    EXPECT_EQ(static_cast<DWORD>(SP_PROT_TLS1_2_CLIENT), protocol_of(client.context()));
    // The client can finish before the server's thread has noted the handshake, so the server's
    // counters are read only after this wait.
    ASSERT_TRUE(server.wait_for_handshakes(1));
    EXPECT_EQ(1, server.handshakes());
    EXPECT_TRUE(server.last_client_cert_present());

    std::vector<unsigned char> record;
    ASSERT_EQ(SEC_E_OK, client.seal("GOST hello", record));
    ASSERT_TRUE(client.send(record));
    std::string echoed;
    // 10 is the length of "GOST hello"; getting it back shows that sealing and opening both work
    // with the negotiated suite.
    EXPECT_EQ(SEC_E_OK, client.receive(10, echoed));
    EXPECT_EQ("GOST hello", echoed);
}

INSTANTIATE_TEST_SUITE_P(
    suites, gost_handshake,
    ::testing::Values(suite_case{"GOST2012-GOST8912-GOST8912", "LEGACY-GOST2012-GOST8912-GOST8912"},
                      suite_case{"IANA-GOST2012-GOST8912-GOST8912", "IANA-GOST2012-GOST8912-GOST8912"},
                      suite_case{"GOST2012-KUZNYECHIK-KUZNYECHIKOMAC", "GOST2012-KUZNYECHIK-KUZNYECHIKOMAC"},
                      suite_case{"GOST2012-MAGMA-MAGMAOMAC", "GOST2012-MAGMA-MAGMAOMAC"},
                      suite_case{"GOST2001-GOST89-GOST89", "GOST2001-GOST89-GOST89", "server-gost2001"}),
    [](const auto& test) {
        // Test names may not contain a dash, so GOST2012-MAGMA-MAGMAOMAC becomes
        // GOST2012_MAGMA_MAGMAOMAC.
        std::string name = test.param.suite;
        for (char& c : name)
            if (c == '-')
                c = '_';
        return name;
    });

void PrintTo(const suite_case& c, std::ostream* os)
{
    *os << c.suite;
}

// One protocol version with one suite. Suite names are the same before and after negotiation here,
// so a single field serves both for the server's setup and for the check.
struct ordinary_case
{
    const char* name;
    int version;
    const char* suite; // TLS 1.2 cipher list or TLS 1.3 ciphersuite
    DWORD protocol;
};

void PrintTo(const ordinary_case& c, std::ostream* os)
{
    *os << c.name;
}

class ordinary_handshake : public handshake, public ::testing::WithParamInterface<ordinary_case>
{
};

TEST_P(ordinary_handshake, completes_and_echoes)
{
    tls_server_options o;
    o.cert_file = certs->server_rsa_chain;
    o.key_file = certs->server_rsa_key;
    // Equal limits leave the server a single version, so the handshake cannot quietly settle on
    // another one.
    o.min_version = o.max_version = GetParam().version;
    // OpenSSL keeps TLS 1.3 suites in a setting apart from the cipher list; a TLS 1.3 name put in
    // the cipher list would not select the suite.
    if (GetParam().version == TLS1_3_VERSION)
        o.ciphersuites = GetParam().suite;
    else
        o.cipher_list = GetParam().suite;
    tls_test_server server(o);
    sspi_client client(server.port(), "localhost");
    handshake_trace trace;
    ASSERT_EQ(SEC_E_OK, client.handshake(credentials, trace));
    EXPECT_EQ(GetParam().suite, suite_of(client.context()));
    EXPECT_EQ(GetParam().protocol, protocol_of(client.context()));

    std::vector<unsigned char> record;
    ASSERT_EQ(SEC_E_OK, client.seal("ordinary hello", record));
    ASSERT_TRUE(client.send(record));
    std::string echoed;
    // 14 is the length of "ordinary hello".
    EXPECT_EQ(SEC_E_OK, client.receive(14, echoed));
    EXPECT_EQ("ordinary hello", echoed);
}

INSTANTIATE_TEST_SUITE_P(
    suites, ordinary_handshake,
    ::testing::Values(
        ordinary_case{"tls12_rsa_aes_gcm", TLS1_2_VERSION, "ECDHE-RSA-AES128-GCM-SHA256", SP_PROT_TLS1_2_CLIENT},
        ordinary_case{"tls12_rsa_aes_cbc", TLS1_2_VERSION, "ECDHE-RSA-AES256-SHA384", SP_PROT_TLS1_2_CLIENT},
        ordinary_case{"tls12_rsa_chacha", TLS1_2_VERSION, "ECDHE-RSA-CHACHA20-POLY1305", SP_PROT_TLS1_2_CLIENT},
        ordinary_case{"tls13_aes_gcm", TLS1_3_VERSION, "TLS_AES_256_GCM_SHA384", SP_PROT_TLS1_3_CLIENT},
        ordinary_case{"tls13_chacha", TLS1_3_VERSION, "TLS_CHACHA20_POLY1305_SHA256", SP_PROT_TLS1_3_CLIENT}),
    [](const auto& test) { return std::string(test.param.name); });

TEST_F(handshake, server_flight_split_into_small_pieces_is_reassembled)
{
    tls_test_server server(gost_server("GOST2012-GOST8912-GOST8912"));
    sspi_client client(server.port(), "localhost");
    handshake_trace trace;
    // Pieces of 7 bytes hardly hold more than the 5-byte header of a TLS record, so a record needs
    // many passes before the layer can use it.
    ASSERT_EQ(SEC_E_OK, client.handshake(credentials, trace, 7));
    int incomplete = 0;
    // Each comparison adds 1 or 0, which counts the passes that asked for more data. The check
    // below is a lower bound because the exact number depends on the size of the server's flight.
    for (SECURITY_STATUS s : trace.statuses)
        incomplete += s == SEC_E_INCOMPLETE_MESSAGE;
    EXPECT_GT(incomplete, 10);
}

TEST_F(handshake, records_behind_a_consumed_one_come_back_as_extra)
{
    // The server's flight arrives as several records in one read; the layer consumes them one
    // pass at a time or all at once, and whatever it leaves is reported as SECBUFFER_EXTRA.
    tls_test_server server(gost_server("GOST2012-GOST8912-GOST8912"));
    sspi_client client(server.port(), "localhost");
    handshake_trace trace;
    // The larger limit of 600 bytes lets one read hold the end of one record and the start of
    // another, the case in which something is left over.
    ASSERT_EQ(SEC_E_OK, client.handshake(credentials, trace, 600));
    // How much is left depends on how many records the layer takes in one pass, so just the
    // presence of extra data is checked.
    EXPECT_GT(trace.extra_buffers, 0);
}

TEST_F(handshake, application_data_with_the_last_flight_is_extra_and_opens)
{
    tls_server_options o = gost_server("GOST2012-GOST8912-GOST8912");
    // Takes the place of the echo: the server speaks first, without waiting for a request. The
    // SSL_read then keeps the connection open until the client sends something or goes away.
    o.behaviour = [](SSL* ssl) {
        SSL_write(ssl, "early words", 11);
        char b[16];
        SSL_read(ssl, b, sizeof(b));
    };
    // The server writes right after its Finished; give it time to land in the same read.
    o.configure = [](SSL_CTX* ctx) { SSL_CTX_set_mode(ctx, SSL_MODE_ENABLE_PARTIAL_WRITE); };
    tls_test_server server(o);
    sspi_client client(server.port(), "localhost");
    handshake_trace trace;
    ASSERT_EQ(SEC_E_OK, client.handshake(credentials, trace));
    std::string words;
    // The client has sent no data of its own, so these 11 bytes are the server's early ones. If
    // the handshake lost bytes that arrived behind the last flight, this would fail.
    EXPECT_EQ(SEC_E_OK, client.receive(11, words));
    EXPECT_EQ("early words", words);
}

TEST_F(handshake, second_handshake_to_the_same_name_resumes)
{
    // One server lives through both rounds because it has to recognise the session it gave out in
    // the first. Each round uses a new client and connection with the same credentials and name.
    tls_test_server server(gost_server("GOST2012-GOST8912-GOST8912"));
    for (int round = 0; round < 2; ++round) {
        sspi_client client(server.port(), "localhost");
        handshake_trace trace;
        ASSERT_EQ(SEC_E_OK, client.handshake(credentials, trace));
        SecPkgContext_SessionInfo info{};
        ASSERT_EQ(SEC_E_OK, QueryContextAttributesA(&client.context(), SECPKG_ATTR_SESSION_INFO, &info));
        // Round 0 has nothing to resume and expects 0; round 1 expects the reconnect flag. The
        // server's own view is compared below, so both ends have to agree.
        EXPECT_EQ(round == 1 ? static_cast<DWORD>(SSL_SESSION_RECONNECT) : 0u, info.dwFlags) << "round " << round;
        ASSERT_TRUE(server.wait_for_handshakes(round + 1));
        EXPECT_EQ(round == 1, server.last_session_reused());
        std::vector<unsigned char> token;
        // Ends the round with a proper TLS close. OpenSSL can treat a session as not resumable
        // when its connection ends without one.
        client.close_notify(&token);
    }
}

TEST_F(handshake, tls13_session_resumes_with_the_ticket_opened_from_records)
{
    tls_server_options o;
    o.cert_file = certs->server_rsa_chain;
    o.key_file = certs->server_rsa_key;
    o.min_version = TLS1_3_VERSION;
    tls_test_server server(o);
    for (int round = 0; round < 2; ++round) {
        sspi_client client(server.port(), "localhost");
        handshake_trace trace;
        ASSERT_EQ(SEC_E_OK, client.handshake(credentials, trace));
        std::vector<unsigned char> record;
        // In TLS 1.3 the tickets arrive after the handshake, among the data records. Without this
        // exchange the client would not have read one, and round 1 would have nothing to resume
        // with.
        ASSERT_EQ(SEC_E_OK, client.seal("ticket", record));
        ASSERT_TRUE(client.send(record));
        std::string echoed;
        ASSERT_EQ(SEC_E_OK, client.receive(6, echoed)); // the tickets come first and are taken in
        SecPkgContext_SessionInfo info{};
        ASSERT_EQ(SEC_E_OK, QueryContextAttributesA(&client.context(), SECPKG_ATTR_SESSION_INFO, &info));
        EXPECT_EQ(round == 1 ? static_cast<DWORD>(SSL_SESSION_RECONNECT) : 0u, info.dwFlags) << "round " << round;
    }
}

TEST_F(handshake, different_target_name_does_not_resume)
{
    tls_test_server server(gost_server("GOST2012-GOST8912-GOST8912"));
    for (const char* name : {"localhost", "127.0.0.1"}) {
        sspi_client client(server.port(), name);
        handshake_trace trace;
        ASSERT_EQ(SEC_E_OK, client.handshake(credentials, trace));
        SecPkgContext_SessionInfo info{};
        ASSERT_EQ(SEC_E_OK, QueryContextAttributesA(&client.context(), SECPKG_ATTR_SESSION_INFO, &info));
        EXPECT_EQ(0u, info.dwFlags) << name;
    }
}

TEST_F(handshake, foreign_issuer_request_gives_incomplete_credentials_then_new_ones_succeed)
{
    PCCERT_CONTEXT foreign = load_client_certificate(certs->client_foreign_pem);
    ASSERT_NE(nullptr, foreign);
    CredHandle foreign_credentials{};
    ASSERT_EQ(SEC_E_OK, acquire_client_credentials(foreign, foreign_credentials));
    // Freed at once although the handshake is still to come: the credentials have to keep what
    // they need of the certificate themselves.
    CertFreeCertificateContext(foreign);

    tls_test_server server(gost_server("GOST2012-KUZNYECHIK-KUZNYECHIKOMAC"));
    sspi_client client(server.port(), "localhost");
    handshake_trace trace;
    std::vector<std::string> listed;
    bool replaced = false;
    // The callback runs when the layer reports incomplete credentials. It reads the issuers the
    // server accepts, finds a matching certificate and swaps the credentials, after which the same
    // handshake goes on.
    const SECURITY_STATUS status =
        client.handshake(foreign_credentials, trace, 0, [&](CredHandle& creds, CtxtHandle& context) {
            SecPkgContext_IssuerListInfoEx issuers{};
            ASSERT_EQ(SEC_E_OK, QueryContextAttributesA(&context, SECPKG_ATTR_ISSUER_LIST_EX, &issuers));
            for (DWORD i = 0; i < issuers.cIssuers; ++i) {
                // d2i_X509_NAME moves the pointer it is given past the parsed name. Working on a
                // copy leaves pbData at its start, as the search in the store below needs it
                // again.
                const unsigned char* der = issuers.aIssuers[i].pbData;
                X509_NAME* name = d2i_X509_NAME(nullptr, &der, issuers.aIssuers[i].cbData);
                char text[256];
                X509_NAME_oneline(name, text, sizeof(text));
                listed.emplace_back(text);
                X509_NAME_free(name);
            }
            // As the tunnel does: a chain in the store "MY" that leads to a listed issuer.
            setenv("VELTRAK_CERT_STORE", certs->store_two.c_str(), 1);
            HCERTSTORE my = CertOpenSystemStoreA(0, "MY");
            CERT_CHAIN_FIND_BY_ISSUER_PARA para{};
            para.cbSize = sizeof(para);
            para.pszUsageIdentifier = szOID_PKIX_KP_CLIENT_AUTH;
            // The list from the context is used directly, without copying, so it can be released
            // only after the search.
            para.cIssuer = issuers.cIssuers;
            para.rgIssuer = issuers.aIssuers;
            PCCERT_CHAIN_CONTEXT chain =
                CertFindChainInStore(my, X509_ASN_ENCODING, 0, CERT_CHAIN_FIND_BY_ISSUER, &para, nullptr);
            // An ASSERT in the lambda leaves just the lambda, not the test. That is why replaced
            // is set as its last step and checked outside.
            ASSERT_NE(nullptr, chain);
            CredHandle fresh{};
            // Element 0 is the client's own certificate, the end of the chain opposite the root.
            // It belongs to the chain, so the credentials are made before the chain is freed.
            ASSERT_EQ(SEC_E_OK, acquire_client_credentials(chain->rgpChain[0]->rgpElement[0]->pCertContext, fresh));
            CertFreeCertificateChain(chain);
            CertCloseStore(my, 0);
            FreeContextBuffer(issuers.aIssuers);
            // The old credentials are released before the handle is overwritten, as afterwards
            // nothing here would refer to them.
            FreeCredentialsHandle(&creds);
            creds = fresh;
            replaced = true;
        });
    EXPECT_EQ(SEC_E_OK, status);
    // Exactly one report: the replacement fits the listed issuer, so the layer does not ask again.
    EXPECT_EQ(1, trace.incomplete_credentials);
    EXPECT_TRUE(replaced);
    ASSERT_TRUE(server.wait_for_handshakes(1));
    // The server was given one CA file, so one name is expected in its request.
    ASSERT_EQ(1u, listed.size());
    EXPECT_EQ("/CN=Veltrak Test GOST CA", listed[0]);
    EXPECT_TRUE(server.last_client_cert_present());
    FreeCredentialsHandle(&foreign_credentials);
}

TEST_F(handshake, without_better_credentials_the_handshake_goes_on_without_a_certificate)
{
    PCCERT_CONTEXT foreign = load_client_certificate(certs->client_foreign_pem);
    CredHandle foreign_credentials{};
    ASSERT_EQ(SEC_E_OK, acquire_client_credentials(foreign, foreign_credentials));
    CertFreeCertificateContext(foreign);

    tls_server_options o = gost_server("GOST2012-GOST8912-GOST8912");
    // The server still asks for a certificate but accepts having none. With the requirement left
    // on it would refuse this client.
    o.require_client_cert = false;
    o.request_client_cert = true;
    tls_test_server server(o);
    sspi_client client(server.port(), "localhost");
    handshake_trace trace;
    // No callback is passed, so the same credentials are used again after the report. The
    // handshake then has to finish without sending the foreign certificate.
    EXPECT_EQ(SEC_E_OK, client.handshake(foreign_credentials, trace));
    EXPECT_EQ(1, trace.incomplete_credentials);
    ASSERT_TRUE(server.wait_for_handshakes(1));
    EXPECT_EQ(1, server.handshakes());
    EXPECT_FALSE(server.last_client_cert_present());
    FreeCredentialsHandle(&foreign_credentials);
}

TEST_F(handshake, refused_protocol_version_is_a_failure)
{
    CredHandle tls13_only{};
    // The client allows TLS 1.3 alone while gost_server stops at TLS 1.2, so the two have no
    // version in common.
    ASSERT_EQ(SEC_E_OK, acquire_client_credentials(client_cert, tls13_only, SP_PROT_TLS1_3_CLIENT));
    tls_test_server server(gost_server("GOST2012-GOST8912-GOST8912"));
    sspi_client client(server.port(), "localhost");
    handshake_trace trace;
    const SECURITY_STATUS status = client.handshake(tls13_only, trace);
    // Errors are negative and progress codes such as SEC_I_CONTINUE_NEEDED are positive, so the
    // sign is checked rather than one particular code.
    EXPECT_LT(status, 0);
    EXPECT_FALSE(client.has_context());
    FreeCredentialsHandle(&tls13_only);
}

TEST_F(handshake, credentials_are_shared_by_concurrent_contexts_and_outlive_their_handle)
{
    tls_test_server server(gost_server("GOST2012-GOST8912-GOST8912"));
    sspi_client first(server.port(), "localhost");
    sspi_client second(server.port(), "localhost");
    handshake_trace t1, t2;
    ASSERT_EQ(SEC_E_OK, first.handshake(credentials, t1));
    ASSERT_EQ(SEC_E_OK, second.handshake(credentials, t2));
    // A handle is a plain value, so the copy names the same credentials and freeing it ends them
    // for both. The member is then zeroed so that TearDown does not release them a second time.
    CredHandle copy = credentials;
    FreeCredentialsHandle(&copy);
    credentials = CredHandle{};
    std::vector<unsigned char> record;
    // Both contexts were made from the freed credentials, so sealing here works only if a context
    // keeps its own hold on what it needs.
    ASSERT_EQ(SEC_E_OK, first.seal("still here", record));
    ASSERT_TRUE(first.send(record));
    std::string echoed;
    EXPECT_EQ(SEC_E_OK, first.receive(10, echoed));
    EXPECT_EQ("still here", echoed);
}

TEST(credentials, refuse_a_package_other_than_schannel_and_inbound_use)
{
    // The version is filled in so that the refusals come from the package name and the direction,
    // not from a malformed structure.
    SCHANNEL_CRED cred{};
    cred.dwVersion = SCHANNEL_CRED_VERSION;
    CredHandle handle{};
    // Arrays rather than literals, because the API takes the package name as a non-const string.
    char wrong[] = "Kerberos";
    char right[] = UNISP_NAME_A;
    EXPECT_EQ(SEC_E_SECPKG_NOT_FOUND, AcquireCredentialsHandleA(nullptr, wrong, SECPKG_CRED_OUTBOUND, nullptr, &cred,
                                                                nullptr, nullptr, &handle, nullptr));
    // The package is the right one this time, so the inbound direction is the reason for the
    // different error code.
    EXPECT_EQ(SEC_E_UNSUPPORTED_FUNCTION, AcquireCredentialsHandleA(nullptr, right, SECPKG_CRED_INBOUND, nullptr, &cred,
                                                                    nullptr, nullptr, &handle, nullptr));
}

} // namespace
