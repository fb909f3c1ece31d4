// The upstream through an office proxy: the real tunnel, a real tinyproxy with and without Basic
// authentication, nginx with the GOST engine demanding a client certificate, curl as the local client.
// A scripted peer stands in only for the proxy that answers garbage.
#include "e2e_fixture.h"

#include "loopback_port.h"
#include "nginx_test_server.h"
#include "tcp_test_server.h"
#include "tinyproxy_test_server.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/wait.h>

#include <csignal>
#include <cstdio>

using namespace e2e;
using veltrak::test::nginx_server_options;
using veltrak::test::nginx_test_server;
using veltrak::test::tinyproxy_options;
using veltrak::test::tinyproxy_test_server;

namespace {

// Sends traffic through the tunnel and an HTTP proxy, and checks both what arrives and what the
// tunnel reports. Servers and proxies start first because their ports go into the tunnel's
// profile. Tests that read the tunnel's output stop it first, so that its log, standard output and
// standard error are complete. Failures go through expect_failure, which looks for one sentence in
// all three places and builds the expected status event with kind_members. The user name and both
// spellings of the password are shared, so the proxy's settings and the profile agree.
const veltrak::test::test_certs& certs()
{
    return veltrak::test::generated_test_certs();
}

// tinyproxy takes only plain passwords; the profile writes one of its characters percent-encoded,
// so that the decoding is on the path too.
const std::string user = "alice";
const std::string password = "s3cr-et.pw";
// %2D is the hyphen, so the tunnel must turn this form back into s3cr-et.pw before tinyproxy
// accepts it. Output is searched for both forms, since either one would give the password away.
const std::string password_in_profile = "s3cr%2Det.pw";

// Standard error is merged into the result and the exit status is dropped, so callers judge a
// command by its text alone.
std::string run(const std::string& command)
{
    std::string output;
    FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
    if (!pipe)
        return output;
    char buffer[65536];
    // fread returns 0 at the end of the output or on an error. Appending by count keeps NUL bytes
    // and does not depend on a terminator.
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;)
        output.append(buffer, n);
    ::pclose(pipe);
    return output;
}

std::string curl(unsigned short port, const std::string& path = "/")
{
    // With -s curl prints no error text, so a connection that fails gives exactly an empty string
    // although run() merges standard error. The failure tests compare with that empty string.
    return run("curl -s --max-time 30 http://127.0.0.1:" + std::to_string(port) + path);
}

nginx_server_options gost_site(const std::string& ciphers = "", const std::string& chain = "",
                               const std::string& key = "")
{
    nginx_server_options site;
    // Without a chain the default certificates of nginx_server_options stay in place, and the key
    // argument is then ignored.
    if (!chain.empty())
        site.certificates = {{chain, key}};
    site.protocols = "TLSv1.2";
    site.ciphers = ciphers;
    // nginx asks for a client certificate and checks it against the GOST CA below, so
    // client=SUCCESS in a reply shows that the tunnel presented one.
    site.verify_client = "on";
    site.client_ca = certs().ca_gost;
    return site;
}

// The remote host is named, not an address: the proxy resolves it, the tunnel never does.
tunnel_profile profile_through(unsigned short remote_port, const std::string& proxy_value)
{
    tunnel_profile p;
    p.remote_host = "localhost";
    p.remote_port = remote_port;
    // The name the server's certificate is checked against. It is set apart from remote_host, so
    // ServerNameIsCheckedAgainstCn can change it while the connection still goes to localhost.
    p.cn = "localhost";
    p.cert = certs().localhost_crt;
    p.key = certs().localhost_key;
    p.dh = certs().dh_pem;
    p.store = certs().store;
    p.log_level = 4;
    p.extra_args = {"--status"};
    // more_keys is raw profile text, so the line end has to be written here.
    p.more_keys = "proxy = " + proxy_value + "\n";
    return p;
}

