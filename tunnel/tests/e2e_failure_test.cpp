// Connection failures as the user sees them: the standard error stream (read by the control panel),
// the log, and the other clients that go on being served.
#include "e2e_fixture.h"

#include "eventually.h"

#include <gtest/gtest.h>

#include <signal.h>

using namespace e2e;

namespace {

// Runs one plain client into a tunnel whose upstream cannot be set up; the client's connection ends.
void expect_refused_client(profile_tunnel& tunnel)
{
    // As the first client of its tunnel it is connection 1, which is the "(1)" at the end of the
    // log lines the tests look for. What it receives is not checked, only that its connection ends
    // in time.
    local_client client(tunnel.port(), local_mode::plain);
    client.send_all("GET / HTTP/1.0\r\n\r\n");
    EXPECT_TRUE(client.ends_within(std::chrono::seconds(20)));
}

// The log is read after the process has exited, when nothing more can be added to it. Exit code 0
// on SIGTERM is part of the check, so a tunnel that died from the failure is noticed here.
std::string stop_and_read_log(profile_tunnel& tunnel)
{
    tunnel.signal(SIGTERM);
    EXPECT_EQ(tunnel.wait(), 0);
    return tunnel.log();
}

TEST(UpstreamFailure, UnresolvableHostIsReportedUnderItsName)
{
    gost_upstream upstream;
    tunnel_profile profile = upstream.profile();
    profile.remote_host = "no-such-host.invalid";
    profile_tunnel tunnel(profile);
    expect_refused_client(tunnel);
    const std::string log = stop_and_read_log(tunnel);

    // The resolver's wording belongs to the system, so the test takes it from standard error and
    // asks for the same text in the log.
    const std::string err = tunnel.standard_error();
    ASSERT_FALSE(err.empty());
    EXPECT_EQ(err.back() == '\n', false) << "no line end after the message";
    EXPECT_NE(log.find("error to resolve no-such-host.invalid: " + err + " (1)"), std::string::npos) << log;
    // Neither a finished nor a failed handshake: the server was never reached.
    EXPECT_EQ(upstream.server->handshakes() + upstream.server->failed_handshakes(), 0);
}

TEST(UpstreamFailure, RefusedPortIsReportedAfterEveryAddressWasTried)
{
    gost_upstream upstream;
    tunnel_profile profile = upstream.profile();
    // An address: what the system's resolver makes of a name is not this test's business.
    profile.remote_host = "127.0.0.1";
    profile.remote_port = 1; // nothing listens there
    profile_tunnel tunnel(profile);
    expect_refused_client(tunnel);
    const std::string log = stop_and_read_log(tunnel);

    EXPECT_EQ(tunnel.standard_error(), "Connection refused");
    EXPECT_NE(log.find("start connect to 127.0.0.1 (1)"), std::string::npos) << log;
    // The record opens with the same words as for an unresolvable name; the part after the
    // semicolon tells which address and port failed.
    EXPECT_NE(log.find("error to resolve 127.0.0.1: Connection refused; connect to 127.0.0.1:1 failed (1)"),
              std::string::npos)
        << log;
}

TEST(UpstreamFailure, WrongExpectedNameFailsAuthenticationAndSendsNoCloseNotify)
{
    gost_upstream upstream;
    tunnel_profile profile = upstream.profile();
    // The server's certificate is the usual one for localhost. The expectation is what differs, so
    // the handshake works and the name check after it fails.
    profile.cn = "other.example";
    profile_tunnel tunnel(profile);
    expect_refused_client(tunnel);
    const std::string log = stop_and_read_log(tunnel);

    EXPECT_EQ(tunnel.standard_error(), "Error authenticate other.example");
    EXPECT_NE(log.find("Error authenticate other.example (1)"), std::string::npos);
    // These two lines hold the state after the failure: the context does not count as set up, and
    // no close notify goes out for it.
    EXPECT_NE(log.find("isContextInit: 0 (1)"), std::string::npos);
    EXPECT_EQ(log.find("Sending Close Notify"), std::string::npos);
}

TEST(UpstreamFailure, RefusedHandshakeIsReportedWithTheRemoteHost)
{
    // The server accepts only client certificates of another authority.
    const auto& certs = veltrak::test::generated_test_certs();
    gost_upstream upstream("GOST2012-GOST8912-GOST8912", "", "", certs.ca_foreign);
    profile_tunnel tunnel(upstream.profile());
    expect_refused_client(tunnel);
    const std::string log = stop_and_read_log(tunnel);

    // A handshake error names the host connected to, while the authentication errors in the
    // neighbouring tests name the expected certificate name.
    EXPECT_EQ(tunnel.standard_error(), "Error handshake to 127.0.0.1");
    EXPECT_NE(log.find("Error handshake to 127.0.0.1 (1)"), std::string::npos);
    EXPECT_EQ(upstream.server->handshakes(), 0);
}

// The reverse of the wrong expected name: the profile is unchanged and the certificate is for
// another name. The message still gives the name expected, not the one found.
TEST(UpstreamFailure, ServerCertificateOfAnotherNameFailsAuthentication)
{
    const auto& certs = veltrak::test::generated_test_certs();
    gost_upstream upstream("GOST2012-GOST8912-GOST8912", certs.file("server-wrongname.crt"),
                           certs.file("server-wrongname.key"));
    profile_tunnel tunnel(upstream.profile());
    expect_refused_client(tunnel);
    stop_and_read_log(tunnel);
    EXPECT_EQ(tunnel.standard_error(), "Error authenticate localhost");
}

TEST(LocalContextFailure, MissingCertificateFileStillServesPlainClients)
{
    gost_upstream upstream;
    tunnel_profile profile = upstream.profile();
    // This certificate is for the tunnel's local side, so only clients that speak TLS to the
    // tunnel are affected.
    profile.cert = "missing/localhost.crt";
    profile_tunnel tunnel(profile);

    // The constructor carries out the TLS handshake, so the failure shows as an exception before
    // any data is sent.
    EXPECT_THROW(local_client(tunnel.port(), local_mode::tls12), std::runtime_error);
    exchange_result r = run_exchange(upstream, tunnel.port(), local_mode::plain, 11, 30000, 30000, 16384);
    EXPECT_EQ(r.upload_received, r.upload_sent);
    EXPECT_EQ(r.download_received, r.download_expected);
    const std::string log = stop_and_read_log(tunnel);

    const std::string err = tunnel.standard_error();
    EXPECT_EQ(err, "use_certificate_chain_file: No such file or directory (missing/localhost.crt)");
    EXPECT_NE(log.find("\t: " + err + "\n"), std::string::npos) << "the same text as one record of its own";
    EXPECT_NE(log.find("Error handshake downstream"), std::string::npos);
    // The failed TLS client was connection 1 and the plain one is connection 2, so a line with
    // "(1)" would mean an upstream connection opened for the failed one.
    EXPECT_EQ(log.find("start connect to 127.0.0.1 (1)"), std::string::npos)
        << "no upstream for a failed local handshake";
}

struct local_file_case
{
    const char* name;
    // Selects the path to break: "key" stands for the private key, anything else for the DH
    // parameters.
    const char* missing; // "key" or "dh"
    // Compared with the whole of standard error, so a second message would fail the test.
    const char* error;
};

// Lets GoogleTest print the row's name in place of the raw bytes.
void PrintTo(const local_file_case& c, std::ostream* out)
{
    *out << c.name;
}

class LocalContextFile : public ::testing::TestWithParam<local_file_case>
{
};

// No client connects here: the file is loaded, and its absence told, at startup.
TEST_P(LocalContextFile, MissingFileIsNamedWithTheSystemsReason)
{
    gost_upstream upstream;
    tunnel_profile profile = upstream.profile();
    (std::string(GetParam().missing) == "key" ? profile.key : profile.dh) = "missing/file.pem";
    profile_tunnel tunnel(profile);
    // Written once the stop signals are taken care of, and flushed within a second.
    EXPECT_TRUE(veltrak::test::eventually(
        [&] { return tunnel.log().find("accept connections on") != std::string::npos; }, std::chrono::seconds(3)));
    const std::string log = stop_and_read_log(tunnel);
    EXPECT_EQ(tunnel.standard_error(), GetParam().error);
    EXPECT_NE(log.find(std::string("\t: ") + GetParam().error + "\n"), std::string::npos) << log.substr(0, 2000);
}

INSTANTIATE_TEST_SUITE_P(
    Files, LocalContextFile,
    ::testing::Values(
        local_file_case{"Key", "key", "use_private_key_file: No such file or directory (missing/file.pem)"},
        local_file_case{"DhParameters", "dh", "use_tmp_dh_file: No such file or directory (missing/file.pem)"}),
    [](const ::testing::TestParamInfo<local_file_case>& test) { return test.param.name; });

struct bad_record_case
{
    // Tells the test server how to finish after the good data, and also serves as the test's name.
    const char* end;
    // A fragment of the log line; what stands before " returned by" is left open.
    const char* logged;
};

class BadRecord : public ::testing::TestWithParam<bad_record_case>
{
};

TEST_P(BadRecord, EndsTheConnectionAfterTheGoodDataAndNeverPassesItOn)
{
    gost_upstream upstream;
    profile_tunnel tunnel(upstream.profile());
    exchange_result r = run_exchange(upstream, tunnel.port(), local_mode::plain, 13, 10, 30000, 16384, GetParam().end);
    // All 30000 good bytes arrive and the count is exact, so nothing of the bad record reached the
    // client.
    EXPECT_EQ(r.download_bytes, 30000u);
    EXPECT_EQ(r.download_received, r.download_expected);
    EXPECT_TRUE(r.ended) << "not a byte more than the good records";

    // The tunnel goes on serving.
    exchange_result next = run_exchange(upstream, tunnel.port(), local_mode::plain, 14, 10, 10, 16384);
    // A second exchange through the same process shows that the bad record ended one connection
    // and not the tunnel.
    EXPECT_EQ(next.download_received, next.download_expected);
    const std::string log = stop_and_read_log(tunnel);
    EXPECT_NE(log.find(GetParam().logged), std::string::npos) << log.substr(0, 5000);
}

INSTANTIATE_TEST_SUITE_P(Records, BadRecord,
                         ::testing::Values(bad_record_case{"corrupt", " returned by DecryptMessage (1)"},
                                           bad_record_case{"oversize", " returned by DecryptMessage (1)"},
                                           bad_record_case{"truncated", "End of file (1)"}),
                         [](const ::testing::TestParamInfo<bad_record_case>& test) { return test.param.end; });

} // namespace
