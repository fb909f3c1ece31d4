// More clients than the tunnel has descriptors for: it serves whom it can, does not spin on the
// failing accept, blames no server for its own shortage, and serves again once clients leave.
#include "descriptor_baseline.h"
#include "gost_echo_upstream.h"
#include "loopback_client.h"
#include "robust_profile.h"

#include "eventually.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

using namespace std::chrono_literals;

namespace {

TEST(DescriptorLimit, TwoHundredClientsOnSixtyFourDescriptors)
{
    auto upstream = start_gost_echo_upstream();
    veltrak::test::profile_tunnel tunnel(robust_profile(upstream->port(), 64));
    const descriptor_baseline baseline(tunnel);

    constexpr int client_count = 200;
    std::vector<std::unique_ptr<loopback_client>> clients;
    for (int i = 0; i < client_count; ++i) {
        clients.push_back(std::make_unique<loopback_client>(tunnel.port()));
        clients.back()->send_all(plain_payload(2000, static_cast<unsigned>(i)));
    }

    // Each client gets its echo back intact, or nothing at all.
    std::atomic<int> served{0};
    std::atomic<int> corrupted{0};
    std::vector<std::thread> readers;
    for (int i = 0; i < client_count; ++i) {
        readers.emplace_back([&, i] {
            const std::string expected = plain_payload(2000, static_cast<unsigned>(i));
            const std::string back = clients[static_cast<std::size_t>(i)]->read_exact(expected.size(), 8s);
            if (back == expected)
                ++served;
            else if (expected.compare(0, back.size(), back) != 0)
                ++corrupted;
        });
    }
    for (auto& t : readers)
        t.join();
    EXPECT_GT(served, 0);
    EXPECT_EQ(corrupted, 0);
    // A server certificate checked while no descriptor was left is still checked against the trust
    // anchors read before.
    const std::string log = tunnel.log();
    EXPECT_EQ(log.find("CERT_E_UNTRUSTEDROOT"), std::string::npos) << tunnel.diagnostics();
    EXPECT_EQ(log.find("Error authenticate"), std::string::npos) << tunnel.diagnostics();

    // At the limit, with clients still waiting in the backlog, the tunnel waits instead of retrying
    // the accept in a loop.
    const long cpu_before = tunnel.cpu_milliseconds();
    // The window in which its CPU time is measured: the quiet is what is under test.
    std::this_thread::sleep_for(2s);
    EXPECT_LT(tunnel.cpu_milliseconds() - cpu_before, 400) << "the tunnel spins at the descriptor limit";
    ASSERT_TRUE(tunnel.running()) << tunnel.describe_end();

    // The clients that waited in the backlog sent their bytes before leaving, so each still costs
    // an upstream session once accepted.
    clients.clear();
    EXPECT_TRUE(baseline.settles(40s));
    // The tunnel may rest at its baseline while the kernel still queues left clients for it to
    // accept; a newcomer behind them can still meet the shortage, and is told so by a close.
    std::string first_failure;
    EXPECT_TRUE(veltrak::test::eventually(
        [&] {
            first_failure = echo_failure(tunnel.port(), plain_payload(10000, 499), 10s);
            return first_failure.empty();
        },
        40s))
        << first_failure << "\n"
        << tunnel.diagnostics();
    // Descriptors are free again: new clients are served.
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(echo_failure(tunnel.port(), plain_payload(10000, static_cast<unsigned>(500 + i)), 10s), "")
            << "client " << i << " after the others left\n"
            << tunnel.diagnostics();
}

} // namespace
