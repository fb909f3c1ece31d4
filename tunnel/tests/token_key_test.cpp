// A client key on a PKCS#11 token (SoftHSM built with GOST, the key generated on it) against nginx
// that demands a client certificate from the token's CA: every GOST suite, the PIN from a file or
// the panel's pipe, a wrong PIN, a missing token, a token pulled out and plugged back in, two keys
// on the token, the certificate found in the store, and a slow token beside other traffic.

#include "loopback_port.h"
#include "nginx_test_server.h"
#include "per_test_folder.h"
#include "softhsm_token.h"
#include "test_certs.h"
#include "tunnel_process.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
using namespace veltrak::test;

namespace {

// The label in plain form and the URI must name the same token: the space is written %20 in the
// URI, and its object part matches the "Client Key" that SetUp puts on the token.
const char* const token_label = "Veltrak Token";
const char* const token_uri = "pkcs11:token=Veltrak%20Token;object=Client%20Key";
const char* const pin = "4711";

// One HTTP/1.1 connection through the tunnel, kept open between requests.
class http_connection
{
public:
    // A failed connect raises nothing here. It is kept in connected, and get() reports it as text,
    // so that a test can tell "no one listens" from "accepted, then closed".
    explicit http_connection(unsigned short port)
    {
        fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(port);
        connected = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
    }
    ~http_connection() { ::close(fd); }

