// Server authentication of resumed sessions: the chain verified with its signatures once per session
// and trust anchors, a change of ROOT seen by the next connection, a session whose server failed the
// check never offered again.
#include "per_test_folder.h"
#include "upstream_fixture.h"

#include "platform/chain_builder.h"

#include <filesystem>

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

struct connection_outcome
{
    SECURITY_STATUS handshake = SEC_E_INTERNAL_ERROR;
    SECURITY_STATUS authentication = SEC_E_INTERNAL_ERROR;
    bool resumed = false;
    std::uint64_t signature_checks = 0; // chains verified with their signatures by the authentication
};

} // namespace

class resumed_authentication_test : public upstream_test
{
protected:
    resumed_authentication_test() : store(veltrak::test::per_test_folder("veltrak-resumed"))
    {
        fs::copy(certs().store, store, fs::copy_options::recursive);
        fs::permissions(store, fs::perms::owner_all);
        use_store(store.string(), "");
        // Every test starts without chains verified by the tests before it.
        veltrak::platform::forget_verified_chains();
    }
    ~resumed_authentication_test() override
    {
        std::error_code ignored;
        fs::remove_all(store, ignored);
    }

    // One connection to the server: handshake towards `target`, then the server checked for `expected`.
    connection_outcome connect(unsigned short port, const std::string& target, const std::string& expected)
    {
        connection_outcome outcome;
        asio::ip::tcp::socket s(io);
        s.connect({asio::ip::address_v4::loopback(), port});
        CtxtHandle ctx{};
        bool done = false;
        PerformClientHandshake(s, &creds, target, &ctx, [&](SECURITY_STATUS status, std::vector<char>, std::string) {
            done = true;
            outcome.handshake = status;
        });
        io.restart();
        io.run_for(std::chrono::seconds(30));
        EXPECT_TRUE(done);
        if (outcome.handshake != SEC_E_OK)
            return outcome;
        SecPkgContext_SessionInfo info{};
        EXPECT_EQ(QueryContextAttributesA(&ctx, SECPKG_ATTR_SESSION_INFO, &info), SEC_E_OK);
        outcome.resumed = (info.dwFlags & SSL_SESSION_RECONNECT) != 0;
        const std::uint64_t before = veltrak::platform::chain_signature_checks();
        outcome.authentication = AuthenticateServerCertificate(&ctx, expected);
        outcome.signature_checks = veltrak::platform::chain_signature_checks() - before;
        DeleteSecurityContext(&ctx);
        return outcome;
    }
    connection_outcome connect(unsigned short port) { return connect(port, "localhost", "localhost"); }

    fs::path root() const { return store / "ROOT"; }
    // The GOST root out of ROOT, with a new name each time (its CRL stays).
    void remove_root()
    {
        for (const auto& entry : fs::directory_iterator(root()))
            if (entry.path().filename().string().find("crl") == std::string::npos)
                fs::remove(entry.path());
    }
    void add_root(const std::string& name) { fs::copy_file(certs().ca_gost, root() / name); }

    fs::path store;
};

TEST_F(resumed_authentication_test, resumed_session_is_authenticated_without_a_second_signature_check)
{
    veltrak::test::tls_test_server server(gost_server());
    acquire_credentials();

    const connection_outcome full = connect(server.port());
    ASSERT_EQ(full.handshake, SEC_E_OK) << log.dump() << server.last_error();
    EXPECT_FALSE(full.resumed);
    EXPECT_EQ(full.authentication, SEC_E_OK) << log.dump();
    EXPECT_EQ(full.signature_checks, 1u);

    for (int round = 0; round < 2; ++round) {
        const connection_outcome resumed = connect(server.port());
        ASSERT_EQ(resumed.handshake, SEC_E_OK) << log.dump();
        EXPECT_TRUE(resumed.resumed) << "round " << round;
        EXPECT_EQ(resumed.authentication, SEC_E_OK) << log.dump();
        EXPECT_EQ(resumed.signature_checks, 0u) << "round " << round;
    }
    ASSERT_TRUE(server.wait_for_handshakes(3));
    EXPECT_TRUE(server.last_session_reused());
}

TEST_F(resumed_authentication_test, full_handshake_with_a_chain_verified_before_spares_its_signatures)
{
    veltrak::test::tls_test_server server(gost_server());
    acquire_credentials();
    ASSERT_EQ(connect(server.port()).signature_checks, 1u) << log.dump();

    // Another target: no session to resume, the same server certificate.
    const connection_outcome full = connect(server.port(), "127.0.0.1", "127.0.0.1");
    ASSERT_EQ(full.handshake, SEC_E_OK) << log.dump();
    EXPECT_FALSE(full.resumed);
    EXPECT_EQ(full.authentication, SEC_E_OK) << log.dump();
    EXPECT_EQ(full.signature_checks, 0u);

    // Another root joins the anchors: the chain is verified in full again.
    fs::copy_file(certs().ca_rsa, root() / "rsa.crt");
    const connection_outcome after = connect(server.port(), "127.0.0.1", "127.0.0.1");
    EXPECT_EQ(after.authentication, SEC_E_OK) << log.dump();
    EXPECT_EQ(after.signature_checks, 1u);
}

