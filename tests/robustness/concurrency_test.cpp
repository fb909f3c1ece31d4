// Many clients at once, each moving chunks of random sizes through the tunnel to a GOST echo server
// and back: every byte of every connection comes back unchanged and in order.
#include "descriptor_baseline.h"
#include "gost_echo_upstream.h"
#include "local_tls_client.h"
#include "loopback_client.h"
#include "robust_profile.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <random>
#include <thread>
#include <vector>

using namespace std::chrono_literals;
using veltrak::test::eventually;

namespace {

// One row of the table at the end: each client is one thread with one connection. Chunk sizes are
// taken modulo largest_chunk, so it must not be 0.
struct concurrency_case
{
    const char* name;
    int clients;
    int chunks_per_client;
    std::size_t largest_chunk;
    int tls_every; // every n-th client speaks TLS to the tunnel; 0: none
};

// GoogleTest finds this overload through the argument's type and shows the case by name in its
// messages instead of dumping the struct's bytes.
void PrintTo(const concurrency_case& c, std::ostream* out)
{
    *out << c.name;
}

class Concurrency : public testing::TestWithParam<concurrency_case>
{
};

TEST_P(Concurrency, EveryByteComesBackInOrder)
{
    const concurrency_case& c = GetParam();
    auto upstream = start_gost_echo_upstream();
    veltrak::test::profile_tunnel tunnel(robust_profile(upstream->port()));
    const descriptor_baseline baseline(tunnel);

    // One slot per client, all made before the threads start. A thread writes only its own slot
    // and the main thread reads them after the joins, so no lock is needed.
    std::vector<std::string> failures(static_cast<std::size_t>(c.clients));
    std::atomic<int> connected{0};
    std::vector<std::thread> clients;
    for (int i = 0; i < c.clients; ++i) {
        clients.emplace_back([&, i] {
            // A fixed seed per client makes sizes and payload seeds the same on every run, yet
            // different between clients.
            std::mt19937 random(static_cast<unsigned>(1000 + i));
            // With tls_every 2 and 100 clients, the even indices 0 to 98 speak TLS, 50 in all. The
            // test for 0 comes first because the remainder by 0 is undefined.
            const bool tls = c.tls_every > 0 && i % c.tls_every == 0;
            std::unique_ptr<loopback_client> plain;
            std::unique_ptr<local_tls_client> secure;
            if (tls)
                secure = std::make_unique<local_tls_client>(tunnel.port());
            else
                plain = std::make_unique<loopback_client>(tunnel.port());
            // Counted even when the TLS set-up failed, so one such client does not keep the others
            // waiting for the full 30 s; echo_failure reports it afterwards.
            ++connected;
            // All connections are open before any moves data, so the relays really overlap.
            eventually([&] { return connected == c.clients; }, 30s);
            for (int k = 0; k < c.chunks_per_client; ++k) {
                // For a largest_chunk of 2000 this gives 1 to 2000, never an empty chunk.
                const std::size_t size = 1 + random() % c.largest_chunk;
                const std::string payload = plain_payload(size, static_cast<unsigned>(random()));
                // Only the plain client is given a time limit here; the TLS client set its own on
                // the socket when it was constructed.
                const std::string failure = tls ? echo_failure(*secure, payload) : echo_failure(*plain, payload, 60s);
                if (!failure.empty()) {
                    failures[static_cast<std::size_t>(i)] = std::string(tls ? "TLS " : "plain ") + "chunk " +
                                                            std::to_string(k) + " of " + std::to_string(size) +
                                                            " bytes: " + failure;
                    return;
                }
            }
        });
    }
    for (auto& t : clients)
        t.join();

    int failed = 0;
    // The count goes up for each failed client, but only the first five are printed: with 7
    // failures, five messages appear and the check below reports 7.
    for (int i = 0; i < c.clients; ++i)
        if (!failures[static_cast<std::size_t>(i)].empty() && ++failed <= 5)
            ADD_FAILURE() << "client " << i << ": " << failures[static_cast<std::size_t>(i)];
    EXPECT_EQ(failed, 0);
    // The connections were owned by the thread functions, so the joins above guarantee that they
    // are closed before the descriptors are compared.
    EXPECT_TRUE(baseline.settles(15s));
}

// The name becomes part of the test's name, so it must be unique and hold only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(Robustness, Concurrency,
                         testing::Values(concurrency_case{"HundredPlainClientsSmallChunks", 100, 20, 2000, 0},
                                         concurrency_case{"HundredPlainClientsLargeChunks", 100, 6, 65536, 0},
                                         concurrency_case{"HundredClientsHalfOverLocalTls", 100, 6, 40000, 2}),
                         [](const testing::TestParamInfo<concurrency_case>& test) { return test.param.name; });

} // namespace