    // GET / and its answer's body line; empty when the tunnel closed the connection.
    std::string get()
    {
        if (!connected)
            return "connect failed";
        // The request asks for no close, so under HTTP/1.1 a later get() can use the same
        // connection. MSG_NOSIGNAL keeps a send to a closed peer from killing the test process
        // with SIGPIPE; recv then shows the end.
        const std::string request = "GET / HTTP/1.1\r\nHost: localhost\r\n\r\n";
        ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
        std::string answer;
        char buffer[4096];
        // The answer may arrive in pieces cut anywhere, so reading goes on until a line end
        // follows "dn=", the last field of the body line. With "dn=CN=Velt" at the end of the
        // buffer, the loop waits for more.
        while (answer.find("dn=") == std::string::npos || answer.find('\n', answer.find("dn=")) == std::string::npos) {
            pollfd p{fd, POLLIN, 0};
            // The 30 seconds bound each wait for data, not the whole answer. A silent tunnel
            // therefore yields what has arrived so far, perhaps nothing, instead of hanging the
            // test.
            if (::poll(&p, 1, 30000) <= 0)
                return answer;
            const ssize_t n = ::recv(fd, buffer, sizeof(buffer), 0);
            // Zero is an orderly close, a negative value an error such as a reset. If either comes
            // before the first byte, the result is the empty string.
            if (n <= 0)
                return answer;
            answer.append(buffer, static_cast<std::size_t>(n));
        }
        // Drops the response headers and the line end: what remains runs from "cipher=" through
        // "dn=...", which the suite test compares as a whole.
        const auto at = answer.find("cipher=");
        return answer.substr(at, answer.find('\n', at) - at);
    }

private:
    int fd = -1;
    bool connected = false;
};

std::string get_once(unsigned short port)
{
    // The temporary closes its socket once the answer is there, so every call makes a new
    // connection through the tunnel, unlike a http_connection that a test keeps.
    return http_connection(port).get();
}

nginx_server_options demanding_token_ca(const std::string& ciphers = "")
{
    nginx_server_options options;
    options.protocols = "TLSv1.2";
    // With "on", nginx asks for a client certificate and checks it against client_ca, so
    // "client=SUCCESS" in an answer means that the tunnel presented one and proved it holds the
    // key.
    options.verify_client = "on";
    options.client_ca = generated_test_certs().ca_gost;
    options.ciphers = ciphers;
    return options;
}

// Gives each test its own folder with a token, a PIN file and a certificate store. Tests adjust
// these first and then start the tunnel, either through start_tunnel or by changing what launch
// returns, for example to add arguments.
class token_key : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // A skip in SetUp keeps the test body from running, but TearDown still runs, with dir
        // empty and no tunnel.
        if (softhsm_token::module_path().empty())
            GTEST_SKIP() << softhsm_token::missing_text();
        certs = &generated_test_certs();
        dir = per_test_folder("veltrak-token");
        fs::create_directories(dir / "home");
        // No key file anywhere: MY is empty, ROOT trusts the servers' CA.
        fs::create_directories(dir / "store" / "MY");
        fs::create_directories(dir / "store" / "ROOT");
        fs::copy_file(certs->ca_gost, dir / "store" / "ROOT" / "ca-gost.crt");
        token = std::make_unique<softhsm_token>(dir.string());
        token->create_token(token_label, pin);
        // The id is the raw byte 1, which a PKCS#11 URI writes as id=%01. The subject name given
        // last is what nginx later reports as dn=CN=Veltrak Token Client.
        token_cert = token->provision(token_label, pin, "Client Key", "\x01", "Veltrak Token Client");
        write_pin_file(pin);
    }
    void TearDown() override
    {
        // The tunnel goes before the folder, since its working directory, configuration, log and
        // store are all in there.
        tunnel.reset();
        if (!dir.empty())
            fs::remove_all(dir);
    }

    void write_pin_file(const std::string& text)
    {
        // The path is the same on each call, so a second call replaces the PIN. It is also kept
        // for with_pin_file, which has to be called after this.
        pin_file = (dir / "pin").string();
        // The temporary stream is closed at the end of the statement, so the PIN is on disk before
        // any tunnel starts. The mode is then set to 0600 because the tunnel refuses a PIN file
        // that others can read.
        std::ofstream(pin_file) << text << "\n";
        ::chmod(pin_file.c_str(), 0600);
    }

    // The module behind the test shim: slow signatures, logins counted.
    std::string shim_module(int sign_ms = 0)
    {
        // launch copies these variables into the tunnel's environment, so this has to run first.
        // Calling it as an argument of launch or start_tunnel is enough, since arguments are
        // evaluated before the body.
        extra_env = {{"VELTRAK_SHIM_TARGET", softhsm_token::module_path()},
                     {"VELTRAK_SHIM_LOGIN_LOG", (dir / "logins").string()},
                     {"VELTRAK_SHIM_SIGN_LOG", (dir / "signatures").string()}};
        // Without a delay the variable is not set at all, and only the logs are asked for.
        if (sign_ms > 0)
            extra_env.push_back({"VELTRAK_SHIM_SIGN_MS", std::to_string(sign_ms)});
        // The tunnel gets the shim's path as its pkcs11-module, while VELTRAK_SHIM_TARGET names
        // the real module behind it.
        return VELTRAK_PKCS11_SHIM;
    }

    // Writes the configuration and describes the process, but starts nothing, so a caller can
    // still add arguments or a standard input.
    tunnel_launch launch(unsigned short remote_port, const std::string& client_cert,
                         const std::string& module = softhsm_token::module_path())
    {
        // Kept in the fixture for get_once and wait_listening. Each launch picks a new port, so
        // after a second one local_port belongs to the newer tunnel.
        local_port = free_loopback_port();
        std::ofstream(dir / "veltrak.conf") << "[Test]\n"
                                            << "log-file = " << (dir / "tunnel.log").string() << "\n"
                                            << "remote-host = 127.0.0.1\n"
                                            << "remote-port = " << remote_port << "\n"
                                            << "local-host = 127.0.0.1\n"
                                            << "local-port = " << local_port << "\n"
                                            << "cn = localhost\n"
                                            << "log-level = 3\n"
                                            << "client-cert = " << client_cert << "\n"
                                            << "pkcs11-module = " << module << "\n";
        tunnel_launch l;
        l.binary = VELTRAK_BINARY;
        // The relative name works because the process starts in dir, where the configuration was
        // just written.
        l.args = {"--config", "veltrak.conf", "-s", "Test"};
        l.workdir = dir.string();
        l.env = {
            {"VELTRAK_CERT_STORE", (dir / "store").string()}, {"HOME", (dir / "home").string()}, token->environment()};
        l.env.insert(l.env.end(), extra_env.begin(), extra_env.end());
        return l;
    }

    // Starts the query part of the URI, so the URI passed in must not have one yet:
    // "pkcs11:token=Veltrak%20Token;id=%02" becomes the same text followed by "?pin-source=file:"
    // and the path.
    std::string with_pin_file(const std::string& uri) const { return uri + "?pin-source=file:" + pin_file; }

    void start_tunnel(unsigned short remote_port, const std::string& client_cert,
                      const std::string& module = softhsm_token::module_path())
    {
        tunnel = std::make_unique<tunnel_process>(launch(remote_port, client_cert, module));
        // Waiting for the port keeps a test's first connection from racing the start. On failure
        // the message carries how the process ended and what it wrote.
        ASSERT_TRUE(tunnel->wait_listening(local_port, std::chrono::seconds(20)))
            << tunnel->describe_end() << tunnel->standard_error();
    }

    std::string shim_log(const char* name) const
    {
        // A file that does not exist reads as an empty string, so an empty log means that the shim
        // recorded no such call. Line ends are kept, which lets tests compare the exact number of
        // entries.
        std::ifstream in(dir / name);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    std::string logins() const { return shim_log("logins"); }

    const test_certs* certs = nullptr;
    fs::path dir;
    std::unique_ptr<softhsm_token> token;
    std::string token_cert;
    std::string pin_file;
    // Empty unless shim_module was called for this test.
    std::vector<std::pair<std::string, std::string>> extra_env;
    unsigned short local_port = 0;
    std::unique_ptr<tunnel_process> tunnel;
};