TEST_F(resumed_authentication_test, root_removed_after_a_full_handshake_fails_the_next_connection)
{
    veltrak::test::tls_test_server server(gost_server());
    acquire_credentials();
    ASSERT_EQ(connect(server.port()).authentication, SEC_E_OK) << log.dump();

    remove_root();

    const connection_outcome after = connect(server.port());
    ASSERT_EQ(after.handshake, SEC_E_OK) << log.dump();
    EXPECT_TRUE(after.resumed); // the session is offered, but not taken as authenticated
    EXPECT_NE(after.authentication, SEC_E_OK);
    EXPECT_EQ(after.signature_checks, 1u);

    // The session whose server failed the check is not offered again.
    const connection_outcome again = connect(server.port());
    ASSERT_EQ(again.handshake, SEC_E_OK) << log.dump();
    EXPECT_FALSE(again.resumed);
    EXPECT_NE(again.authentication, SEC_E_OK);
}

TEST_F(resumed_authentication_test, root_added_lets_the_next_connection_pass_without_restart)
{
    remove_root();
    veltrak::test::tls_test_server server(gost_server());
    acquire_credentials();
    const connection_outcome untrusted = connect(server.port());
    ASSERT_EQ(untrusted.handshake, SEC_E_OK) << log.dump();
    EXPECT_NE(untrusted.authentication, SEC_E_OK);

    add_root("added.crt");

    const connection_outcome trusted = connect(server.port());
    ASSERT_EQ(trusted.handshake, SEC_E_OK) << log.dump();
    EXPECT_FALSE(trusted.resumed); // nothing is kept of the session that failed
    EXPECT_EQ(trusted.authentication, SEC_E_OK) << log.dump();
    EXPECT_EQ(trusted.signature_checks, 1u);

    const connection_outcome resumed = connect(server.port());
    EXPECT_TRUE(resumed.resumed);
    EXPECT_EQ(resumed.authentication, SEC_E_OK) << log.dump();
    EXPECT_EQ(resumed.signature_checks, 0u);
}

TEST_F(resumed_authentication_test, root_replaced_by_the_same_root_keeps_sessions_authenticated)
{
    veltrak::test::tls_test_server server(gost_server());
    acquire_credentials();
    ASSERT_EQ(connect(server.port()).authentication, SEC_E_OK) << log.dump();

    // The files change, the anchors do not: nothing to check again.
    remove_root();
    add_root("renamed.crt");

    const connection_outcome resumed = connect(server.port());
    EXPECT_TRUE(resumed.resumed);
    EXPECT_EQ(resumed.authentication, SEC_E_OK) << log.dump();
    EXPECT_EQ(resumed.signature_checks, 0u);
}

struct resumed_name_case
{
    const char* name;
    const char* first_expected; // the name the first connection's server is checked for
    const char* second_target;  // the second connection's target and expected name
    bool resumed;
};

void PrintTo(const resumed_name_case& c, std::ostream* os)
{
    *os << c.name;
}

class resumed_name_test : public resumed_authentication_test, public ::testing::WithParamInterface<resumed_name_case>
{
};

// The server's certificate names both localhost and 127.0.0.1: every check passes, and the question
// is only whether the chain is verified again.
TEST_P(resumed_name_test, session_found_authentic_for_another_name_is_verified_again)
{
    const resumed_name_case& c = GetParam();
    veltrak::test::tls_test_server server(gost_server());
    acquire_credentials();
    ASSERT_EQ(connect(server.port(), "localhost", c.first_expected).authentication, SEC_E_OK) << log.dump();
    // Only the session's mark may spare the signatures here, not the chain verified a moment ago.
    veltrak::platform::forget_verified_chains();

    const connection_outcome second = connect(server.port(), c.second_target, c.second_target);
    ASSERT_EQ(second.handshake, SEC_E_OK) << log.dump();
    EXPECT_EQ(second.resumed, c.resumed);
    EXPECT_EQ(second.authentication, SEC_E_OK) << log.dump();
    EXPECT_EQ(second.signature_checks, 1u);
}

INSTANTIATE_TEST_SUITE_P(
    names, resumed_name_test,
    ::testing::Values(resumed_name_case{"other_target", "localhost", "127.0.0.1", false},
                      resumed_name_case{"checked_for_another_name", "127.0.0.1", "localhost", true}),
    [](const ::testing::TestParamInfo<resumed_name_case>& test) { return std::string(test.param.name); });

TEST_F(resumed_authentication_test, session_of_a_server_that_failed_the_check_is_never_offered)
{
    veltrak::test::tls_test_server server(
        gost_server(certs().file("server-wrongname.crt"), certs().file("server-wrongname.key")));
    acquire_credentials();
    for (int round = 0; round < 2; ++round) {
        const connection_outcome outcome = connect(server.port());
        ASSERT_EQ(outcome.handshake, SEC_E_OK) << log.dump();
        EXPECT_FALSE(outcome.resumed) << "round " << round;
        EXPECT_EQ(outcome.authentication, CERT_E_CN_NO_MATCH);
        // The chain itself is valid: verified once, and the name is refused every time.
        EXPECT_EQ(outcome.signature_checks, round == 0 ? 1u : 0u) << "round " << round;
    }
    ASSERT_TRUE(server.wait_for_handshakes(2));
    EXPECT_FALSE(server.last_session_reused());
}
