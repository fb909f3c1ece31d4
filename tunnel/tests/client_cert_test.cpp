// The client certificate the tunnel presents to nginx (GOST TLS 1.2), with a store of two
// certificates, without a terminal and without VELTRAK_CLIENT_CERT: the profile key client-cert,
// else the server's request decides; and files brought in with veltrak-certs.

#include "client_cert_files.h"
#include "loopback_port.h"
#include "nginx_test_server.h"
#include "per_test_folder.h"
#include "test_certs.h"
#include "tunnel_process.h"

#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using namespace veltrak::test;

namespace {

// Returns the SHA-1 of the certificate's DER form as 40 lowercase hex digits without separators.
// The tests use it both as a value for client-cert and as text to look for in the tunnel's
// messages. PEM_read_X509 passes over blocks of other types, so a private key in the same file
// does not matter.
std::string thumbprint_of(const std::string& pem_path)
{
    FILE* file = std::fopen(pem_path.c_str(), "r");
    X509* cert = file ? PEM_read_X509(file, nullptr, nullptr, nullptr) : nullptr;
    if (file)
        std::fclose(file);
    unsigned char digest[20];
    unsigned length = 0;
    X509_digest(cert, EVP_sha1(), digest, &length);
    X509_free(cert);
    std::string hex;
    // Two digits and the terminating zero. "%02x" keeps leading zeros: the byte 0x0a becomes "0a",
    // so the length stays two digits per byte.
    char pair[3];
    for (unsigned i = 0; i < length; ++i) {
        std::snprintf(pair, sizeof(pair), "%02x", digest[i]);
        hex += pair;
    }
    return hex;
}

// One plain HTTP request through the tunnel; the whole answer (empty when the tunnel closed).
std::string request_through(unsigned short port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
        ::close(fd);
        // Not empty, so a port that refuses the connection is told apart from a tunnel that
        // accepted and then closed.
        return "connect failed";
    }
    // HTTP/1.0 without keep-alive makes nginx close after its answer; the loop below then ends at
    // the end of the stream instead of at the poll timeout.
    const std::string request = "GET / HTTP/1.0\r\nHost: localhost\r\n\r\n";
    ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    std::string answer;
    char buffer[4096];
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        // The 20 seconds apply to each wait, not to the whole answer. A timeout returns what has
        // arrived so far, possibly nothing.
        if (::poll(&p, 1, 20000) <= 0)
            break;
        const ssize_t n = ::recv(fd, buffer, sizeof(buffer), 0);
        if (n <= 0)
            break;
        answer.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return answer;
}

// The body line nginx sends: "dn=<subject>".
std::string dn_in(const std::string& answer)
{
    const auto at = answer.find("dn=");
    // Without a line end, find gives npos and the oversized count is cut by substr at the end of
    // the string. An answer without "dn=" is kept whole behind "no answer: ", so "HTTP/1.1 400 Bad
    // Request..." can still be compared.
    return at == std::string::npos ? "no answer: " + answer : answer.substr(at, answer.find('\n', at) - at);
}

// Gives each test its own folder, home, store path and tunnel process. The order matters: set
// store if the default does not fit, start nginx, then call start_tunnel, because the profile
// needs nginx's port and launch copies store into the environment.
class client_cert : public ::testing::Test
{
protected:
    void SetUp() override
    {
        certs = &generated_test_certs();
        dir = per_test_folder("veltrak-client-cert");
        fs::create_directories(dir / "home");
        store = certs->store_two;
    }
    void TearDown() override
    {
        // The process goes before the folder, which is its working directory and holds its log.
        tunnel.reset();
        fs::remove_all(dir);
    }

    // Writes the profile and returns how to run the tunnel, without running it. Each call takes a
    // new local port and overwrites the profile, so a test can launch several times with different
    // values.
    tunnel_launch launch(unsigned short remote_port, const std::string& client_cert_value)
    {
        local_port = free_loopback_port();
        // The stream is a temporary: it is closed at the end of this statement, so the profile is
        // complete on disk before the tunnel reads it. An empty client_cert_value leaves the key
        // out altogether, which is the case of no choice.
        std::ofstream(dir / "veltrak.conf")
            << "[Test]\n"
            << "log-file = " << (dir / "tunnel.log").string() << "\n"
            << "remote-host = 127.0.0.1\n"
            << "remote-port = " << remote_port << "\n"
            << "local-host = 127.0.0.1\n"
            << "local-port = " << local_port << "\n"
            << "cn = localhost\n"
            << "log-level = 3\n"
            << (client_cert_value.empty() ? "" : "client-cert = " + client_cert_value + "\n");
        // Opening in the default mode creates the log or cuts it to zero length, so text from an
        // earlier launch in the same test cannot satisfy a later check.
        std::ofstream(dir / "tunnel.log").flush();
        tunnel_launch l;
        l.binary = VELTRAK_BINARY;
        l.args = {"--config", "veltrak.conf", "-s", "Test"};
        l.workdir = dir.string();
        l.env = {{"VELTRAK_CERT_STORE", store}, {"HOME", (dir / "home").string()}};
        return l;
    }