std::string proxy_value(const tinyproxy_test_server& proxy, bool credentials = true,
                        const std::string& secret = password_in_profile)
{
    return "http://" + (credentials ? user + ":" + secret + "@" : std::string()) +
           "127.0.0.1:" + std::to_string(proxy.port());
}

// The proxy as the tunnel's messages name it: address and port, without scheme or credentials.
std::string proxy_name(unsigned short port)
{
    return "127.0.0.1:" + std::to_string(port);
}

struct tunnel_output
{
    std::string log, out, err;
};

// Ends the tunnel and also checks that SIGTERM leads to exit status 0. The three texts are read
// after the exit, when nothing more can be added to them. The tunnel has ended after this call, so
// requests have to come before it.
tunnel_output stop(profile_tunnel& tunnel)
{
    tunnel.signal(SIGTERM);
    EXPECT_EQ(tunnel.wait(), 0);
    return {tunnel.log(), tunnel.standard_output(), tunnel.standard_error()};
}

void expect_no_secret(const tunnel_output& o, const std::string& secret)
{
    for (const std::string* text : {&o.log, &o.out, &o.err})
        EXPECT_EQ(text->find(secret), std::string::npos) << *text;
}

std::string json_escaped(std::string text)
{
    // Each step goes 2 characters on, past the inserted backslash and the quote itself. For a"b
    // the quote is found at 1, moves to 2, and the search goes on from 3. A smaller step would
    // find the same quote again without end. Only quotes are escaped, which is enough for the
    // sentences expected here.
    for (std::size_t at = 0; (at = text.find('"', at)) != std::string::npos; at += 2)
        text.insert(at, 1, '\\');
    return text;
}

// The error event's kind and its fields, as the event writes them after its text.
std::string kind_members(const std::string& kind, unsigned short proxy_port, unsigned short target_port,
                         const std::string& answer_members = std::string())
{
    return ",\"kind\":\"" + kind + "\",\"proxy\":\"127.0.0.1:" + std::to_string(proxy_port) +
           "\",\"target\":\"localhost:" + std::to_string(target_port) + "\"" + answer_members;
}

// One failed connection: curl gets nothing, the sentence is on standard error, in the log and in
// the status stream with its kind, and the server saw no request.
void expect_failure(profile_tunnel& tunnel, const nginx_test_server* server, const std::string& sentence,
                    const std::string& kind)
{
    // This request must be the tunnel's first, because the checks below expect connection number 1
    // in both the log and the event.
    EXPECT_EQ(curl(tunnel.port()), "");
    const tunnel_output o = stop(tunnel);
    // Compared as a whole, so a second message on standard error fails the test too.
    EXPECT_EQ(o.err, sentence);
    EXPECT_NE(o.log.find("(error)\t: " + sentence + " (1)"), std::string::npos) << o.log;
    // The closing brace is part of the match, so an extra field after the expected ones is
    // noticed.
    EXPECT_NE(o.out.find("{\"event\":\"error\",\"conn\":1,\"text\":\"" + json_escaped(sentence) + "\"" + kind + "}"),
              std::string::npos)
        << o.out;
    // Null when the test has no nginx behind the proxy.
    if (server) {
        EXPECT_EQ(server->access_log(), "");
    }
    expect_no_secret(o, password);
    expect_no_secret(o, password_in_profile);
}

// --- Every GOST suite through an authenticating proxy ----------------------------------------------

struct suite_case
{
    // Used as the gtest name of the row, so it may hold only letters, digits and underscores.
    const char* name;
    const char* suite;
    const char* chain; // server certificate file of the test certificates; empty: the GOST 2012 one
    const char* key;
    // Kept apart from suite because the two can differ: GOST2012-GOST8912-GOST8912 is logged with
    // the prefix LEGACY-.
    const char* logged; // the suite's name in the tunnel's log
};

// gtest finds this by argument lookup and prints the row's name in its reports, not the raw bytes
// of the struct.
void PrintTo(const suite_case& c, std::ostream* out)
{
    *out << c.name;
}

class ProxySuites : public ::testing::TestWithParam<suite_case>
{
};

