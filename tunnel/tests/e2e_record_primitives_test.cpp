// The tunnel's own GOST record primitives against `openssl s_server` running the GOST engine's:
// one session per suite carries 64 MiB each way at once, byte for byte, and the fallback setting
// puts the engine's primitives back.
#include "e2e_support.h"

#include "eventually.h"
#include "gost_s_server.h"
#include "test_certs.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <thread>
#include <vector>

using namespace e2e;

namespace {

// Each case starts a GOST server, points a tunnel at it, and moves `bytes` each way through one
// plain local client. A thread feeds the server, a second drains the client, and the main thread
// sends, so both directions are loaded together. The payloads are generated from a seed and an
// offset in pieces of at most 1 MiB, so neither stream is held whole, and both are compared by
// digest. After the shutdown the tunnel's log must name the primitives the case expects.
constexpr std::uint64_t mib = 1024 * 1024;

std::string file_digest(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    digest d;
    std::vector<char> chunk(1 << 20);
    // The last read usually falls short and fails the stream, yet gcount() still holds what it
    // got; without the second test that tail would be left out of the digest. A file of 2.5 MiB
    // gives two full chunks and one of half a MiB.
    while (in.read(chunk.data(), static_cast<std::streamsize>(chunk.size())) || in.gcount() > 0)
        d.update(chunk.data(), static_cast<std::size_t>(in.gcount()));
    return d.hex();
}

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
    veltrak::test::gost_s_server server(c.suite);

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
        // The step runs after the body, so `at` moves by the size just sent. A failed send ends
        // the thread early, and the size check after the joins reports the shortfall.
        for (std::uint64_t at = 0; at < c.bytes; at += chunk.size()) {
            chunk.resize(std::min<std::uint64_t>(mib, c.bytes - at));
            payload_bytes(2, at, chunk);
            if (!server.send(chunk.data(), chunk.size()))
                return;
        }
    });

    local_client client(tunnel->port(), local_mode::plain);
    std::pair<std::string, std::uint64_t> downloaded;
    // Reading needs its own thread: if the upload had to finish first, unread download data could
    // fill the buffers and hold the session up. `downloaded` may be read only after the join.
    std::thread client_receives([&] { downloaded = client.receive_digest(c.bytes); });
    digest uploaded;
    client.send_all("G", 1);
    uploaded.update("G", 1);
    std::vector<char> chunk;
    // The letter already counts as one byte, so the payload is one byte shorter: for 64 MiB, 63
    // full chunks and one of 1048575 bytes. Writing the test as `at + 1` keeps the unsigned
    // arithmetic from wrapping when `bytes` is 0.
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
    // The client's sends can return while data is still on its way, so the file is hashed only
    // after the full size has arrived.
    EXPECT_TRUE(veltrak::test::eventually([&] { return server.received_size() >= c.bytes; }, std::chrono::seconds(120)))
        << server.received_size() << " of " << c.bytes << " bytes arrived; " << server.errors();
    EXPECT_EQ(file_digest(server.received_file()), uploaded.hex());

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
