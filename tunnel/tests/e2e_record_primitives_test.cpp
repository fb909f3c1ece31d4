// The tunnel's own GOST record primitives against `openssl s_server` running the GOST engine's:
// one session per suite carries 64 MiB each way at once, byte for byte, and the fallback setting
// puts the engine's primitives back.
#include "e2e_support.h"

#include "eventually.h"
#include "loopback_port.h"
#include "test_certs.h"
#include "tunnel_process.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

using namespace e2e;

namespace {

constexpr std::uint64_t mib = 1024 * 1024;

// `openssl s_server` with the GOST engine: sends what the test writes into its standard input,
// writes what it receives to stdout.txt in its folder. One connection.
class openssl_gost_server
{
public:
    explicit openssl_gost_server(const std::string& suite)
    {
        const auto& certs = veltrak::test::generated_test_certs();
        std::signal(SIGPIPE, SIG_IGN); // a server that ended fails the write instead of the test process
        char pattern[] = "/tmp/veltrak-sserver-XXXXXX";
        dir = mkdtemp(pattern);
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0)
            throw std::runtime_error("pipe failed");
        input = fds[1];
        listen_port = veltrak::test::free_loopback_port();
        veltrak::test::tunnel_launch launch;
        launch.binary = "/usr/bin/openssl";
        launch.args = {"s_server", "-quiet",
                       "-naccept", "1",
                       "-accept",  "127.0.0.1:" + std::to_string(listen_port),
                       "-cert",    certs.server_gost_chain,
                       "-key",     certs.server_gost_key,
                       "-CAfile",  certs.ca_gost,
                       "-Verify",  "1",
                       "-tls1_2",  "-cipher",
                       suite};
        launch.workdir = dir;
        launch.env = {{"OPENSSL_CONF", certs.gost_conf}};
        launch.stdin_descriptor = fds[0];
        process = std::make_unique<veltrak::test::tunnel_process>(launch);
        ::close(fds[0]);
        if (!process->wait_listening(listen_port, std::chrono::seconds(10)))
            throw std::runtime_error("s_server does not listen: " + process->standard_error());
    }

    ~openssl_gost_server()
    {
        close_input();
        process.reset();
        std::error_code ignored;
        std::filesystem::remove_all(dir, ignored);
    }

    unsigned short port() const { return listen_port; }

    // What s_server sends; it ends the session when its input ends, so the input stays open.
    bool send(const char* data, std::size_t size)
    {
        while (size > 0) {
            const ssize_t n = ::write(input, data, size);
            if (n <= 0)
                return false;
            data += n;
            size -= static_cast<std::size_t>(n);
        }
        return true;
    }
    void close_input()
    {
        if (input >= 0)
            ::close(input);
        input = -1;
    }

    std::uint64_t received_size() const
    {
        std::error_code ignored;
        const auto size = std::filesystem::file_size(dir + "/stdout.txt", ignored);
        return ignored ? 0 : size;
    }
    std::string received_digest() const
    {
        std::ifstream in(dir + "/stdout.txt", std::ios::binary);
        digest d;
        std::vector<char> chunk(1 << 20);
        while (in.read(chunk.data(), static_cast<std::streamsize>(chunk.size())) || in.gcount() > 0)
            d.update(chunk.data(), static_cast<std::size_t>(in.gcount()));
        return d.hex();
    }
    std::string errors() const { return process->standard_error(); }

private:
    std::string dir;
    int input = -1;
    unsigned short listen_port = 0;
    std::unique_ptr<veltrak::test::tunnel_process> process;
};

struct live_case
{
    const char* name;
    const char* suite;
    std::uint64_t bytes;    // each way
    const char* primitives; // VELTRAK_GOST_PRIMITIVES, empty: not set
    const char* log_line;
};

void PrintTo(const live_case& c, std::ostream* os)
{
    *os << c.name;
}

class LiveSession : public ::testing::TestWithParam<live_case>
{
};

TEST_P(LiveSession, CarriesBothDirectionsAtOnceByteForByte)
{
    const live_case& c = GetParam();
    openssl_gost_server server(c.suite);

    tunnel_profile profile;
    profile.remote_port = server.port();
    const auto& certs = veltrak::test::generated_test_certs();
    profile.cert = certs.localhost_crt;
    profile.key = certs.localhost_key;
    profile.dh = certs.dh_pem;
    profile.store = certs.store;
    profile.log_level = 2;
    if (*c.primitives)
        profile.env = {{"VELTRAK_GOST_PRIMITIVES", c.primitives}};
    auto tunnel = std::make_unique<profile_tunnel>(profile);

    // The server's stream: payload 2; the client's: a letter (plain TCP towards the tunnel) and payload 1.
    std::thread server_sends([&] {
        std::vector<char> chunk;
        for (std::uint64_t at = 0; at < c.bytes; at += chunk.size()) {
            chunk.resize(std::min<std::uint64_t>(mib, c.bytes - at));
            payload_bytes(2, at, chunk);
            if (!server.send(chunk.data(), chunk.size()))
                return;
        }
    });

    local_client client(tunnel->port(), local_mode::plain);
    std::pair<std::string, std::uint64_t> downloaded;
    std::thread client_receives([&] { downloaded = client.receive_digest(c.bytes); });
    digest uploaded;
    client.send_all("G", 1);
    uploaded.update("G", 1);
    std::vector<char> chunk;
    for (std::uint64_t at = 0; at + 1 < c.bytes; at += chunk.size()) {
        chunk.resize(std::min<std::uint64_t>(mib, c.bytes - 1 - at));
        payload_bytes(1, at, chunk);
        client.send_all(chunk.data(), chunk.size());
        uploaded.update(chunk.data(), chunk.size());
    }
    client_receives.join();
    server_sends.join();
    EXPECT_EQ(downloaded.second, c.bytes);
    EXPECT_EQ(downloaded.first, payload_digest(2, c.bytes));
    EXPECT_TRUE(veltrak::test::eventually([&] { return server.received_size() >= c.bytes; }, std::chrono::seconds(120)))
        << server.received_size() << " of " << c.bytes << " bytes arrived; " << server.errors();
    EXPECT_EQ(server.received_digest(), uploaded.hex());

    client.close();
    server.close_input();
    tunnel->stop();
    EXPECT_NE(tunnel->log().find(c.log_line), std::string::npos) << tunnel->log();
}

constexpr const char* ours = "GOST record primitives: veltrak's";
constexpr const char* engines = "GOST record primitives: the GOST engine's (VELTRAK_GOST_PRIMITIVES=engine)";

const live_case live_cases[] = {
    {"Gost28147", "GOST2012-GOST8912-GOST8912", 64 * mib, "", ours},
    {"Kuznyechik", "GOST2012-KUZNYECHIK-KUZNYECHIKOMAC", 64 * mib, "", ours},
    {"Magma", "GOST2012-MAGMA-MAGMAOMAC", 64 * mib, "", ours},
    {"KuznyechikOnTheEnginesPrimitives", "GOST2012-KUZNYECHIK-KUZNYECHIKOMAC", 4 * mib, "engine", engines},
};

INSTANTIATE_TEST_SUITE_P(Suites, LiveSession, ::testing::ValuesIn(live_cases),
                         [](const ::testing::TestParamInfo<live_case>& test) { return std::string(test.param.name); });

} // namespace