TEST_P(ProxySuites, SessionRunsThroughTheProxyAsDirect)
{
    const suite_case& c = GetParam();
    // An empty chain string selects the default certificate. Otherwise file() turns the two names
    // into paths among the test certificates.
    nginx_test_server server(*c.chain ? gost_site(c.suite, certs().file(c.chain), certs().file(c.key))
                                      : gost_site(c.suite));
    tinyproxy_test_server proxy({user, password, {}});
    profile_tunnel tunnel(profile_through(server.port(), proxy_value(proxy)));

    const std::string reply = curl(tunnel.port());
    // This text is nginx's own view of the session. It shows that the client certificate reached
    // the server itself, so the proxy only carried the TLS bytes.
    EXPECT_NE(reply.find("protocol=TLSv1.2 client=SUCCESS dn=CN=Veltrak Test Client"), std::string::npos) << reply;
    const tunnel_output o = stop(tunnel);
    EXPECT_NE(o.log.find("(info)\t: upstream session TLS 1.2 " + std::string(c.logged) + " (1)"), std::string::npos)
        << o.log;
    EXPECT_NE(o.log.find("proxy " + proxy_name(proxy.port()) +
                         " opened a tunnel to localhost:" + std::to_string(server.port())),
              std::string::npos)
        << o.log;
    // The proxy's log holds the host as a name, which shows that the tunnel passed localhost on
    // unresolved.
    EXPECT_NE(proxy.log().find("CONNECT localhost:" + std::to_string(server.port()) + " HTTP/1.1"), std::string::npos)
        << proxy.log();
    // The tunnel prints its proxy setting with the user name readable and the password replaced by
    // three asterisks.
    EXPECT_NE(o.out.find("proxy: http://alice:***@" + proxy_name(proxy.port())), std::string::npos) << o.out;
    expect_no_secret(o, password);
    expect_no_secret(o, password_in_profile);
}

// Only the GOST 2001 suite brings its own certificate, since it needs a server key of that older
// algorithm.
INSTANTIATE_TEST_SUITE_P(
    Nginx, ProxySuites,
    ::testing::Values(suite_case{"Gost89", "GOST2012-GOST8912-GOST8912", "", "", "LEGACY-GOST2012-GOST8912-GOST8912"},
                      suite_case{"Kuznyechik", "GOST2012-KUZNYECHIK-KUZNYECHIKOMAC", "", "",
                                 "GOST2012-KUZNYECHIK-KUZNYECHIKOMAC"},
                      suite_case{"Magma", "GOST2012-MAGMA-MAGMAOMAC", "", "", "GOST2012-MAGMA-MAGMAOMAC"},
                      suite_case{"Gost2001", "GOST2001-GOST89-GOST89", "server-gost2001.crt", "server-gost2001.key",
                                 "GOST2001-GOST89-GOST89"}),
    [](const ::testing::TestParamInfo<suite_case>& test) { return test.param.name; });

// --- Without credentials, a large body byte for byte ------------------------------------------------

TEST(Proxy, WithoutCredentialsTheBodyArrivesWhole)
{
    nginx_test_server server(gost_site());
    tinyproxy_test_server proxy({});
    profile_tunnel tunnel(profile_through(server.port(), proxy_value(proxy, false)));
    const std::string body = curl(tunnel.port(), "/big");
    // The whole body is compared, so a lost, added or changed byte anywhere fails the test.
    EXPECT_EQ(body, std::string(nginx_test_server::big_size, 'b'));
    stop(tunnel);
    EXPECT_NE(proxy.log().find("CONNECT localhost:" + std::to_string(server.port())), std::string::npos);
}