struct suite_case
{
    const char* suite;
    const char* server; // file stem of the server's certificate and key
};

// Adds the parameter to the same fixture, so every suite gets a fresh token, folder and tunnel.
class token_key_suite : public token_key, public ::testing::WithParamInterface<suite_case>
{
};

TEST_P(token_key_suite, the_token_signs_the_handshake)
{
    // The server is given this one suite only, so a handshake that succeeds has to use it.
    nginx_server_options options = demanding_token_ca(GetParam().suite);
    const std::string server = GetParam().server;
    options.certificates = {{certs->file(server + ".crt"), certs->file(server + ".key")}};
    nginx_test_server nginx(options);
    start_tunnel(nginx.port(), with_pin_file(token_uri));
    // Comparing the whole line checks four things at once: the suite, the protocol, that nginx
    // verified the certificate, and that it is the one provisioned on the token.
    EXPECT_EQ(std::string("cipher=") + GetParam().suite + " protocol=TLSv1.2 client=SUCCESS dn=CN=Veltrak Token Client",
              get_once(local_port))
        << tunnel->standard_error() << nginx.error_log();
}

INSTANTIATE_TEST_SUITE_P(gost_suites, token_key_suite,
                         ::testing::Values(suite_case{"GOST2012-KUZNYECHIK-KUZNYECHIKOMAC", "server-gost"},
                                           suite_case{"GOST2012-MAGMA-MAGMAOMAC", "server-gost"},
                                           suite_case{"IANA-GOST2012-GOST8912-GOST8912", "server-gost"},
                                           suite_case{"LEGACY-GOST2012-GOST8912-GOST8912", "server-gost"},
                                           suite_case{"GOST2001-GOST89-GOST89", "server-gost2001"}),
                         [](const auto& test) {
                             // GoogleTest takes only letters, digits and underscores in a
                             // parameter name, so GOST2012-MAGMA-MAGMAOMAC becomes
                             // GOST2012_MAGMA_MAGMAOMAC.
                             std::string name = test.param.suite;
                             std::replace(name.begin(), name.end(), '-', '_');
                             return name;
                         });

// Handshakes at once share the one token; each is signed.
TEST_F(token_key, concurrent_handshakes_all_get_signatures)
{
    nginx_server_options options = demanding_token_ca();
    // A resumed session would need no signature; without resumption all eight connections need one
    // from the token.
    options.resumption = false;
    nginx_test_server nginx(options);
    start_tunnel(nginx.port(), with_pin_file(token_uri));
    // The launch policy async below gives each request its own thread. A deferred one would run
    // only at get(), one after the other.
    std::vector<std::future<std::string>> answers;
    for (int i = 0; i < 8; ++i)
        answers.push_back(std::async(std::launch::async, [this] { return get_once(local_port); }));
    for (auto& answer : answers)
        EXPECT_NE(std::string::npos, answer.get().find("client=SUCCESS dn=CN=Veltrak Token Client"))
            << tunnel->standard_error();
}

