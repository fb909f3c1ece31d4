// Server authentication after a successful handshake: the chain and the expected name.
#include "upstream_fixture.h"

using boost::log::trivial::error;

// One row of the failure table: a server certificate with its key, the status its check must
// return and the first of the two error lines it must log. The second line is derived from the
// first by the test.
struct authentication_case
{
    const char* name;
    const char* server_cert;
    const char* server_key;
    SECURITY_STATUS status;
    // Has to start with "Error 0x" and eight hexadecimal digits, because the test cuts the code
    // out by position.
    const char* policy_line;
};

// GoogleTest finds this overload by argument-dependent lookup and prints the case name instead of
// the raw bytes of the struct.
void PrintTo(const authentication_case& c, std::ostream* os)
{
    *os << c.name;
}

class upstream_authentication_test : public upstream_test, public ::testing::WithParamInterface<authentication_case>
{
};

TEST_P(upstream_authentication_test, failure_is_logged_with_its_name_then_as_authentication_failure)
{
    const auto& c = GetParam();
    veltrak::test::tls_test_server server(gost_server(certs().file(c.server_cert), certs().file(c.server_key)));
    acquire_credentials();
    // The handshake succeeds even with a bad certificate: chain and name are judged only by the
    // separate AuthenticateServerCertificate call, so a caller that skips it would accept these
    // servers.
    ASSERT_EQ(handshake(server.port()).status, SEC_E_OK) << log.dump();
    // Whatever setup and handshake logged is counted here and cut off below, so that only the
    // lines of the authentication are compared.
    auto before = log.lines().size();

    EXPECT_EQ(AuthenticateServerCertificate(&context, "localhost"), c.status);

    auto lines = log.lines();
    lines.erase(lines.begin(), lines.begin() + before);
    ASSERT_EQ(lines.size(), 2u) << log.dump();
    EXPECT_EQ(lines[0].severity, error);
    EXPECT_EQ(lines[0].text, c.policy_line);
    EXPECT_EQ(lines[1].severity, error);
    // Skips the eight characters of "Error 0x" and takes the next eight: "Error 0x800b010f
    // (CERT_E_CN_NO_MATCH)..." gives "800b010f". Both lines must therefore carry the same code.
    EXPECT_EQ(lines[1].text,
              "Error 0x" + std::string(c.policy_line).substr(8, 8) + " authenticating server credentials!");
    DeleteSecurityContext(&context);
}

INSTANTIATE_TEST_SUITE_P(
    server_certificates, upstream_authentication_test,
    ::testing::Values(
        authentication_case{"name_mismatch", "server-wrongname.crt", "server-wrongname.key", CERT_E_CN_NO_MATCH,
                            "Error 0x800b010f (CERT_E_CN_NO_MATCH) returned by CertVerifyCertificateChainPolicy!"},
        authentication_case{"untrusted_root", "server-untrusted-chain.pem", "server-untrusted.key",
                            CERT_E_UNTRUSTEDROOT,
                            "Error 0x800b0109 (CERT_E_UNTRUSTEDROOT) returned by CertVerifyCertificateChainPolicy!"},
        authentication_case{"expired", "server-expired.crt", "server-expired.key", CERT_E_EXPIRED,
                            "Error 0x800b0101 (CERT_E_EXPIRED) returned by CertVerifyCertificateChainPolicy!"}),
    [](const ::testing::TestParamInfo<authentication_case>& test) { return std::string(test.param.name); });

// The server is one whose root is not trusted, so the order of the checks shows in the result:
// SEC_E_WRONG_PRINCIPAL means the name was refused first, CERT_E_UNTRUSTEDROOT would mean the
// chain was judged first.
TEST_F(upstream_test, empty_expected_name_is_refused_before_any_chain_is_built)
{
    // A chain of this server would fail on its root; an empty name must fail before that question arises.
    veltrak::test::tls_test_server server(
        gost_server(certs().file("server-untrusted-chain.pem"), certs().file("server-untrusted.key")));
    acquire_credentials();
    ASSERT_EQ(handshake(server.port()).status, SEC_E_OK) << log.dump();
    auto before = log.lines().size();

    EXPECT_EQ(AuthenticateServerCertificate(&context, ""), SEC_E_WRONG_PRINCIPAL);

    auto lines = log.lines();
    // Exactly one new line: the CertVerifyCertificateChainPolicy line that comes first in the
    // other failures must be absent here.
    ASSERT_EQ(lines.size(), before + 1) << log.dump();
    EXPECT_EQ(lines.back().severity, error);
    EXPECT_EQ(lines.back().text, "Error 0x80090322 authenticating server credentials!");
    DeleteSecurityContext(&context);
}

struct name_case
{
    const char* label;
    const char* server;   // name-<server>.crt/.key
    const char* expected; // the profile's cn
    // False expects CERT_E_CN_NO_MATCH in particular, not just some failure.
    bool matches;
};

void PrintTo(const name_case& c, std::ostream* os)
{
    *os << c.label;
}

class upstream_name_test : public upstream_test, public ::testing::WithParamInterface<name_case>
{
};

TEST_P(upstream_name_test, expected_name_is_matched_only_by_the_right_kind_of_entry)
{
    const auto& c = GetParam();
    // A server value of "dns-ip" selects name-dns-ip.crt and name-dns-ip.key.
    const std::string base = std::string("name-") + c.server;
    veltrak::test::tls_test_server server(gost_server(certs().file(base + ".crt"), certs().file(base + ".key")));
    acquire_credentials();
    ASSERT_EQ(handshake(server.port()).status, SEC_E_OK) << log.dump();

    // Comparing with the exact mismatch status keeps the negative rows honest: a certificate that
    // failed for its root or its dates would not pass as a name mismatch.
    EXPECT_EQ(AuthenticateServerCertificate(&context, c.expected), c.matches ? SEC_E_OK : CERT_E_CN_NO_MATCH)
        << log.dump();
    DeleteSecurityContext(&context);
}

// The rows fix these rules: an IP address matches only an IP entry, not a DNS entry, a wildcard or
// a common name. A wildcard stands for one whole label, so foo.example.test passes while
// a.foo.example.test does not, and letter case is ignored. The common name of a host counts only
// when the certificate has no DNS entries: cn.example.test is refused once dns.example.test is
// listed beside it.
INSTANTIATE_TEST_SUITE_P(
    names, upstream_name_test,
    ::testing::Values(name_case{"ipv4_in_ip_entry", "ip", "127.0.0.1", true},
                      name_case{"ipv6_in_ip_entry", "ip", "::1", true},
                      name_case{"ipv4_in_dns_entry", "dns-ip", "127.0.0.1", false},
                      name_case{"ipv4_under_dns_wildcard", "wild-ip", "127.0.0.1", false},
                      name_case{"ipv4_as_common_name", "cn-ip", "127.0.0.1", false},
                      name_case{"host_under_whole_label_wildcard", "wild", "foo.example.test", true},
                      name_case{"host_in_other_case", "wild", "FOO.Example.TEST", true},
                      name_case{"wildcard_covers_one_label_only", "wild", "a.foo.example.test", false},
                      name_case{"partial_wildcard", "partial", "foo.example.test", false},
                      name_case{"common_name_without_dns_entries", "cn-only", "cn-only.example.test", true},
                      name_case{"common_name_beside_dns_entry", "cn-and-dns", "cn.example.test", false},
                      name_case{"dns_entry_beside_common_name", "cn-and-dns", "dns.example.test", true}),
    [](const ::testing::TestParamInfo<name_case>& test) { return std::string(test.param.label); });