TEST(Proxy, LargeTransferBothWaysByteExact)
{
    gost_upstream upstream;
    tinyproxy_test_server proxy({user, password, {}});
    tunnel_profile profile = upstream.profile();
    // Replaces the fixture's host, so that the CONNECT line carries the name that is counted at
    // the end.
    profile.remote_host = "localhost";
    profile.log_level = 2;
    profile.more_keys = "proxy = " + proxy_value(proxy) + "\n";
    profile_tunnel tunnel(profile);
    for (const local_mode mode : {local_mode::plain, local_mode::tls12}) {
        // Each exchange needs its own id: the server's upload digests are looked up by it, and the
        // payload seeds come from it. Id 1 uses seeds 2 and 3, id 2 uses 4 and 5, so data mixed up
        // between exchanges or directions would change a digest.
        const int id = mode == local_mode::plain ? 1 : 2;
        // 8 MiB go up and 32 MiB come down, that is 8388608 and 33554432 bytes, in chunks of
        // 16384.
        const exchange_result r = run_exchange(upstream, tunnel.port(), mode, id, 8u << 20, 32u << 20, 16384);
        EXPECT_EQ(r.upload_received, r.upload_sent) << to_string(mode);
        EXPECT_EQ(r.download_bytes, 32u << 20) << to_string(mode);
        EXPECT_EQ(r.download_received, r.download_expected) << to_string(mode);
        EXPECT_TRUE(r.ended) << to_string(mode);
    }
    // One CONNECT for each of the two exchanges: no connection went round the proxy and none was
    // opened twice.
    EXPECT_EQ(occurrences(proxy.log(), "CONNECT localhost:"), 2u) << proxy.log();
}

// --- The name checked is the server's, never the proxy's -------------------------------------------

TEST(Proxy, ServerNameIsCheckedAgainstCn)
{
    nginx_test_server server(gost_site());
    tinyproxy_test_server proxy({});
    tunnel_profile profile = profile_through(server.port(), proxy_value(proxy, false));
    profile.cn = "other.example"; // the proxy's 127.0.0.1 is in the certificate; other.example is not
    profile_tunnel tunnel(profile);
    EXPECT_EQ(curl(tunnel.port()), "");
    const tunnel_output o = stop(tunnel);
    EXPECT_EQ(o.err, "Error authenticate other.example");
    // The handshake is given up at the name check, before the client's request is passed on, so
    // nginx has nothing to log.
    EXPECT_EQ(server.access_log(), "");
}

// --- What the proxy says when it does not open the tunnel --------------------------------------------

TEST(Proxy, WrongPasswordIsRefusedCredentials)
{
    nginx_test_server server(gost_site());
    tinyproxy_test_server proxy({user, password, {}});
    profile_tunnel tunnel(profile_through(server.port(), proxy_value(proxy, true, "Wr0ng-pw")));
    // tinyproxy answers wrong credentials with 401 and absent ones with 407. The tunnel reports
    // both as proxy_auth, and the credentials field tells them apart as refused or missing.
    expect_failure(tunnel, &server, "proxy " + proxy_name(proxy.port()) + " refused the credentials",
                   kind_members("proxy_auth", proxy.port(), server.port(),
                                ",\"status\":401,\"reason\":\"Unauthorized\",\"credentials\":\"refused\""));
}

TEST(Proxy, MissingCredentialsAreAskedFor)
{
    nginx_test_server server(gost_site());
    tinyproxy_test_server proxy({user, password, {}});
    profile_tunnel tunnel(profile_through(server.port(), proxy_value(proxy, false)));
    expect_failure(
        tunnel, &server,
        "proxy " + proxy_name(proxy.port()) +
            " asks for credentials (407 Proxy Authentication Required): give them as proxy = "
            "http://user:password@" +
            proxy_name(proxy.port()),
        kind_members("proxy_auth", proxy.port(), server.port(),
                     ",\"status\":407,\"reason\":\"Proxy Authentication Required\",\"credentials\":\"missing\""));
}

TEST(Proxy, ForbiddenPort)
{
    nginx_test_server server(gost_site());
    // The third member lists the ports CONNECT may reach. nginx listens on another port than 443,
    // so the proxy refuses although the credentials are right.
    tinyproxy_test_server proxy({user, password, {443}});
    profile_tunnel tunnel(profile_through(server.port(), proxy_value(proxy)));
    expect_failure(
        tunnel, &server,
        "proxy " + proxy_name(proxy.port()) + " refused the connection to localhost:" + std::to_string(server.port()) +
            ": 403 Access violation",
        kind_members("proxy_refused", proxy.port(), server.port(), ",\"status\":403,\"reason\":\"Access violation\""));
}