TEST_F(token_key, a_wrong_pin_stops_the_start_after_one_try)
{
    write_pin_file("0000");
    // Nothing has to listen on the remote port: the start is expected to end at the token, before
    // any connection is made.
    tunnel_launch l = launch(free_loopback_port(), with_pin_file(token_uri), shim_module());
    l.args.push_back("--status");
    tunnel = std::make_unique<tunnel_process>(l);
    EXPECT_EQ(1, tunnel->wait(std::chrono::seconds(30)));
    const std::string err = tunnel->standard_error();
    EXPECT_NE(std::string::npos, err.find("the token \"Veltrak Token\" rejected the PIN")) << err;
    // The PIN that was tried must not show up in messages, nor in the status event checked below.
    EXPECT_EQ(std::string::npos, err.find("0000")) << err;
    // The comparison covers the whole log, so a second try would add a line and fail. Repeated
    // wrong PINs can lock a token.
    EXPECT_EQ("login rv=0xa0\n", logins()); // CKR_PIN_INCORRECT, once
    // The panel asks for the PIN again on this kind.
    const std::string out = tunnel->standard_output();
    EXPECT_NE(std::string::npos, out.find("rejected the PIN")) << out;
    // Picks the one error event out of the status output. The assertion has to come before substr,
    // which throws when given npos as its start.
    const std::size_t event = out.find("{\"event\":\"error\"");
    ASSERT_NE(std::string::npos, event) << out;
    const std::string line = out.substr(event, out.find('\n', event) - event);
    EXPECT_NE(std::string::npos, line.find(",\"kind\":\"token_pin\"}")) << line;
    EXPECT_EQ(std::string::npos, line.find("0000")) << line;
}

TEST_F(token_key, a_pin_neither_piped_nor_in_a_file_is_a_pin_error)
{
    // The plain URI has no pin-source and no --pin-fd is passed, so the tunnel has no way to get
    // the PIN.
    tunnel_launch l = launch(free_loopback_port(), token_uri);
    l.args.push_back("--status");
    tunnel = std::make_unique<tunnel_process>(l);
    EXPECT_EQ(1, tunnel->wait(std::chrono::seconds(30)));
    const std::string out = tunnel->standard_output();
    EXPECT_NE(std::string::npos, out.find("needs its PIN")) << out;
    EXPECT_NE(std::string::npos, out.find(",\"kind\":\"token_pin\"}")) << out;
}

TEST_F(token_key, an_absent_token_is_no_pin_error)
{
    tunnel_launch l =
        launch(free_loopback_port(), "pkcs11:token=Absent%20Token;object=Client%20Key?pin-source=file:" + pin_file);
    l.args.push_back("--status");
    tunnel = std::make_unique<tunnel_process>(l);
    EXPECT_EQ(1, tunnel->wait(std::chrono::seconds(30)));
    const std::string out = tunnel->standard_output();
    EXPECT_NE(std::string::npos, out.find("\"event\":\"error\"")) << out;
    EXPECT_EQ(std::string::npos, out.find("token_pin")) << out;
}

TEST_F(token_key, a_token_that_is_not_plugged_in_stops_the_start)
{
    tunnel = std::make_unique<tunnel_process>(
        launch(free_loopback_port(), "pkcs11:token=Absent%20Token;object=Client%20Key?pin-source=file:" + pin_file));
    EXPECT_EQ(1, tunnel->wait(std::chrono::seconds(30)));
    const std::string err = tunnel->standard_error();
    EXPECT_NE(std::string::npos, err.find("the token \"Absent Token\" is not plugged in")) << err;
}

TEST_F(token_key, a_pin_file_others_can_read_is_refused)
{
    ::chmod(pin_file.c_str(), 0644);
    // The shim is used here for its login log alone: that it stays empty shows the PIN from the
    // refused file never reached the token.
    tunnel = std::make_unique<tunnel_process>(launch(free_loopback_port(), with_pin_file(token_uri), shim_module()));
    EXPECT_EQ(1, tunnel->wait(std::chrono::seconds(30)));
    const std::string err = tunnel->standard_error();
    EXPECT_NE(std::string::npos, err.find("readable by others; fix it with: chmod 600 " + pin_file)) << err;
    EXPECT_EQ("", logins());
}

