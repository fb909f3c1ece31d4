// The "kind" of each failure in the --status stream, from a real tunnel against real servers:
// one row per kind the control panel explains, with the fields it needs.
#include "e2e_fixture.h"
#include "full_listen_queue.h"
#include "loopback_port.h"
#include "per_test_folder.h"
#include "tcp_test_server.h"

#include <gtest/gtest.h>

#include <openssl/pem.h>
#include <openssl/x509.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>

using namespace e2e;
namespace fs = std::filesystem;

namespace {

const veltrak::test::test_certs& certs()
{
    return veltrak::test::generated_test_certs();
}

// What a row runs the tunnel against; it lives until the row's event is read.
struct failure_scene
{
    // At most one of the two servers is set in a row. Both stay null where the failure needs none,
    // as in resolve_failed and connect_failed.
    std::unique_ptr<veltrak::test::tls_test_server> tls;
    std::unique_ptr<veltrak::test::tcp_test_server> tcp;
    tunnel_profile profile;
    // Set by client_auth_scene alone. The tunnel reads profile.store, so a scene that leaves this
    // empty still runs with the shared store from profile_for.
    fs::path store;
};

// Options for a server that speaks one GOST suite and asks for no client certificate;
// client_auth_scene adds that demand to the result.
veltrak::test::tls_server_options gost_server(const std::string& chain, const std::string& key)
{
    veltrak::test::tls_server_options options;
    options.cert_file = chain;
    options.key_file = key;
    options.cipher_list = "GOST2012-GOST8912-GOST8912";
    // An OpenSSL cipher list governs TLS 1.2 and below. Without this cap a TLS 1.3 handshake could
    // pick a suite outside the list.
    options.max_version = TLS1_2_VERSION;
    return options;
}

// A profile in which nothing but the port depends on the row, so that each scene's failure comes
// from the one thing it changes afterwards.
tunnel_profile profile_for(unsigned short port)
{
    tunnel_profile p;
    p.remote_port = port;
    p.cert = certs().localhost_crt;
    p.key = certs().localhost_key;
    p.dh = certs().dh_pem;
    p.store = certs().store;
    // Turns on the event lines on standard output, which first_error_event searches.
    p.extra_args = {"--status"};
    return p;
}

// A store with the given client certificate files in MY and the GOST root in ROOT.
fs::path store_with(const std::vector<std::string>& client_files)
{
    const fs::path store = veltrak::test::per_test_folder("veltrak-kind-store");
    fs::create_directories(store / "MY");
    fs::create_directories(store / "ROOT");
    for (const std::string& file : client_files) {
        // The file keeps its own name in MY, so the files of one call need different names:
        // copy_file throws when the target exists.
        const fs::path to = store / "MY" / fs::path(file).filename();
        fs::copy_file(file, to);
        ::chmod(to.c_str(), 0600);
    }
    // The GOST root is there even when the client files are foreign. The server's own chain then
    // verifies, and the client certificate is what remains to fail.
    fs::copy_file(certs().ca_gost, store / "ROOT" / "ca-gost.crt");
    return store;
}

// The server has to be running before the profile is made, because its port goes into the profile.
failure_scene server_scene(veltrak::test::tls_server_options options)
{
    failure_scene scene;
    scene.tls = std::make_unique<veltrak::test::tls_test_server>(options);
    scene.profile = profile_for(scene.tls->port());
    return scene;
}

// The first list is what the tunnel can choose from, the second the authorities the server names
// in its request. The server verifies against the GOST root whatever it names. A foreign
// certificate with the foreign authority named is therefore chosen and then refused with
// unknown_ca, while the same certificate with only the GOST authority named is no match and gives
// no_client_cert.
failure_scene client_auth_scene(const std::vector<std::string>& client_files,
                                const std::vector<std::string>& advertised_cas)
{
    auto options = gost_server(certs().server_gost_chain, certs().server_gost_key);
    options.ca_file = certs().ca_gost;
    options.request_client_cert = true;
    options.require_client_cert = true;
    // These names guide the choice on the tunnel's side; acceptance is decided by ca_file above.
    options.client_ca_name_files = advertised_cas;
    failure_scene scene = server_scene(options);
    // The store replaces the shared one that server_scene put into the profile, so it has to be
    // set after that call.
    scene.store = store_with(client_files);
    scene.profile.store = scene.store.string();
    return scene;
}

// The GOST server certificate with one byte of its signature changed, in a file of the test's own.
std::string certificate_with_a_bad_signature()
{
    const fs::path folder = veltrak::test::per_test_folder("veltrak-kind-signature");
    fs::create_directories(folder);
    std::unique_ptr<BIO, decltype(&BIO_free)> in(BIO_new_file(certs().file("server-gost.crt").c_str(), "r"), BIO_free);
    std::unique_ptr<X509, decltype(&X509_free)> cert(PEM_read_bio_X509(in.get(), nullptr, nullptr, nullptr), X509_free);
    // With a null pointer i2d_X509 allocates the buffer itself, so it has to be released with
    // OPENSSL_free below.
    unsigned char* der = nullptr;
    const int length = i2d_X509(cert.get(), &der);
    // Flipping a bit always gives a different byte, for example 0x5a becomes 0x5b. No length or
    // earlier field changes, so the result still parses, and its public key still matches
    // server-gost.key, which the row loads with it.
    der[length - 1] ^= 0x01; // the signature is the last field
    // d2i_X509 moves the pointer it is given past the bytes it read. The copy takes that move, and
    // der still points at the start of the buffer when it is freed.
    const unsigned char* p = der;
    std::unique_ptr<X509, decltype(&X509_free)> changed(d2i_X509(nullptr, &p, length), X509_free);
    OPENSSL_free(der);
    const std::string file = (folder / "server-bad-signature.crt").string();
    // The BIO is freed as the function returns, which closes the file, so the certificate is
    // completely written before a server loads it.
    std::unique_ptr<BIO, decltype(&BIO_free)> out(BIO_new_file(file.c_str(), "w"), BIO_free);
    PEM_write_bio_X509(out.get(), changed.get());
    return file;
}

struct kind_case
{
    // Becomes the last part of the GoogleTest name, so it has to be unique in the table and made
    // of letters, digits and underscores.
    const char* name;
    // A function and not a ready scene: the servers start when the row's own test runs, not when
    // the table is built for registration.
    std::function<failure_scene()> scene;
    // Kept apart from the name because rows can share a kind, as the two client_cert_rejected rows
    // do with different alerts.
    const char* kind;
    std::vector<std::string> fields; // fragments the event holds besides its kind
};

// Gives the first line that begins with an error event, or an empty string if there is none, which
// the callers use as "not yet" or "no error". The search at position 0 can match only at the start
// of a line, so "event" has to be the object's first member, and other events are passed over.
std::string first_error_event(const std::string& output)
{
    std::istringstream lines(output);
    for (std::string line; std::getline(lines, line);)
        if (line.rfind("{\"event\":\"error\"", 0) == 0)
            return line;
    return {};
}

// Built once, on the first call. The scenes ask for certificates only when they are run, so
// building the table does not touch them.
const std::vector<kind_case>& cases()
{
    static const std::vector<kind_case> table = {
        {"untrusted_root",
         [] {
             // The subject expected below is localhost, the name the tunnel looks for, so the
             // issuer is what is wrong with this chain.
             return server_scene(
                 gost_server(certs().file("server-untrusted-chain.pem"), certs().file("server-untrusted.key")));
         },
         "untrusted_root",
         {"\"subject\":\"localhost\"", "\"issuer\":\"Veltrak Untrusted GOST CA\""}},
        {"name_mismatch",
         [] {
             // No expected name is set in the profile, so the tunnel checks for its usual
             // localhost, and the event has to give both that name and those in the certificate.
             return server_scene(
                 gost_server(certs().file("server-wrongname.crt"), certs().file("server-wrongname.key")));
         },
         "name_mismatch",
         {"\"expected\":\"localhost\"", "\"names\":[\"other.example\"]"}},
        {"server_cert_expired",
         [] {
             // The end date lies in the past for good, so the outcome does not depend on the day
             // of the run.
             return server_scene(gost_server(certs().file("server-expired.crt"), certs().file("server-expired.key")));
         },
         "server_cert_expired",
         {"\"not_after\":\"2021-01-01T00:00:00Z\""}},
        {"server_cert_revoked",
         [] {
             // The issuer fragment stops at the opening quote: the field has to be there, its text
             // is left open.
             return server_scene(gost_server(certs().file("server-revoked.crt"), certs().file("server-revoked.key")));
         },
         "server_cert_revoked",
         {"\"subject\":\"localhost\"", "\"issuer\":\""}},
        {"server_cert_bad_signature",
         [] { return server_scene(gost_server(certificate_with_a_bad_signature(), certs().file("server-gost.key"))); },
         "server_cert_bad_signature",
         {"\"subject\":\"localhost\""}},
        {"server_closed",
         [] {
             failure_scene scene;
             // The handler returns without reading or writing, so the tunnel never gets an answer
             // to its ClientHello. The address fragment below ends at the colon because the port
             // differs from run to run.
             scene.tcp = std::make_unique<veltrak::test::tcp_test_server>([](int) {});
             scene.profile = profile_for(scene.tcp->port());
             return scene;
         },
         "server_closed",
         {"\"address\":\"127.0.0.1:"}},
        {"client_cert_rejected_expired",
         [] { return client_auth_scene({certs().file("client-expired.pem")}, {}); },
         "client_cert_rejected",
         {"\"alert\":\"certificate_expired\""}},
        {"client_cert_rejected_unknown_ca",
         [] { return client_auth_scene({certs().client_foreign_pem}, {certs().ca_foreign}); },
         "client_cert_rejected",
         {"\"alert\":\"unknown_ca\""}},
        {"client_cert_ambiguous",
         [] {
             // Both authorities are named, so each of the two certificates fits and neither can be
             // preferred. The subjects are looked for separately, which leaves the order of the
             // candidates open.
             return client_auth_scene({certs().client_gost_pem, certs().client_foreign_pem},
                                      {certs().ca_gost, certs().ca_foreign});
         },
         "client_cert_ambiguous",
         {"\"candidates\":[{\"subject\":\"", "\"subject\":\"Veltrak Test Client\"",
          "\"subject\":\"Veltrak Foreign Client\"", "\"thumbprint\":\""}},
        {"no_client_cert",
         [] { return client_auth_scene({certs().client_foreign_pem}, {certs().ca_gost}); },
         "no_client_cert",
         {}},
        {"no_gost_suite",
         [] {
             // Filled in by hand because gost_server would set the GOST suite. This server has an
             // RSA certificate and one AES suite, and the version cap keeps TLS 1.3 from offering
             // a way round it.
             veltrak::test::tls_server_options options;
             options.cert_file = certs().server_rsa_chain;
             options.key_file = certs().server_rsa_key;
             options.cipher_list = "AES128-GCM-SHA256";
             options.max_version = TLS1_2_VERSION;
             return server_scene(options);
         },
         "no_gost_suite",
         {}},
        {"resolve_failed",
         [] {
             failure_scene scene;
             scene.profile = profile_for(443);
             // The top-level domain .invalid is reserved and never resolves, so no connection is
             // tried and the port above does not matter.
             scene.profile.remote_host = "no-such-host.invalid";
             return scene;
         },
         "resolve_failed",
         {"\"host\":\"no-such-host.invalid\""}},
        {"connect_failed",
         [] {
             failure_scene scene;
             // Nothing listens on this port, so the system refuses the connection at once and the
             // row does not wait for a time limit.
             scene.profile = profile_for(veltrak::test::free_loopback_port());
             return scene;
         },
         "connect_failed",
         {"\"address\":\"127.0.0.1:", "\"reason\":\"refused\""}},
        {"handshake_timeout",
         [] {
             failure_scene scene;
             // Takes the connection and never answers the ClientHello.
             scene.tcp = std::make_unique<veltrak::test::tcp_test_server>([](int fd) {
                 // The loop drains what the tunnel sends and holds the connection open until the
                 // tunnel closes it. Returning earlier would turn this row into server_closed.
                 char byte;
                 while (::read(fd, &byte, 1) > 0) {
                 }
             });
             scene.profile = profile_for(scene.tcp->port());
             return scene;
         },
         "handshake_timeout",
         {"\"seconds\":30"}},
    };
    return table;
}

class ConnectionErrorKind : public ::testing::TestWithParam<kind_case>
{
};

TEST_P(ConnectionErrorKind, IsNamedWithItsFields)
{
    const kind_case& row = GetParam();
    // Declared before the tunnel and so destroyed after it: the server stays up as long as the
    // tunnel can talk to it.
    failure_scene scene = row.scene();
    profile_tunnel tunnel(scene.profile);
    // Plain mode keeps the local side free of TLS, so the failure can only come from upstream.
    local_client client(tunnel.port(), local_mode::plain);
    client.send_all("GET / HTTP/1.0\r\n\r\n");
    // The limit has to exceed the 30 seconds that the handshake_timeout row needs; the other rows
    // leave the loop as soon as their event is there.
    ASSERT_TRUE(veltrak::test::eventually([&] { return !first_error_event(tunnel.standard_output()).empty(); },
                                          std::chrono::seconds(60)))
        << tunnel.standard_output() << tunnel.standard_error();
    const std::string event = first_error_event(tunnel.standard_output());
    // Conn is 1 because this is the tunnel's first client. The wording of the text is not checked,
    // only its place before the kind.
    EXPECT_EQ(event.rfind("{\"event\":\"error\",\"conn\":1,\"text\":\"", 0), 0u) << event;
    EXPECT_NE(event.find(",\"kind\":\"" + std::string(row.kind) + "\""), std::string::npos) << event;
    for (const std::string& field : row.fields)
        EXPECT_NE(event.find(field), std::string::npos) << field << " in " << event;
}

INSTANTIATE_TEST_SUITE_P(Kinds, ConnectionErrorKind, ::testing::ValuesIn(cases()),
                         [](const ::testing::TestParamInfo<kind_case>& test) { return std::string(test.param.name); });

// An expired certificate is no candidate beside a valid one: the valid one goes, nothing is ambiguous.
TEST(ClientCertificateChoice, ExpiredCertificateIsNoCandidateBesideAValidOne)
{
    failure_scene scene = client_auth_scene({certs().client_gost_pem, certs().file("client-expired.pem")}, {});
    // Only the store and the profile of this scene are used. Its server is replaced by one that
    // runs a data exchange after the handshake.
    scene.tls->stop();
    // The server's behaviour holds a reference to this state, so it is declared first and outlives
    // the server.
    exchange_server_state state;
    auto options = gost_server(certs().server_gost_chain, certs().server_gost_key);
    options.ca_file = certs().ca_gost;
    options.request_client_cert = true;
    options.require_client_cert = true;
    options.behaviour = [&state](SSL* ssl) { exchange_behaviour(ssl, state); };
    veltrak::test::tls_test_server server(options);
    scene.profile.remote_port = server.port();
    profile_tunnel tunnel(scene.profile);
    local_client client(tunnel.port(), local_mode::plain);
    client.send_all(exchange_header(1, 100, 100, 100, "notify"));
    client.send_payload(2, 100);
    // A matching digest shows that payload came back through the tunnel, so the handshake
    // succeeded with the certificate chosen.
    EXPECT_EQ(payload_digest(3, 100), client.receive_digest(100).first) << tunnel.standard_output();
    EXPECT_TRUE(server.last_client_cert_present());
    EXPECT_TRUE(first_error_event(tunnel.standard_output()).empty()) << tunnel.standard_output();
}

// Failures of the process itself: conn 0.
struct busy_port_directory : profile_directory
{
    using profile_directory::profile_directory;
    // Makes the port readable to tests that start tunnel_process themselves, where the process is
    // expected to exit or two of them share one directory.
    unsigned short port() const { return local_port; }
};

TEST(ProcessErrorKind, PortInUseNamesTheAddress)
{
    gost_upstream upstream;
    tunnel_profile profile = upstream.profile();
    profile.extra_args = {"--status"};
    busy_port_directory dir(profile);
    veltrak::test::tunnel_process first(dir.launch());
    // Without this wait either process could get the port first, and the second might be the one
    // that runs.
    ASSERT_TRUE(first.wait_listening(dir.port(), std::chrono::seconds(10)));
    veltrak::test::tunnel_process second(dir.launch());
    EXPECT_EQ(second.wait(), 1);
    const std::string event = first_error_event(second.standard_output());
    EXPECT_EQ(event.rfind("{\"event\":\"error\",\"conn\":0,\"text\":\"", 0), 0u) << second.standard_output();
    // One fragment for both fields, so the address has to follow the kind directly.
    EXPECT_NE(event.find(",\"kind\":\"port_in_use\",\"address\":\"127.0.0.1:" + std::to_string(dir.port()) + "\""),
              std::string::npos)
        << event;
}

TEST(ProcessErrorKind, UnusableLogPathIsToldAndTheTunnelRuns)
{
    gost_upstream upstream;
    tunnel_profile profile = upstream.profile();
    profile.extra_args = {"--status"};
    profile.log_file_exists = false;
    profile_tunnel tunnel(profile);
    // Read without waiting, so the event has to be out by the time the tunnel object is ready.
    const std::string event = first_error_event(tunnel.standard_output());
    EXPECT_EQ(event.rfind("{\"event\":\"error\",\"conn\":0,\"text\":\"Log file path error ", 0), 0u)
        << tunnel.standard_output();
    EXPECT_NE(event.find(",\"kind\":\"log_path\",\"path\":\""), std::string::npos) << event;
    // Unlike a busy port, which ends the process with exit code 1, a bad log path leaves the
    // tunnel running.
    EXPECT_TRUE(tunnel.running());
}

TEST(ProcessErrorKind, ClientCertChoiceNamingNothingIsNoClientCert)
{
    gost_upstream upstream;
    tunnel_profile profile = upstream.profile();
    profile.extra_args = {"--status"};
    profile.env = {{"VELTRAK_CLIENT_CERT", "no such certificate"}};
    busy_port_directory dir(profile);
    veltrak::test::tunnel_process tunnel(dir.launch());
    // The process ends by itself with no client ever connecting, so the choice is checked at
    // startup. The row of the same kind above meets it during a connection instead.
    EXPECT_EQ(tunnel.wait(), 1);
    const std::string event = first_error_event(tunnel.standard_output());
    EXPECT_NE(event.find(",\"kind\":\"no_client_cert\""), std::string::npos) << tunnel.standard_output();
}

// The profile's connect-timeout against a server that drops SYNs (a loopback port whose listen queue
// is full): the local client's connection ends within the limit plus a second, and the error event
// names the server (or the proxy) and the limit.
struct timeout_case
{
    const char* name;
    // Decides whether the silent port plays the proxy or the server itself.
    bool through_proxy;
    const char* kind;
};

// GoogleTest finds this by its name and prints the row's name in messages instead of the bytes of
// the struct.
void PrintTo(const timeout_case& c, std::ostream* out)
{
    *out << c.name;
}

class ConnectTimeout : public ::testing::TestWithParam<timeout_case>
{
};

TEST_P(ConnectTimeout, EndsTheClientWithinTheLimitAndNamesTheServer)
{
    const timeout_case& row = GetParam();
    constexpr int limit_seconds = 2;
    veltrak::test::full_listen_queue silent;
    const std::string silent_address = "127.0.0.1:" + std::to_string(silent.port());

    gost_upstream upstream;
    tunnel_profile profile = upstream.profile();
    profile.extra_args = {"--status"};
    profile.keys.emplace_back("connect-timeout", std::to_string(limit_seconds));
    // Through the proxy the profile keeps the port of the working upstream, so the silent proxy is
    // the only thing that can time out. Directly, the silent port takes the server's place.
    if (row.through_proxy)
        profile.keys.emplace_back("proxy", "http://" + silent_address);
    else
        profile.remote_port = silent.port();
    profile_tunnel tunnel(profile);

    local_client client(tunnel.port(), local_mode::plain);
    const auto sent = std::chrono::steady_clock::now();
    client.send_all("GET / HTTP/1.0\r\n\r\n");
    ASSERT_TRUE(client.ends_within(std::chrono::seconds(limit_seconds + 1))) << tunnel.diagnostics();
    const auto took = std::chrono::steady_clock::now() - sent;
    // With a limit of 2 the connection has to end between 1900 ms and 3 s. The 100 ms allow for a
    // tunnel that starts counting when it accepts the client, a moment before the clock is read
    // here.
    EXPECT_GE(took, std::chrono::milliseconds(limit_seconds * 1000 - 100)) << "ended before the limit";

    // The closed connection and the event reach the test by different ways, so the event may show
    // up a little later.
    ASSERT_TRUE(veltrak::test::eventually([&] { return !first_error_event(tunnel.standard_output()).empty(); },
                                          std::chrono::seconds(5)))
        << tunnel.standard_output();
    const std::string event = first_error_event(tunnel.standard_output());
    EXPECT_NE(event.find("no connection within " + std::to_string(limit_seconds) + " s (connect-timeout)"),
              std::string::npos)
        << event;
    EXPECT_NE(event.find(",\"kind\":\"" + std::string(row.kind) + "\""), std::string::npos) << event;
    // The two rows name the silent address under different fields, and the seconds field is asked
    // for only in the direct one.
    if (row.through_proxy) {
        EXPECT_NE(event.find("\"proxy\":\"" + silent_address + "\""), std::string::npos) << event;
    } else {
        EXPECT_NE(event.find("\"address\":\"" + silent_address + "\""), std::string::npos) << event;
        EXPECT_NE(event.find("\"seconds\":" + std::to_string(limit_seconds)), std::string::npos) << event;
    }
    // The same sentence goes to standard error, so a reader without --status learns the limit too.
    EXPECT_NE(tunnel.standard_error().find("no connection within " + std::to_string(limit_seconds) + " s"),
              std::string::npos)
        << tunnel.standard_error();
}

INSTANTIATE_TEST_SUITE_P(Upstream, ConnectTimeout,
                         ::testing::Values(timeout_case{"Direct", false, "connect_timeout"},
                                           timeout_case{"Proxy", true, "proxy_unreachable"}),
                         [](const ::testing::TestParamInfo<timeout_case>& test) {
                             return std::string(test.param.name);
                         });

} // namespace
