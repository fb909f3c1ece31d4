// Data through the tunnel, both ways, byte for byte: local clients in plain TCP and in TLS 1.2/1.3,
// a GOST TLS 1.2 server with client-certificate authentication behind it.
#include "e2e_fixture.h"

#include <gtest/gtest.h>

#include <csignal>

#include <iostream>
#include <thread>
#include <tuple>
#include <vector>

using namespace e2e;

namespace {

struct transfer_case
{
    std::uint64_t up;
    std::uint64_t down;
    std::size_t chunk; // plaintext bytes per upstream record
};

class TransferTest : public ::testing::TestWithParam<std::tuple<local_mode, transfer_case>>
{
protected:
    static void SetUpTestSuite()
    {
        upstream = new gost_upstream();
        tunnel = new profile_tunnel(upstream->profile());
    }
    static void TearDownTestSuite()
    {
        delete tunnel;
        delete upstream;
        tunnel = nullptr;
        upstream = nullptr;
    }

    static gost_upstream* upstream;
    static profile_tunnel* tunnel;
    static int next_id;
};

gost_upstream* TransferTest::upstream = nullptr;
profile_tunnel* TransferTest::tunnel = nullptr;
int TransferTest::next_id = 1;

TEST_P(TransferTest, BothDirectionsArriveByteForByte)
{
    const local_mode mode = std::get<0>(GetParam());
    const transfer_case c = std::get<1>(GetParam());
    exchange_result r = run_exchange(*upstream, tunnel->port(), mode, next_id++, c.up, c.down, c.chunk);
    EXPECT_EQ(r.upload_received, r.upload_sent);
    EXPECT_EQ(r.download_bytes, c.down);
    EXPECT_EQ(r.download_received, r.download_expected);
    EXPECT_TRUE(r.ended) << "the tunnel closes after the server's close-notify";
}

const transfer_case transfer_cases[] = {
    {1, 1, 16384},           // smallest
    {9009, 9009, 9009},      // one full relay read each way
    {9010, 16384, 16384},    // one record larger than the relay buffer
    {100000, 100000, 16384}, // several maximum records per read, records split across reads
    {123457, 77777, 1000},   // many small records per read
    {3 * 1024 * 1024 + 1, 5 * 1024 * 1024 + 3, 16384},
    {64ull * 1024 * 1024, 64ull * 1024 * 1024, 16384},
};

std::string case_name(const ::testing::TestParamInfo<TransferTest::ParamType>& info)
{
    const transfer_case c = std::get<1>(info.param);
    return std::string(to_string(std::get<0>(info.param))) + "_up" + std::to_string(c.up) + "_down" +
           std::to_string(c.down) + "_records" + std::to_string(c.chunk);
}

INSTANTIATE_TEST_SUITE_P(LocalModes, TransferTest,
                         ::testing::Combine(::testing::Values(local_mode::plain, local_mode::tls12, local_mode::tls13),
                                            ::testing::ValuesIn(transfer_cases)),
                         case_name);

// An ordinary download of many records, split across reads, and an ordinary end, in every local
// mode: nothing in it is worth a warning, so a log at the warning level stays empty of them.
TEST(OrdinaryConnection, WritesNoWarning)
{
    gost_upstream upstream;
    tunnel_profile profile = upstream.profile();
    profile.log_level = 1;
    profile_tunnel tunnel(profile);
    int id = 1;
    for (const local_mode mode : {local_mode::plain, local_mode::tls12, local_mode::tls13}) {
        const exchange_result r = run_exchange(upstream, tunnel.port(), mode, id++, 20000, 1024 * 1024, 16384);
        EXPECT_EQ(r.download_received, r.download_expected) << to_string(mode);
        EXPECT_TRUE(r.ended) << to_string(mode);
    }
    tunnel.signal(SIGTERM);
    EXPECT_EQ(0, tunnel.wait());
    const std::string log = tunnel.log();
    EXPECT_EQ(std::string::npos, log.find("(warning)")) << log;
    EXPECT_EQ(std::string::npos, log.find("(error)")) << log;
}

// Connections on several I/O threads at once, in every local mode: each arrives byte for byte, and
// an orderly stop still ends them all and the process.
TEST(Threads, ManyConnectionsAtOnceOnSeveralThreadsArriveByteForByte)
{
    gost_upstream upstream;
    tunnel_profile profile = upstream.profile();
    profile.env.push_back({"VELTRAK_IO_THREADS", "4"});
    profile.log_level = 2; // the thread count is told at info
    profile_tunnel tunnel(profile);

    constexpr int connections = 24;
    const local_mode modes[] = {local_mode::plain, local_mode::tls12, local_mode::tls13};
    std::vector<exchange_result> results(connections);
    std::vector<std::string> failures(connections);
    std::vector<std::thread> clients;
    for (int i = 0; i < connections; ++i)
        clients.emplace_back([&, i] {
            try {
                results[i] = run_exchange(upstream, tunnel.port(), modes[i % 3], 500 + i, 150001 + 1000 * i,
                                          250007 + 777 * i, i % 2 ? 16384 : 1000);
            } catch (const std::exception& e) {
                failures[i] = e.what();
            }
        });
    for (auto& client : clients)
        client.join();
    for (int i = 0; i < connections; ++i) {
        SCOPED_TRACE("connection " + std::to_string(i) + ", " + to_string(modes[i % 3]));
        EXPECT_EQ(failures[i], "");
        EXPECT_EQ(results[i].upload_received, results[i].upload_sent);
        EXPECT_EQ(results[i].download_received, results[i].download_expected);
        EXPECT_TRUE(results[i].ended);
    }

    // One connection left open on some thread when the stop comes.
    local_client open(tunnel.port(), local_mode::tls12);
    open.send_all(exchange_header(600, 10, 10, 1000, "notify"));
    tunnel.stop();
    EXPECT_EQ(tunnel.exit_status(), 0) << tunnel.describe_end();
    EXPECT_EQ(occurrences(tunnel.log(), "4 I/O threads"), 1u);
    if (::testing::Test::HasFailure())
        std::cerr << "the tunnel's log:\n" << tunnel.log();
}

TEST(LocalTls, NegotiatesTheVersionTheClientAsksFor)
{
    gost_upstream upstream;
    profile_tunnel tunnel(upstream.profile());
    local_client tls12(tunnel.port(), local_mode::tls12);
    EXPECT_EQ(tls12.negotiated_version(), "TLSv1.2");
    local_client tls13(tunnel.port(), local_mode::tls13);
    EXPECT_EQ(tls13.negotiated_version(), "TLSv1.3");
}

} // namespace