// A pin-source that is no regular file is refused at once: a FIFO without a writer would block the
// start for ever, an endless device would never end its line.
TEST_F(token_key, a_pin_source_that_is_no_regular_file_is_refused_at_once)
{
    const std::string fifo = (dir / "pin.fifo").string();
    // Mode 0600 rules out the refusal for a file readable by others, leaving the kind of file as
    // the reason.
    ASSERT_EQ(0, ::mkfifo(fifo.c_str(), 0600));
    for (const std::string& source : {fifo, std::string("/dev/zero")}) {
        tunnel = std::make_unique<tunnel_process>(
            launch(free_loopback_port(), std::string(token_uri) + "?pin-source=file:" + source));
        // The time limit is part of the check: a tunnel that blocked on the FIFO or kept reading
        // the device would not have ended by then.
        EXPECT_EQ(1, tunnel->wait(std::chrono::seconds(20))) << source << ": " << tunnel->describe_end();
        const std::string err = tunnel->standard_error();
        EXPECT_NE(std::string::npos, err.find("the PIN file " + source + " is no regular file")) << err;
    }
}

TEST_F(token_key, pulled_out_and_plugged_back_in_while_running)
{
    // Every new connection a full handshake: a resumed session needs no signature.
    nginx_server_options options = demanding_token_ca();
    options.resumption = false;
    nginx_test_server nginx(options);
    start_tunnel(nginx.port(), with_pin_file(token_uri));
    // Its handshake is done while the token is still there, so later requests on it need no
    // further signature.
    http_connection open(local_port);
    ASSERT_NE(std::string::npos, open.get().find("client=SUCCESS")) << tunnel->standard_error();

    // Moving the token's storage aside and leaving an empty directory plays the part of pulling it
    // out, with the keys intact for the return.
    const fs::path away = dir / "tokens-away";
    fs::rename(token->token_dir(), away);
    fs::create_directories(token->token_dir());
    // The open connection goes on; a new one fails and names the token.
    EXPECT_NE(std::string::npos, open.get().find("client=SUCCESS"));
    // Empty means that the tunnel accepted the connection and closed it without an answer; a
    // tunnel that no longer listened would give "connect failed".
    EXPECT_EQ("", get_once(local_port));
    // The message may be written after the client sees the close, so it is polled for.
    EXPECT_TRUE(eventually([&] { return tunnel->standard_error().find("\"Veltrak Token\"") != std::string::npos; },
                           std::chrono::seconds(10)))
        << tunnel->standard_error();
    EXPECT_TRUE(tunnel->running());

    fs::remove(token->token_dir());
    fs::rename(away, token->token_dir());
    // The same process serves this connection, so the tunnel has to find the token again without a
    // restart.
    EXPECT_NE(std::string::npos, get_once(local_port).find("client=SUCCESS dn=CN=Veltrak Token Client"))
        << tunnel->standard_error();
}

TEST_F(token_key, two_keys_on_the_token_are_told_apart_by_the_uri)
{
    token->provision(token_label, pin, "Second Key", "\x02", "Veltrak Token Second");
    nginx_test_server nginx(demanding_token_ca());
    // Selects by id alone, with %02 standing for the byte 2 given to provision above.
    start_tunnel(nginx.port(), with_pin_file("pkcs11:token=Veltrak%20Token;id=%02"));
    EXPECT_NE(std::string::npos, get_once(local_port).find("dn=CN=Veltrak Token Second")) << tunnel->standard_error();
    tunnel->stop();

    // Naming only the token leaves two: the start stops and lists them.
    tunnel =
        std::make_unique<tunnel_process>(launch(free_loopback_port(), with_pin_file("pkcs11:token=Veltrak%20Token")));
    EXPECT_EQ(1, tunnel->wait(std::chrono::seconds(30)));
    const std::string err = tunnel->standard_error();
    EXPECT_NE(std::string::npos, err.find("holds 2 private keys")) << err;
    // The listed URIs carry both object and id, percent-encoded, so each names exactly one of the
    // two keys.
    EXPECT_NE(std::string::npos, err.find("pkcs11:token=Veltrak%20Token;object=Client%20Key;id=%01")) << err;
    EXPECT_NE(std::string::npos, err.find("pkcs11:token=Veltrak%20Token;object=Second%20Key;id=%02")) << err;
}

