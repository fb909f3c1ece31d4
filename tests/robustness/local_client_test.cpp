// Local clients that misbehave: they send nothing, never read, or reset mid-transfer. The tunnel
// bounds what each costs (time, memory, descriptors) and keeps serving everybody else.
#include "descriptor_baseline.h"
#include "gost_echo_upstream.h"
#include "loopback_client.h"
#include "robust_profile.h"

#include "eventually.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

using namespace std::chrono_literals;

namespace {

// The tunnel's bound on a local client's first bytes and TLS handshake, plus slack for a loaded machine.
constexpr auto local_handshake_bound = 60s + 20s;

class LocalClients : public testing::Test
{
protected:
    std::unique_ptr<veltrak::test::tls_test_server> upstream = start_gost_echo_upstream();
    veltrak::test::profile_tunnel tunnel{robust_profile(upstream->port())};
    const descriptor_baseline baseline{tunnel};
};

struct silent_client
{
    const char* name;
    std::string sends; // then nothing more
};

TEST_F(LocalClients, SilentClientsAreClosedByTheTimeBound)
{
    const silent_client kinds[] = {
        {"connects and sends nothing", ""},
        {"starts a TLS hello and stops", std::string("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03", 11)},
        {"sends a single non-letter byte", std::string("\x00", 1)},
    };
    std::vector<std::unique_ptr<loopback_client>> silent;
    std::vector<const char*> names;
    for (const auto& kind : kinds) {
        for (int i = 0; i < 8; ++i) {
            silent.push_back(std::make_unique<loopback_client>(tunnel.port()));
            names.push_back(kind.name);
            ASSERT_TRUE(silent.back()->connected());
            ASSERT_TRUE(silent.back()->send_all(kind.sends));
        }
    }

    // They hold descriptors, but not the tunnel: others are served meanwhile.
    EXPECT_EQ(echo_failure(tunnel.port(), plain_payload(30000, 3), 10s), "");
    EXPECT_GT(tunnel.open_descriptors(), baseline.count());

    for (std::size_t i = 0; i < silent.size(); ++i) {
        const auto result = silent[i]->read_until_close(local_handshake_bound);
        EXPECT_TRUE(result.closed) << names[i] << ": still open after " << result.waited.count() << " ms";
    }
    EXPECT_TRUE(baseline.settles(10s));
    EXPECT_EQ(echo_failure(tunnel.port(), plain_payload(30000, 4), 10s), "");
}

TEST_F(LocalClients, ClientThatNeverReadsCostsBoundedMemoryAndNoBusyLoop)
{
    const long rss_before = tunnel.resident_kib();
    loopback_client hog(tunnel.port());
    ASSERT_TRUE(hog.connected());
    ::fcntl(hog.fd(), F_SETFL, ::fcntl(hog.fd(), F_GETFL) | O_NONBLOCK);

    // Push as much as the path takes for a few seconds; the echo comes back and is never read.
    const std::string chunk = plain_payload(65536, 5);
    std::size_t pushed = 0;
    const auto end = std::chrono::steady_clock::now() + 4s;
    while (std::chrono::steady_clock::now() < end) {
        const ssize_t n = ::send(hog.fd(), chunk.data(), chunk.size(), MSG_NOSIGNAL);
        if (n > 0) {
            pushed += static_cast<std::size_t>(n);
            continue;
        }
        pollfd p{hog.fd(), POLLOUT, 0};
        ::poll(&p, 1, 100);
    }
    // Whatever buffers the path has are full now; the tunnel must just wait.
    ASSERT_GT(pushed, 1u << 20) << "the tunnel should take at least the socket buffers' worth";

    const long cpu_before = tunnel.cpu_milliseconds();
    // The window in which its CPU time is measured: the quiet is what is under test.
    std::this_thread::sleep_for(2s);
    const long cpu_spent = tunnel.cpu_milliseconds() - cpu_before;
    EXPECT_LT(cpu_spent, 400) << "the tunnel burns CPU while a client does not read";
    EXPECT_LT(tunnel.resident_kib() - rss_before, 64 * 1024)
        << "pushed " << pushed << " bytes; the tunnel keeps more than one chunk per direction";

    EXPECT_EQ(echo_failure(tunnel.port(), plain_payload(30000, 6), 10s), "");
    hog.close();
    EXPECT_TRUE(baseline.settles(15s));
}

// Connect and reset at once, as a port scan or a crashing program does: each must cost next to
// nothing upstream, and a real client is served while it lasts.
TEST_F(LocalClients, ResetStormStartsFewUpstreamSessionsAndOthersAreServed)
{
    const int sessions_before = upstream->handshakes() + upstream->failed_handshakes();
    std::atomic<bool> storming{true};
    std::atomic<int> resets{0};
    std::thread storm([&] {
        const auto end = std::chrono::steady_clock::now() + 4s;
        while (storming && std::chrono::steady_clock::now() < end) {
            loopback_client client(tunnel.port());
            if (client.connected()) {
                client.reset();
                ++resets;
            }
        }
    });
    ASSERT_TRUE(veltrak::test::eventually([&] { return resets >= 100; }, 20s));
    EXPECT_EQ(echo_failure(tunnel.port(), plain_payload(30000, 21), 10s), "") << "during the storm";
    storm.join();
    storming = false;
    EXPECT_EQ(echo_failure(tunnel.port(), plain_payload(30000, 22), 10s), "") << "after the storm";

    // The two real clients make two; a reset that raced a set-up step may make a few more.
    const int sessions = upstream->handshakes() + upstream->failed_handshakes() - sessions_before;
    EXPECT_LE(sessions, 2 + resets / 50) << resets << " resets";
    EXPECT_TRUE(baseline.settles(15s));
}

struct resetting_client
{
    const char* name;
    std::size_t send_before_reset;
    std::size_t read_before_reset;
};

void PrintTo(const resetting_client& c, std::ostream* out)
{
    *out << c.name;
}

class ResettingClients : public LocalClients, public testing::WithParamInterface<resetting_client>
{
};

TEST_P(ResettingClients, OthersCarryOnAndNothingLeaks)
{
    const resetting_client& c = GetParam();
    loopback_client bystander(tunnel.port());
    ASSERT_EQ(echo_failure(bystander, plain_payload(100, 11), 10s), "");

    for (int i = 0; i < 10; ++i) {
        loopback_client client(tunnel.port());
        ASSERT_TRUE(client.connected());
        if (c.send_before_reset)
            client.send_all(plain_payload(c.send_before_reset, static_cast<unsigned>(i)));
        if (c.read_before_reset)
            client.read_exact(c.read_before_reset, 10s);
        client.reset();
        EXPECT_EQ(echo_failure(bystander, plain_payload(3000, static_cast<unsigned>(100 + i)), 10s), "")
            << "after reset " << i;
    }
    bystander.close();
    EXPECT_TRUE(baseline.settles(15s));
    EXPECT_EQ(echo_failure(tunnel.port(), plain_payload(30000, 12), 10s), "");
}

INSTANTIATE_TEST_SUITE_P(Robustness, ResettingClients,
                         testing::Values(resetting_client{"BeforeSendingAnything", 0, 0},
                                         resetting_client{"RightAfterTheFirstBytes", 10, 0},
                                         resetting_client{"WhileALargeEchoIsPending", 512 * 1024, 0},
                                         resetting_client{"AfterTheEchoBeganArriving", 256 * 1024, 1024}),
                         [](const testing::TestParamInfo<resetting_client>& test) { return test.param.name; });

} // namespace