    // Returns once the tunnel listens. ASSERT_TRUE leaves only this function, so after a failure
    // the calling test still goes on with its requests.
    void start_tunnel(unsigned short remote_port, const std::string& client_cert_value = "")
    {
        tunnel = std::make_unique<tunnel_process>(launch(remote_port, client_cert_value));
        ASSERT_TRUE(tunnel->wait_listening(local_port, std::chrono::seconds(10))) << tunnel->standard_error();
    }

    const test_certs* certs = nullptr;
    fs::path dir;
    std::string store;
    unsigned short local_port = 0;
    std::unique_ptr<tunnel_process> tunnel;
};

// nginx at TLS 1.2 with the GOST server certificate; verify_client and client_ca as nginx takes them.
nginx_server_options gost_tls12(const std::string& verify_client, const std::string& client_ca)
{
    nginx_server_options options;
    options.protocols = "TLSv1.2";
    options.verify_client = verify_client;
    options.client_ca = client_ca;
    return options;
}

// The issuer is a pointer to member, not a path: the table is set up apart from the fixture, and
// the path is read through certs when the test runs.
struct request_case
{
    const char* name;
    const char* verify_client;
    std::string test_certs::*client_ca; // the issuers the request names; nullptr: none
    const char* expected_dn;
};

class client_cert_by_request : public client_cert, public ::testing::WithParamInterface<request_case>
{
};

TEST_P(client_cert_by_request, two_certificates_and_no_choice_follow_the_servers_request)
{
    const request_case& c = GetParam();
    nginx_test_server nginx(gost_tls12(c.verify_client, c.client_ca ? certs->*c.client_ca : ""));
    start_tunnel(nginx.port());
    EXPECT_EQ(c.expected_dn, dn_in(request_through(local_port))) << tunnel->standard_error();
    // The choice holds for the next connection too.
    EXPECT_EQ(c.expected_dn, dn_in(request_through(local_port)));
    EXPECT_TRUE(tunnel->running());
}

// The first two rows differ only in the issuer named, and that alone changes the certificate
// presented. With optional_no_ca nginx asks for a certificate without insisting that it verifies.
// In the last row a bare "dn=" means that nginx saw no client certificate.
INSTANTIATE_TEST_SUITE_P(servers, client_cert_by_request,
                         ::testing::Values(request_case{"required_from_gost_ca", "on", &test_certs::ca_gost,
                                                        "dn=CN=Veltrak Test Client"},
                                           request_case{"required_from_foreign_ca", "on", &test_certs::ca_foreign,
                                                        "dn=CN=Veltrak Foreign Client"},
                                           request_case{"optional_from_foreign_ca", "optional_no_ca",
                                                        &test_certs::ca_foreign, "dn=CN=Veltrak Foreign Client"},
                                           request_case{"not_requested", "", nullptr, "dn="}),
                         [](const auto& test) { return std::string(test.param.name); });

// A store without a usable client certificate: a server that asks for none is reached; one that
// asks is told nothing, and the tunnel says where it looked and why each file was left out.
struct empty_store_case
{
    const char* name;
    const char* verify_client;
    bool my_folder; // MY with a certificate without key and a key others can read
    // Only the beginning of what dn_in returns.
    const char* expected_dn;
    // Texts that must each be in the log, in whatever order; "%s" stands for the store folder.
    std::vector<std::string> says;
};

class client_cert_empty_store : public client_cert, public ::testing::WithParamInterface<empty_store_case>
{
};

