// The tunnel between programs nobody here wrote: nginx with the GOST engine as the remote server;
// curl, python, socat, nc, wget and openssl s_client as local clients.
#include "e2e_fixture.h"

#include "engine_package.h"
#include "eventually.h"
#include "shell_command.h"
#include "loopback_port.h"
#include "nginx_test_server.h"
#include "tls_test_server.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <signal.h>
#include <sstream>
#include <sys/wait.h>
#include <thread>

using namespace e2e;
using veltrak::test::nginx_server_options;
using veltrak::test::nginx_test_server;

using veltrak::test::command_result;
using veltrak::test::run_shell;

namespace {

// Places the tunnel between independent client programs and a GOST server, and checks what each
// side sees as well as what the tunnel logs. Helpers build the server's settings and a profile
// pointing at its port, and with_port puts the tunnel's port into a shell command once the tunnel
// is up. Parameterized tests cover server certificates, half-closing clients, local TLS versions
// and the policy for local clients. The rest deal with session resumption, the log file and
// start-up. Where a complete log matters, the tunnel is stopped first; where the live log is under
// test, it is polled.
const veltrak::test::test_certs& certs()
{
    return veltrak::test::generated_test_certs();
}

std::string slurp(const std::string& path)
{
    // A file that does not exist yet gives an empty string, not an error. The log test relies on
    // this, as it polls the log before the tunnel has made it.
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

std::string with_port(std::string command, unsigned short port)
{
    for (std::size_t at; (at = command.find("PORT")) != std::string::npos;)
        command.replace(at, 4, std::to_string(port));
    return command;
}

nginx_server_options gost_and_rsa_site(const std::string& protocols = "TLSv1.2 TLSv1.3")
{
    nginx_server_options site;
    // With both kinds of certificate the server could also settle on RSA, so a GOST session shows
    // what the tunnel asked for and not just the only choice the server had.
    site.certificates = {{certs().server_rsa_chain, certs().server_rsa_key},
                         {certs().server_gost_chain, certs().server_gost_key}};
    site.protocols = protocols;
    site.verify_client = "on";
    site.client_ca = certs().ca_gost;
    return site;
}

// The test certificates: "localhost" for local TLS clients, the client certificate in the store.
tunnel_profile profile_to(unsigned short remote_port)
{
    tunnel_profile p;
    p.remote_port = remote_port;
    p.cert = certs().localhost_crt;
    p.key = certs().localhost_key;
    p.dh = certs().dh_pem;
    p.store = certs().store;
    return p;
}

tunnel_profile profile_for(const nginx_test_server& server)
{
    tunnel_profile p = profile_to(server.port());
    // Tests using this profile look for (info) and (debug) records, which have to be in the log at
    // this level.
    p.log_level = 3;
    return p;
}

// Checks that SIGTERM gives exit status 0, and reads the log only after the exit, when its last
// records have been written.
std::string stop_and_read_log(profile_tunnel& tunnel)
{
    tunnel.signal(SIGTERM);
    EXPECT_EQ(tunnel.wait(), 0);
    return tunnel.log();
}

// The body nginx serves at /big, kept whole so that replies can be compared byte for byte.
const std::string big_body(nginx_test_server::big_size, 'b');

// --- GOST suites only ------------------------------------------------------------------------------

struct server_case
{
    const char* name;
    // Pairs of certificate chain and key. What they hold decides whether the server can offer a
    // GOST suite at all.
    std::vector<std::pair<std::string, std::string>> certificates;
    const char* protocols;
    // False means the tunnel must refuse the server before any request reaches it.
    bool served;
};

void PrintTo(const server_case& c, std::ostream* out)
{
    *out << c.name;
}

// Takes servers with GOST, RSA and ECDSA certificates to show that the certificates on offer, not
// the protocol versions, decide whether the tunnel connects.
class UpstreamSuites : public ::testing::TestWithParam<server_case>
{
};

TEST_P(UpstreamSuites, OnlyAGostSessionCarriesData)
{
    const server_case& c = GetParam();
    nginx_server_options site;
    site.certificates = c.certificates;
    site.protocols = c.protocols;
    site.verify_client = "on";
    site.client_ca = certs().ca_gost;
    nginx_test_server server(site);
    profile_tunnel tunnel(profile_for(server));

    // With -s curl stays silent on failure, so a refused row gives an empty output. The time limit
    // ends the test even if the tunnel were to hang.
    const command_result reply = run_shell(with_port("curl -s --max-time 20 http://127.0.0.1:PORT/", tunnel.port()));
    const std::string log = stop_and_read_log(tunnel);
    if (c.served) {
        // nginx puts the suite and protocol it sees into its reply, so the session is confirmed by
        // the server here and by the tunnel's own log below.
        EXPECT_NE(reply.output.find("cipher=GOST2012-"), std::string::npos) << reply.output;
        EXPECT_NE(reply.output.find("protocol=TLSv1.2 client=SUCCESS"), std::string::npos) << reply.output;
        EXPECT_NE(log.find("(info)\t: upstream session TLS 1.2 GOST2012-"), std::string::npos) << log;
        // The checks that follow hold only for servers the tunnel must refuse.
        return;
    }
    EXPECT_EQ(reply.output, "");
    EXPECT_EQ(server.access_log(), "") << "no request may reach the server";
    // Standard error must hold this one sentence and nothing else. In the log the same sentence
    // ends in (1), the number of the connection.
    EXPECT_EQ(tunnel.standard_error(), "Error handshake to 127.0.0.1: the server offers no GOST cipher suite");
    EXPECT_NE(log.find("(error)\t: Error handshake to 127.0.0.1: the server offers no GOST cipher suite (1)"),
              std::string::npos)
        << log;
}

// The first row allows TLS 1.3 on the server and still expects a TLS 1.2 session, because that is
// where the GOST suites the tunnel asks for are used. The last two rows have no GOST certificate
// and differ only in the kind of the other key.
INSTANTIATE_TEST_SUITE_P(
    Nginx, UpstreamSuites,
    ::testing::Values(server_case{"GostAndRsaTls13",
                                  {{certs().server_rsa_chain, certs().server_rsa_key},
                                   {certs().server_gost_chain, certs().server_gost_key}},
                                  "TLSv1.2 TLSv1.3",
                                  true},
                      server_case{"GostAndRsaTls12",
                                  {{certs().server_rsa_chain, certs().server_rsa_key},
                                   {certs().server_gost_chain, certs().server_gost_key}},
                                  "TLSv1.2",
                                  true},
                      server_case{
                          "RsaOnly", {{certs().server_rsa_chain, certs().server_rsa_key}}, "TLSv1.2 TLSv1.3", false},
                      server_case{"EcdsaOnly",
                                  {{certs().file("server-ecdsa.crt"), certs().file("server-ecdsa.key")}},
                                  "TLSv1.2 TLSv1.3",
                                  false}),
    [](const ::testing::TestParamInfo<server_case>& test) { return test.param.name; });

// --- Local clients that end their sending side ---------------------------------------------------

struct client_case
{
    const char* name;
    // Run by the shell after with_port has filled in the port, so quotes and backslashes are
    // escaped once for C++ and once more for the shell or python.
    const char* command; // PORT is the tunnel's port
};

void PrintTo(const client_case& c, std::ostream* out)
{
    *out << c.name;
}

// The clients here close their sending side right after the request and then only read. The tunnel
// must not take that end of input as the end of the connection, or the reply would be cut off.
class HalfClose : public ::testing::TestWithParam<client_case>
{
};

TEST_P(HalfClose, ClientGetsTheWholeReply)
{
    nginx_test_server server(gost_and_rsa_site());
    profile_tunnel tunnel(profile_for(server));
    const command_result reply = run_shell(with_port(GetParam().command, tunnel.port()));
    EXPECT_EQ(reply.status, 0) << reply.output.substr(0, 500);
    EXPECT_NE(reply.output.find("Content-Length: 300000"), std::string::npos) << reply.output.substr(0, 500);
    // ASSERT, because the next line subtracts the two sizes. With a shorter reply the unsigned
    // difference would wrap around and substr would throw.
    ASSERT_GE(reply.output.size(), big_body.size());
    // The body is taken from the end of the output, since the response headers come before it and
    // their length is not fixed.
    EXPECT_EQ(reply.output.substr(reply.output.size() - big_body.size()), big_body);
}

// Each program half-closes in its own way: python calls shutdown, socat does it when its input
// ends, and nc needs -N for it. The requests use HTTP/1.0, so the server closes after the reply
// and the clients see an end to read up to.
INSTANTIATE_TEST_SUITE_P(
    Clients, HalfClose,
    ::testing::Values(client_case{"Python", "python3 -c 'import socket, sys\n"
                                            "s = socket.create_connection((\"127.0.0.1\", PORT))\n"
                                            "s.sendall(b\"GET /big HTTP/1.0\\r\\n\\r\\n\")\n"
                                            "s.shutdown(socket.SHUT_WR)\n"
                                            "while True:\n"
                                            "    b = s.recv(65536)\n"
                                            "    if not b: break\n"
                                            "    sys.stdout.buffer.write(b)\n'"},
                      client_case{"Socat", "printf 'GET /big HTTP/1.0\\r\\n\\r\\n' | socat -t 30 - TCP:127.0.0.1:PORT"},
                      client_case{"NetcatN", "printf 'GET /big HTTP/1.0\\r\\n\\r\\n' | nc -N -w 30 127.0.0.1 PORT"}),
    [](const ::testing::TestParamInfo<client_case>& test) { return test.param.name; });

// A server that answers in two parts with a pause between them, as a slow backend does. The pause
// is the server's own behaviour, not a wait of the test.
class PausingServer : public ::testing::TestWithParam<client_case>
{
protected:
    // Shorter than the 30 seconds the socat and nc commands allow, so the clients are still
    // waiting when the second part arrives.
    static constexpr auto pause = std::chrono::seconds(5);

    static veltrak::test::tls_server_options options()
    {
        veltrak::test::tls_server_options o = veltrak::test::gost_client_auth_server_options();
        o.behaviour = [](SSL* ssl) {
            std::string request;
            char buffer[4096];
            // The request may arrive in several pieces, so reading goes on until the blank line
            // that ends the headers.
            while (request.find("\r\n\r\n") == std::string::npos) {
                const int n = SSL_read(ssl, buffer, sizeof buffer);
                // The peer closed or the read failed before the request was complete: there is
                // nothing to answer.
                if (n <= 0)
                    return;
                request.append(buffer, std::size_t(n));
            }
            // The first part goes out before the pause, so a client that gets only this part
            // points to a connection dropped during the silence.
            SSL_write(ssl, "part1 ", 6);
            // The server's silence is the case under test: the tunnel must keep the half-closed
            // client's connection through it.
            std::this_thread::sleep_for(pause);
            SSL_write(ssl, "part2", 5);
        };
        return o;
    }
};

TEST_P(PausingServer, HalfClosedClientGetsTheReplyAfterThePause)
{
    veltrak::test::tls_test_server server(options());
    profile_tunnel tunnel(profile_to(server.port()));
    const command_result reply = run_shell(with_port(GetParam().command, tunnel.port()));
    EXPECT_EQ(reply.status, 0) << reply.output;
    // The server sends no headers, so the whole output is these 11 characters. A lost second part
    // would leave just the first six.
    EXPECT_EQ(reply.output, "part1 part2");
}

// The -t 30 for socat matters here: by default it waits only half a second after its input ends
// and would leave before the second part. The python client has no time limit and reads until the
// tunnel closes.
INSTANTIATE_TEST_SUITE_P(
    Clients, PausingServer,
    ::testing::Values(client_case{"Python", "python3 -c 'import socket, sys\n"
                                            "s = socket.create_connection((\"127.0.0.1\", PORT))\n"
                                            "s.sendall(b\"GET / HTTP/1.0\\r\\n\\r\\n\")\n"
                                            "s.shutdown(socket.SHUT_WR)\n"
                                            "while True:\n"
                                            "    b = s.recv(65536)\n"
                                            "    if not b: break\n"
                                            "    sys.stdout.buffer.write(b)\n'"},
                      client_case{"Socat", "printf 'GET / HTTP/1.0\\r\\n\\r\\n' | socat -t 30 - TCP:127.0.0.1:PORT"},
                      client_case{"NetcatN", "printf 'GET / HTTP/1.0\\r\\n\\r\\n' | nc -N -w 30 127.0.0.1 PORT"}),
    [](const ::testing::TestParamInfo<client_case>& test) { return test.param.name; });

// --- Local TLS clients -----------------------------------------------------------------------------

TEST(LocalTlsClient, WgetGetsACleanEnd)
{
    nginx_test_server server(gost_and_rsa_site());
    profile_tunnel tunnel(profile_for(server));
    const std::string file = tunnel.directory() + "/big";
    // A single try keeps wget from hiding a broken transfer behind a second one. The certificate
    // check is off because the tunnel's local certificate comes from the test's own CA, which wget
    // does not know.
    const command_result r = run_shell(
        with_port("wget -q --tries=1 --timeout=20 --no-check-certificate -O " + file + " https://127.0.0.1:PORT/big",
                  tunnel.port()));
    // wget reports a failed or incomplete download in its exit status, so 0 covers the end of the
    // connection as well as the data.
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(slurp(file), big_body);
    EXPECT_EQ(server.access_log().find("\n"), server.access_log().size() - 1) << "exactly one request";
}

struct s_client_case
{
    const char* name;
    const char* options;
    const char* protocol; // as s_client names it
};

void PrintTo(const s_client_case& c, std::ostream* out)
{
    *out << c.name;
}

class LocalSClient : public ::testing::TestWithParam<s_client_case>
{
};

TEST_P(LocalSClient, IsAnsweredAndClosedCleanly)
{
    nginx_test_server server(gost_and_rsa_site());
    profile_tunnel tunnel(profile_for(server));
    // -ign_eof keeps s_client reading after printf has ended its input; otherwise it could quit
    // before the reply arrives. timeout puts a limit on the wait.
    const command_result r = run_shell(with_port(std::string("printf 'GET / HTTP/1.0\\r\\n\\r\\n' | timeout 30 openssl "
                                                       "s_client -ign_eof -connect 127.0.0.1:PORT ") +
                                               GetParam().options,
                                           tunnel.port()));
    // This is the suite of the upstream session as nginx reports it, while the next check is about
    // the local one. The two are independent: a TLS 1.0 client still gets a GOST session behind
    // the tunnel.
    EXPECT_NE(r.output.find("cipher=GOST2012-"), std::string::npos) << r.output;
    // The line end is part of the match. Without it the expected TLSv1 would also be found in
    // TLSv1.1, TLSv1.2 and TLSv1.3.
    EXPECT_NE(r.output.find(std::string("Protocol  : ") + GetParam().protocol + "\n"), std::string::npos) << r.output;
    // OpenSSL reports this when the peer drops the connection without a close_notify, so its
    // absence shows that the tunnel ended the TLS session properly.
    EXPECT_EQ(r.output.find("unexpected eof"), std::string::npos) << r.output;
}

INSTANTIATE_TEST_SUITE_P(Versions, LocalSClient,
                         ::testing::Values(s_client_case{"Default", "", "TLSv1.3"},
                                           s_client_case{"Tls12", "-tls1_2", "TLSv1.2"},
                                           // The client's own OpenSSL needs level 0 for these versions as well.
                                           s_client_case{"Tls11", "-tls1_1 -cipher DEFAULT:@SECLEVEL=0", "TLSv1.1"},
                                           s_client_case{"Tls10", "-tls1 -cipher DEFAULT:@SECLEVEL=0", "TLSv1"}),
                         [](const ::testing::TestParamInfo<s_client_case>& test) { return test.param.name; });

// --- Session resumption ----------------------------------------------------------------------------

// socat as a GOST server that verifies clients (verify=1) but sets no session id context: it
// answers every resumption it finds (by ticket, in any of its forked children) with an internal
// error. Each connection gets "served" once its first line is read: a child that answered without
// reading could exit before socat hands it the line, and socat then ends the connection unanswered.
class socat_gost_server
{
public:
    socat_gost_server()
    {
        // mkdtemp replaces the X characters in place, so it needs a writable array and not a
        // string literal.
        char pattern[] = "/tmp/veltrak-socat-XXXXXX";
        dir = mkdtemp(pattern);
        listen_port = veltrak::test::free_loopback_port();
        veltrak::test::tunnel_launch launch;
        launch.binary = "/usr/bin/socat";
        // fork gives each connection its own child process, so the server goes on listening after
        // a connection ends or fails.
        launch.args = {"OPENSSL-LISTEN:" + std::to_string(listen_port) + ",bind=127.0.0.1,reuseaddr,fork,cert=" +
                           certs().server_gost_chain + ",key=" + certs().server_gost_key +
                           ",cafile=" + certs().ca_gost + ",verify=1,cipher=GOST2012-GOST8912-GOST8912",
                       "SYSTEM:read line; echo served"};
        launch.workdir = dir;
        // The configuration loads the GOST engine into socat, which would otherwise know neither
        // the suite nor the keys.
        launch.env = {{"OPENSSL_CONF", certs().gost_conf}};
        process = std::make_unique<veltrak::test::tunnel_process>(launch);
        // A throw here stops the test with socat's own message, where a failed connection later
        // would seem to be the tunnel's doing.
        if (!process->wait_listening(listen_port, std::chrono::seconds(10)))
            throw std::runtime_error("socat does not listen: " + process->standard_error());
    }
    ~socat_gost_server()
    {
        // The process is ended first because the folder is its working directory. The error_code
        // form of remove_all keeps a failed removal from throwing out of the destructor.
        process.reset();
        std::error_code ignored;
        std::filesystem::remove_all(dir, ignored);
    }
    unsigned short port() const { return listen_port; }

private:
    std::string dir;
    unsigned short listen_port = 0;
    std::unique_ptr<veltrak::test::tunnel_process> process;
};

TEST(SessionResumption, RefusedByTheServerIsRetriedInFullAndNotOfferedAgain)
{
    socat_gost_server server;
    tunnel_profile profile = profile_to(server.port());
    profile.log_level = 3;
    profile_tunnel tunnel(profile);
    // The first connection has no session to offer. A later one offers a session, is refused and
    // goes through in full, and those after it must not offer one again. Four rounds leave room
    // for a repeated refusal to show up in the count below.
    for (int i = 0; i < 4; ++i) {
        local_client client(tunnel.port(), local_mode::plain);
        client.send_all("hello\n");
        std::string reply;
        char buffer[256];
        // Reads until the tunnel closes the connection, so the reply is whole and the round is
        // over before the next one starts.
        for (std::size_t n; (n = client.receive_some(buffer, sizeof buffer)) > 0;)
            reply.append(buffer, n);
        // Expected in every round: the client must not notice that the handshake behind its
        // connection had to be repeated.
        EXPECT_EQ(reply, "served\n") << "connection " << i + 1;
    }
    const std::string log = stop_and_read_log(tunnel);
    EXPECT_EQ(occurrences(log, "the server refused to resume the session: a full handshake follows"), 1u) << log;
    // A refused resumption that was made good is only logged and does not count as an error.
    EXPECT_EQ(tunnel.standard_error(), "");
}

// --- What the local TLS side offers ----------------------------------------------------------------

struct local_policy_case
{
    const char* name;
    const char* local_host;
    const char* legacy;  // value of local-tls-legacy; empty: key absent
    const char* options; // of openssl s_client
    // Whether the handshake between s_client and the tunnel must succeed.
    bool accepted;
};

void PrintTo(const local_policy_case& c, std::ostream* out)
{
    *out << c.name;
}

class LocalTlsPolicy : public ::testing::TestWithParam<local_policy_case>
{
};

// Old versions and suites without forward secrecy or AEAD only for clients on the same machine,
// unless the profile asks for them.
TEST_P(LocalTlsPolicy, OldClientsOnlyOnLoopbackOrWhenAsked)
{
    const local_policy_case& c = GetParam();
    tunnel_profile profile = profile_to(1); // the local handshake comes before any upstream
    profile.local_host = c.local_host;
    // An empty value leaves the key out, so such rows test the default. The value false is a row
    // of its own and must be refused as the default is.
    if (*c.legacy)
        profile.keys = {{"local-tls-legacy", c.legacy}};
    profile_tunnel tunnel(profile);
    const command_result r =
        run_shell(with_port(std::string("timeout 20 openssl s_client -connect 127.0.0.1:PORT ") + c.options + " </dev/null",
                      tunnel.port()));
    // s_client's summary: "New, <version>, Cipher is <suite>", with (NONE) for both after a refusal.
    const bool handshake_done =
        r.output.find("New, ") != std::string::npos && r.output.find("Cipher is (NONE)") == std::string::npos;
    // A missing summary counts as a refusal too, so s_client failing before it prints one cannot
    // pass for an accepted handshake.
    EXPECT_EQ(handshake_done, c.accepted) << r.output;
}

// Beyond loopback each weakness is enough for a refusal: AES256-GCM-SHA384 is AEAD but lacks
// forward secrecy, and ECDHE-RSA-AES128-SHA has forward secrecy but is not AEAD. SECLEVEL=0 makes
// the client itself willing to use the old versions and suites, so that a refusal comes from the
// tunnel.
INSTANTIATE_TEST_SUITE_P(
    Listen, LocalTlsPolicy,
    ::testing::Values(
        local_policy_case{"LoopbackTls10", "127.0.0.1", "", "-tls1 -cipher DEFAULT:@SECLEVEL=0", true},
        local_policy_case{"LoopbackStaticRsa", "127.0.0.1", "", "-tls1_2 -cipher AES128-SHA:@SECLEVEL=0", true},
        local_policy_case{"AnyTls10", "0.0.0.0", "", "-tls1 -cipher DEFAULT:@SECLEVEL=0", false},
        local_policy_case{"AnyTls11", "0.0.0.0", "", "-tls1_1 -cipher DEFAULT:@SECLEVEL=0", false},
        local_policy_case{"AnyStaticRsa", "0.0.0.0", "", "-tls1_2 -cipher AES128-SHA:AES256-GCM-SHA384", false},
        local_policy_case{"AnyCbcWithEcdhe", "0.0.0.0", "", "-tls1_2 -cipher ECDHE-RSA-AES128-SHA", false},
        local_policy_case{"AnyModernTls12", "0.0.0.0", "", "-tls1_2", true},
        local_policy_case{"AnyTls13", "0.0.0.0", "", "", true},
        local_policy_case{"AnyTls10Asked", "0.0.0.0", "true", "-tls1 -cipher DEFAULT:@SECLEVEL=0", true},
        local_policy_case{"AnyTls11NotAsked", "0.0.0.0", "false", "-tls1_1 -cipher DEFAULT:@SECLEVEL=0", false}),
    [](const ::testing::TestParamInfo<local_policy_case>& test) { return test.param.name; });

// --- The log ----------------------------------------------------------------------------------------

TEST(LogFile, FailureIsThereWhileTheTunnelRunsAndOnlyTheOwnerReadsIt)
{
    nginx_server_options site;
    // An RSA certificate alone makes the upstream handshake fail, which gives the tunnel an error
    // to log.
    site.certificates = {{certs().server_rsa_chain, certs().server_rsa_key}};
    nginx_test_server server(site);
    tunnel_profile profile = profile_for(server);
    profile.log_file_exists = false; // into a missing folder: the tunnel makes logs/Test.log itself
    profile_tunnel tunnel(profile);

    // The reply does not matter here: the request is made only to cause the failure.
    run_shell(with_port("curl -s --max-time 20 http://127.0.0.1:PORT/", tunnel.port()));
    const std::string folder = tunnel.directory() + "/logs";
    const std::string path = folder + "/Test.log";
    // The log is polled while the tunnel runs, since a record that appeared only at exit would be
    // of no help to someone watching a live tunnel. The closing (1) shows that the record has been
    // written to its end.
    EXPECT_TRUE(veltrak::test::eventually(
        [&] { return slurp(path).find("the server offers no GOST cipher suite (1)") != std::string::npos; },
        std::chrono::seconds(2)))
        << slurp(path);
    // Confirms that the record was not merely flushed by the tunnel's exit.
    EXPECT_TRUE(tunnel.running());

    // The word struct is needed because stat is also the name of the function called below; the
    // braces set all fields to zero.
    struct stat file_status
    {
    };
    struct stat folder_status
    {
    };
    // ASSERT, because after a failed stat the modes below would be those of a zeroed struct.
    ASSERT_EQ(::stat(path.c_str(), &file_status), 0);
    ASSERT_EQ(::stat(folder.c_str(), &folder_status), 0);
    // The mask drops the file type from st_mode and leaves the permission bits: read and write for
    // the owner on the file, and entry as well on the folder.
    EXPECT_EQ(file_status.st_mode & 0777, 0600u);
    EXPECT_EQ(folder_status.st_mode & 0777, 0700u);
}

TEST(LogFile, ClientBytesCannotForgeARecord)
{
    nginx_test_server server(gost_and_rsa_site());
    profile_tunnel tunnel(profile_for(server));
    local_client client(tunnel.port(), local_mode::plain);
    // The line feed is followed by text shaped like a record of the tunnel's log, and ESC [2J
    // would clear the screen of a terminal showing it. Written out raw, the text would start a
    // line of its own and look like a genuine error.
    client.send_all("GET /\n[2026-01-01 00:00:00.000000] (error)\t: forged\x1b[2J\r\n\r\n");
    char reply[4096];
    // Reading to the end makes sure the tunnel has dealt with the request before it is stopped.
    while (client.receive_some(reply, sizeof reply) > 0) {
    }
    const std::string log = stop_and_read_log(tunnel);

    // A forged record would need a real line feed right before its date, so that pair must not
    // occur.
    EXPECT_EQ(log.find("\n[2026-01-01"), std::string::npos) << log;
    EXPECT_EQ(log.find('\x1b'), std::string::npos);
    // The bare line feed does not end the logged line; the CR LF after it does. Line feed, tab and
    // ESC appear as \x0a, \x09 and \x1b, and everything stays within one record, closed by the
    // tunnel's own connection number.
    EXPECT_NE(log.find("(debug)\t: GET /\\x0a[2026-01-01 00:00:00.000000] (error)\\x09: forged\\x1b[2J (1)\n"),
              std::string::npos)
        << log;
}

// Each first line goes through its own connection of one tunnel; the log holds it escaped so that
// no byte of a client can pass for the tunnel's own (a backslash too: "\x0a" typed by a client must
// not read as an escaped line end).
TEST(LogFile, ClientBytesAreEscapedByTable)
{
    struct row
    {
        const char* name;
        // Sent as it stands, with the CR LF pairs added by the loop below.
        std::string line;
        std::string logged;
    };
    // An escaped byte becomes a backslash, an x and two hex digits, so the byte 0x7f is logged as
    // \x7f. Quotes, and the two bytes of a Cyrillic letter in UTF-8, pass unchanged, so the log
    // stays readable.
    const std::vector<row> rows{
        {"backslash", "GET /a\\x0a", "GET /a\\x5cx0a"},
        {"del", "GET /b\x7f", "GET /b\\x7f"},
        {"escape_sequence", "GET /c\x1b[2J", "GET /c\\x1b[2J"},
        {"printable_kept", "GET /d?q=\"1\"&x='y'", "GET /d?q=\"1\"&x='y'"},
        {"utf8_kept", "GET /\xD0\x91", "GET /\xD0\x91"},
    };
    nginx_test_server server(gost_and_rsa_site());
    profile_tunnel tunnel(profile_for(server));
    for (const auto& r : rows) {
        local_client client(tunnel.port(), local_mode::plain);
        client.send_all(r.line + "\r\n\r\n");
        char reply[4096];
        while (client.receive_some(reply, sizeof reply) > 0) {
        }
    }
    const std::string log = stop_and_read_log(tunnel);
    // The space and bracket after the text begin the connection number. Including them pins the
    // end of the logged line, so extra bytes after it are noticed, while the number itself is left
    // open.
    for (const auto& r : rows)
        EXPECT_NE(log.find("(debug)\t: " + r.logged + " ("), std::string::npos) << r.name << "\n" << log;
    // The raw byte must be missing from the whole log, not just from the record that shows it
    // escaped.
    EXPECT_EQ(log.find('\x7f'), std::string::npos);
}

// --- Start-up ---------------------------------------------------------------------------------------

TEST(StartUp, WithoutTheGostEngineTheTunnelStops)
{
    // OPENSSL_ENGINES sends OpenSSL to this empty folder for its engines, and the empty
    // configuration keeps a system-wide one from loading the engine by another path.
    const std::string no_engines = std::filesystem::temp_directory_path() / "veltrak-no-engines";
    std::filesystem::create_directories(no_engines);
    // The port is not contacted: the tunnel gives up before it takes any connection.
    tunnel_profile profile = profile_to(443);
    profile.env = {{"OPENSSL_ENGINES", no_engines}, {"OPENSSL_CONF", "/dev/null"}};
    profile_directory folder(profile);
    veltrak::test::tunnel_process tunnel(folder.launch());

    // The tunnel must end by itself within the limit, as no signal is sent to it here.
    EXPECT_EQ(tunnel.wait(std::chrono::seconds(10)), 1);
    // The advice names this release's way to the engine package (its own test has the releases).
    EXPECT_EQ(tunnel.standard_error(), "Error: the GOST engine (gost) cannot be loaded; " +
                                           veltrak::platform::gost_engine_install_advice() + "\n");
}

TEST(StartUp, ListeningBeyondLoopbackIsWarnedOf)
{
    // No client connects in this test, so nothing has to listen on the upstream port.
    tunnel_profile profile = profile_to(443);
    profile.local_host = "0.0.0.0";
    profile.log_level = 2;
    profile_tunnel tunnel(profile);
    // Written after the stop signals are taken care of, and flushed within a second.
    EXPECT_TRUE(veltrak::test::eventually(
        [&] { return tunnel.log().find("accept connections on") != std::string::npos; }, std::chrono::seconds(3)));
    // The stop comes only after the wait above: a SIGTERM that arrived before the tunnel handles
    // it would kill the process, and the expected exit status 0 would not be met.
    const std::string log = stop_and_read_log(tunnel);

    const std::string warning = "local: 0.0.0.0 is reachable from other machines: they can use the tunnel and "
                                "your client certificate";
    // The same warning goes to two places in two forms: with [warning] in front on standard
    // output, and as a (warning) record in the log. The line end in both matches shows that
    // nothing follows the text.
    EXPECT_NE(tunnel.standard_output().find("[warning] " + warning + "\n"), std::string::npos)
        << tunnel.standard_output();
    EXPECT_NE(log.find("(warning)\t: " + warning + "\n"), std::string::npos) << log;
}

} // namespace