TEST_F(token_key, a_certificate_in_the_store_with_the_tokens_public_key_is_used)
{
    // Here the certificate for the token's key is issued separately and written to MY, without a
    // key file beside it. The public key is what ties the two together.
    const std::string public_key =
        token->generate_key(token_label, pin, "Bare Key", "\x03", (dir / "bare.pub.pem").string());
    softhsm_token::issue_certificate(public_key, "Veltrak Store Copy", certs->ca_gost, certs->file("ca-gost.key"),
                                     (dir / "store" / "MY" / "bare.crt").string());
    nginx_test_server nginx(demanding_token_ca());
    start_tunnel(nginx.port(), with_pin_file("pkcs11:token=Veltrak%20Token;object=Bare%20Key"));
    // This subject name was given only to the certificate in the store, so seeing it at nginx
    // proves where the certificate came from.
    EXPECT_NE(std::string::npos, get_once(local_port).find("dn=CN=Veltrak Store Copy")) << tunnel->standard_error();
}

// The control panel writes the PIN into a pipe the tunnel reads once.
TEST_F(token_key, the_pin_comes_over_the_panels_pipe)
{
    nginx_test_server nginx(demanding_token_ca());
    int pipe_ends[2];
    ASSERT_EQ(0, ::pipe(pipe_ends));
    const std::string line = std::string(pin) + "\n";
    // One short line fits in the pipe's buffer, so the write does not block although no one reads
    // yet. Closing the write end afterwards lets the reader see the end of input after the line.
    ASSERT_EQ(static_cast<ssize_t>(line.size()), ::write(pipe_ends[1], line.data(), line.size()));
    ::close(pipe_ends[1]);
    tunnel_launch l = launch(nginx.port(), token_uri, shim_module());
    // Descriptor 0 is the child's standard input, which is set to the read end of the pipe. The
    // test closes its own copy once the process has been started.
    l.args.push_back("--pin-fd");
    l.args.push_back("0");
    l.stdin_descriptor = pipe_ends[0];
    tunnel = std::make_unique<tunnel_process>(l);
    ::close(pipe_ends[0]);
    ASSERT_TRUE(tunnel->wait_listening(local_port, std::chrono::seconds(20))) << tunnel->standard_error();
    EXPECT_NE(std::string::npos, get_once(local_port).find("client=SUCCESS dn=CN=Veltrak Token Client"))
        << tunnel->standard_error();
    // One successful login, result 0, covers both the start and the handshake; the PIN is not
    // needed a second time.
    EXPECT_EQ("login rv=0x0\n", logins());
}

// A token that takes long to sign holds up only the handshake that waits for it.
TEST_F(token_key, a_slow_signature_does_not_hold_other_connections)
{
    nginx_server_options options = demanding_token_ca();
    options.resumption = false;
    nginx_test_server nginx(options);
    // Each signature now takes three seconds, including the one for the open connection's own
    // handshake, which is over before the second begins.
    start_tunnel(nginx.port(), with_pin_file(token_uri), shim_module(3000));
    http_connection open(local_port);
    ASSERT_NE(std::string::npos, open.get().find("client=SUCCESS")) << tunnel->standard_error();

    // Set by the second connection's thread and read by this one, hence atomic.
    std::atomic<bool> second_done{false};
    auto second = std::async(std::launch::async, [&] {
        std::string answer = get_once(local_port);
        second_done = true;
        return answer;
    });
    // Until the second handshake's signature is under way on the token.
    EXPECT_TRUE(eventually([&] { return shim_log("signatures") == "sign\nsign\n"; }, std::chrono::seconds(20)));
    for (int i = 0; i < 5; ++i)
        EXPECT_NE(std::string::npos, open.get().find("client=SUCCESS"));
    // Still false after five answers, so these were served while the second handshake was waiting.
    // Had the signature blocked the tunnel, they would have come only after it.
    EXPECT_FALSE(second_done.load()) << "the second handshake ended before the open connection's requests";
    EXPECT_NE(std::string::npos, second.get().find("client=SUCCESS"));
}

} // namespace