TEST(Proxy, TargetDownGivesTheProxysReason)
{
    tinyproxy_test_server proxy({user, password, {}});
    // Nobody listens on this port, so it is the proxy's own connection that fails, and the tunnel
    // learns of it only from the proxy's answer.
    const unsigned short closed = veltrak::test::free_loopback_port();
    profile_tunnel tunnel(profile_through(closed, proxy_value(proxy)));
    expect_failure(tunnel, nullptr,
                   "proxy " + proxy_name(proxy.port()) + " failed to reach localhost:" + std::to_string(closed) +
                       ": 500 Unable to connect",
                   kind_members("proxy_upstream_failed", proxy.port(), closed,
                                ",\"status\":500,\"reason\":\"Unable to connect\""));
}

// tinyproxy opens the tunnel (200) to a server that takes the connection and closes it at once.
TEST(Proxy, TunnelClosedBeforeTheServerAnswered)
{
    // The handler returns at once, which ends the connection before a single TLS byte is sent
    // back.
    veltrak::test::tcp_test_server closing([](int) {});
    tinyproxy_test_server proxy({user, password, {}});
    profile_tunnel tunnel(profile_through(closing.port(), proxy_value(proxy)));
    expect_failure(tunnel, nullptr,
                   "Error handshake to localhost: the tunnel through proxy " + proxy_name(proxy.port()) +
                       " closed before the server answered",
                   kind_members("proxy_closed", proxy.port(), closing.port()));
}

TEST(Proxy, ProxyDown)
{
    // nginx is up and could be reached directly, so the empty reply and empty access log also show
    // that the tunnel does not go round a dead proxy.
    nginx_test_server server(gost_site());
    const unsigned short nothing = veltrak::test::free_loopback_port();
    // The URL is put together by hand because proxy_value needs a running tinyproxy to take the
    // port from.
    profile_tunnel tunnel(profile_through(server.port(), "http://" + user + ":" + password_in_profile +
                                                             "@127.0.0.1:" + std::to_string(nothing)));
    expect_failure(tunnel, &server, "proxy " + proxy_name(nothing) + " is not reachable: Connection refused",
                   kind_members("proxy_unreachable", nothing, server.port()));
}

TEST(Proxy, GarbageAnswer)
{
    nginx_test_server server(gost_site());
    // Something that is not an HTTP proxy listens where the profile says the proxy is.
    veltrak::test::tcp_test_server not_a_proxy([](int fd) {
        // The send below uses sizeof banner - 1 to leave out the terminating NUL, which is not
        // part of the line.
        const char banner[] = "SSH-2.0-OpenSSH_9.2p1 Debian-2+deb12u3\r\n";
        ::send(fd, banner, sizeof banner - 1, MSG_NOSIGNAL);
        char buffer[4096];
        // Reads on until the tunnel closes. Closing here with the CONNECT request still unread
        // could reset the connection and lose the banner before the tunnel has read it.
        while (::recv(fd, buffer, sizeof buffer, 0) > 0) {
        }
    });
    profile_tunnel tunnel(profile_through(server.port(), "http://" + user + ":" + password_in_profile +
                                                             "@127.0.0.1:" + std::to_string(not_a_proxy.port())));
    // The offending line is quoted inside the sentence, so this is the case where json_escaped has
    // quotes to escape.
    expect_failure(tunnel, &server,
                   "proxy " + proxy_name(not_a_proxy.port()) +
                       " gave a malformed answer: \"SSH-2.0-OpenSSH_9.2p1 Debian-2+deb12u3\" is not an HTTP status "
                       "line",
                   kind_members("proxy_bad_answer", not_a_proxy.port(), server.port()));
}

} // namespace