TEST_P(client_cert_empty_store, connects_without_a_certificate_or_says_why_there_is_none)
{
    const empty_store_case& c = GetParam();
    const fs::path own = dir / "store";
    fs::create_directories(own);
    // The ROOT folder is kept from the usual store, so only the client certificates differ from
    // the other tests. Without my_folder no MY is made at all, which is what "does not exist"
    // checks.
    fs::copy(fs::path(certs->store_two) / "ROOT", own / "ROOT");
    if (c.my_folder) {
        fs::create_directories(own / "MY");
        fs::copy_file(certs->file("client-gost.crt"), own / "MY" / "client-gost.crt");
        fs::copy_file(certs->client_gost_pem, own / "MY" / "open-key.pem");
        // Mode 0644: the file has both a certificate and its key, and only the read rights of
        // group and others make it unusable.
        fs::permissions(own / "MY" / "open-key.pem", fs::perms::owner_read | fs::perms::owner_write |
                                                         fs::perms::group_read | fs::perms::others_read);
    }
    store = own.string();
    nginx_test_server nginx(gost_tls12(c.verify_client, certs->ca_gost));
    start_tunnel(nginx.port());
    const std::string seen = dn_in(request_through(local_port));
    // rfind from position 0 can match only at the start: it gives 0 for a prefix and npos
    // otherwise. Equality would not do, since the 400 answer goes on with headers and a body.
    EXPECT_EQ(0u, seen.rfind(c.expected_dn, 0)) << seen << tunnel->standard_error();
    tunnel->stop();
    const std::string err = tunnel->standard_error();
    EXPECT_EQ(std::string::npos, err.find("Do not select a certificate")) << err;
    // nginx finishes the handshake and answers 400 itself: the reason is in the tunnel's log.
    std::ifstream in(dir / "tunnel.log");
    const std::string log((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    for (std::string text : c.says) {
        // Replaces the two characters of "%s" once per text, so "the store %s/MY" becomes the real
        // path of MY in this test's folder.
        if (const auto at = text.find("%s"); at != std::string::npos)
            text.replace(at, 2, own.string());
        EXPECT_NE(std::string::npos, log.find(text)) << text << "\n" << log;
    }
}

INSTANTIATE_TEST_SUITE_P(
    stores, client_cert_empty_store,
    ::testing::Values(
        empty_store_case{"no_folder_not_requested", "", false, "dn=", {}},
        empty_store_case{"no_folder_required",
                         "on",
                         false,
                         "no answer: HTTP/1.1 400 Bad Request",
                         {"(warning)\t: No client certificate sent: the server asks for a client certificate and "
                          "the store %s/MY does not exist"}},
        empty_store_case{"unusable_files_not_requested", "", true, "dn=", {}},
        empty_store_case{"unusable_files_required",
                         "on",
                         true,
                         "no answer: HTTP/1.1 400 Bad Request",
                         {"the store %s/MY holds none it accepts:", "client-gost.crt: no private key",
                          "open-key.pem: skipped: its private key is readable by others; fix it with: chmod 600"}}),
    [](const auto& test) { return std::string(test.param.name); });

// The store is read for every connection; a file it skips is told once, not once per connection.
TEST_F(client_cert, a_skipped_store_file_is_logged_once)
{
    const fs::path own = dir / "store";
    fs::create_directories(own / "MY");
    fs::copy(fs::path(certs->store) / "ROOT", own / "ROOT");
    fs::copy_file(certs->client_gost_pem, own / "MY" / "client.pem");
    // Set explicitly, so that this key is readable by its owner alone whatever mode the source
    // file has.
    fs::permissions(own / "MY" / "client.pem", fs::perms::owner_read | fs::perms::owner_write);
    fs::copy_file(certs->client_foreign_pem, own / "MY" / "open-key.pem");
    fs::permissions(own / "MY" / "open-key.pem", fs::perms::owner_read | fs::perms::owner_write |
                                                     fs::perms::group_read | fs::perms::others_read);
    store = own.string();
    nginx_test_server nginx(gost_tls12("on", certs->ca_gost));
    start_tunnel(nginx.port());
    // All three requests go through one process, so the store is read three times and open-key.pem
    // is met each time.
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ("dn=CN=Veltrak Test Client", dn_in(request_through(local_port))) << tunnel->standard_error();
    tunnel->stop();
    std::ifstream in(dir / "tunnel.log");
    const std::string log((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::string skipped = "open-key.pem skipped: its private key is readable by others";
    const auto first = log.find(skipped);
    EXPECT_NE(std::string::npos, first) << log;
    // Looks for a second occurrence after the first. If there was no first, npos + 1 wraps to 0
    // and the search covers the whole log.
    EXPECT_EQ(std::string::npos, log.find(skipped, first + 1)) << log;
}

// A request that names no issuer fits both: the connection fails and says how to choose.
TEST_F(client_cert, a_request_both_fit_fails_the_connection_with_the_candidates)
{
    nginx_test_server nginx(gost_tls12("optional_no_ca", ""));
    start_tunnel(nginx.port());
    // Exactly empty: neither an nginx page nor "connect failed" may come back.
    EXPECT_EQ("", request_through(local_port));
    tunnel->stop();
    const std::string err = tunnel->standard_error();
    EXPECT_NE(std::string::npos, err.find("The server accepts 2 of your client certificates")) << err;
    EXPECT_NE(std::string::npos, err.find("client-cert")) << err;
    EXPECT_NE(std::string::npos, err.find(thumbprint_of(certs->client_foreign_pem))) << err;
    EXPECT_NE(std::string::npos, err.find(thumbprint_of(certs->client_gost_pem))) << err;
    EXPECT_NE(std::string::npos, err.find("issued by Veltrak Foreign GOST CA")) << err;
    // Only the century is checked, so the test does not depend on the day the certificates were
    // generated.
    EXPECT_NE(std::string::npos, err.find("valid to 20")) << err;
    EXPECT_EQ(std::string::npos, err.find("Do not select a certificate")) << err;
}

TEST_F(client_cert, the_profile_key_names_the_certificate_by_thumbprint_or_subject_part)
{
    nginx_test_server nginx(gost_tls12("optional_no_ca", ""));
    start_tunnel(nginx.port(), thumbprint_of(certs->client_foreign_pem));
    EXPECT_EQ("dn=CN=Veltrak Foreign Client", dn_in(request_through(local_port))) << tunnel->standard_error();
    tunnel->stop();

    // The case differs from the subject "Veltrak Test Client", so this passes only if case is
    // ignored. "Veltrak Foreign Client" does not contain the text, which leaves one match.
    start_tunnel(nginx.port(), "veltrak TEST client");
    EXPECT_EQ("dn=CN=Veltrak Test Client", dn_in(request_through(local_port))) << tunnel->standard_error();
    tunnel->stop();
    // start_tunnel replaced the process object, so this is the output of the second run only.
    const std::string report = tunnel->standard_output();
    EXPECT_NE(std::string::npos, report.find("client-cert: veltrak TEST client")) << report;
}

TEST_F(client_cert, a_profile_key_that_names_none_or_several_stops_the_start)
{
    // "nobody" is in neither subject, "Client" is in both: none and several.
    for (const char* value : {"nobody", "Client"}) {
        // Built directly, since start_tunnel would wait for a port that is never opened. No nginx
        // is needed either, because the program ends before it serves a connection.
        tunnel = std::make_unique<tunnel_process>(launch(free_loopback_port(), value));
        EXPECT_EQ(1, tunnel->wait(std::chrono::seconds(20))) << value;
        const std::string err = tunnel->standard_error();
        EXPECT_EQ(0u, err.find(std::string("Error: client-cert \"") + value + "\" names ")) << err;
        // One line end means that the whole report is a single line.
        EXPECT_EQ(1, std::count(err.begin(), err.end(), '\n')) << err;
    }
}

struct import_case
{
    const char* name;
    // Selects the PFX file from the generated set at run time, as client_ca does in request_case.
    std::string client_cert_files::*file;
};

class client_cert_imported : public client_cert, public ::testing::WithParamInterface<import_case>
{
};

// A store made only by veltrak-certs: the roots from a PKCS#7 bundle, the key from the user's PFX.
TEST_P(client_cert_imported, pkcs12_brought_in_with_veltrak_certs_is_presented)
{
    const client_cert_files& files = generated_client_cert_files();
    // Only the path is set; the folder is left for the tool to create.
    store = (dir / "store").string();
    // Assignments before a shell command hold for that command alone, so the test's own
    // environment stays as it is. The quotes keep paths with spaces whole.
    const std::string env = "VELTRAK_CERT_STORE='" + store + "' HOME='" + (dir / "home").string() + "' ";
    const std::string tool = std::string("'") + VELTRAK_CERTS_BINARY + "' ";
    // With --yes and input from /dev/null, no question can hold up the test. The result is 0 only
    // if the tool itself succeeded.
    ASSERT_EQ(
        0, std::system((env + tool + "add-root --yes '" + files.roots_p7b + "' > /dev/null 2>&1 < /dev/null").c_str()));
    // The member access binds first: this reads files.*(GetParam().file).
    ASSERT_EQ(0, std::system((env + tool + "import --password-file '" + files.password_file + "' '" +
                              files.*GetParam().file + "' > /dev/null 2>&1 < /dev/null")
                                 .c_str()));

    nginx_test_server nginx(gost_tls12("on", certs->ca_gost));
    start_tunnel(nginx.port());
    EXPECT_EQ("dn=CN=Veltrak Test Client", dn_in(request_through(local_port))) << tunnel->standard_error();
}

// Three containers with one expected subject: how the PFX is protected must not change which
// certificate nginx sees.
INSTANTIATE_TEST_SUITE_P(files, client_cert_imported,
                         ::testing::Values(import_case{"aes", &client_cert_files::p12_aes},
                                           import_case{"legacy", &client_cert_files::p12_legacy},
                                           import_case{"gost89_streebog_mac", &client_cert_files::p12_gost89}),
                         [](const auto& test) { return std::string(test.param.name); });

} // namespace
