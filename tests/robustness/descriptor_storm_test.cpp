// A storm of half-closing and resetting clients on a tunnel with few descriptors: every client is
// served or refused at once, a shortage is told as the tunnel's own (never as the server's), the
// log holds no error without its connection, and the tunnel comes back to its resting state.
#include "descriptor_baseline.h"
#include "gost_echo_upstream.h"
#include "loopback_client.h"
#include "robust_profile.h"

#include "eventually.h"

#include <gtest/gtest.h>

#include <sys/socket.h>

#include <atomic>
#include <cstdlib>
#include <iostream>
#include <map>
#include <memory>
#include <sstream>
#include <thread>
#include <vector>

using namespace std::chrono_literals;

namespace {

// The kinds of the error events in a --status stream, counted.
std::map<std::string, int> error_kinds(const std::string& events)
{
    std::map<std::string, int> kinds;
    std::istringstream lines(events);
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind("{\"event\":\"error\"", 0) != 0)
            continue;
        const auto at = line.find(",\"kind\":\"");
        const auto from = at == std::string::npos ? at : at + 9;
        ++kinds[at == std::string::npos ? "?" : line.substr(from, line.find('"', from) - from)];
    }
    return kinds;
}

struct storm_result
{
    int served = 0, refused = 0, cut_short = 0;
};

// Numbers of a storm; a measurement may ask for a larger one (STORM_HALF_CLOSING, STORM_RESETS).
int storm_size(const char* variable, int otherwise)
{
    const char* value = std::getenv(variable);
    return value ? std::atoi(value) : otherwise;
}

const int half_closing = storm_size("STORM_HALF_CLOSING", 400);
const int resetting = storm_size("STORM_RESETS", 1000);

storm_result run_storm(unsigned short port)
{
    // Half-closing clients send, end their side and wait for the echo: each lingers while its
    // server answers, all at once. Resetting clients come and go meanwhile.
    std::vector<std::unique_ptr<loopback_client>> clients;
    std::vector<std::string> payloads;
    std::atomic<int> served{0}, refused{0}, cut_short{0};
    std::thread resets([&] {
        for (int i = 0; i < resetting; ++i) {
            loopback_client client(port);
            if (client.connected())
                client.reset();
        }
    });
    for (int i = 0; i < half_closing; ++i) {
        clients.push_back(std::make_unique<loopback_client>(port));
        payloads.push_back(plain_payload(3000, static_cast<unsigned>(i)));
        if (clients.back()->connected() && clients.back()->send_all(payloads.back()))
            ::shutdown(clients.back()->fd(), SHUT_WR);
    }
    std::vector<std::thread> readers;
    for (int t = 0; t < 8; ++t)
        readers.emplace_back([&, t] {
            for (int i = t; i < half_closing; i += 8) {
                const auto back = clients[static_cast<std::size_t>(i)]->read_until_close(30s);
                if (back.data == payloads[static_cast<std::size_t>(i)])
                    ++served;
                else if (back.data.empty())
                    ++refused;
                else
                    ++cut_short;
            }
        });
    for (auto& t : readers)
        t.join();
    resets.join();
    clients.clear();

    return {served, refused, cut_short};
}

TEST(DescriptorStorm, ServedOrRefusedAndToldAsTheTunnelsOwnShortage)
{
    auto upstream = start_gost_echo_upstream();
    const long limit = storm_size("STORM_LIMIT", 128);
    veltrak::test::tunnel_profile profile = robust_profile(upstream->port(), limit);
    profile.extra_args = {"--status"};
    veltrak::test::profile_tunnel tunnel(profile);
    const descriptor_baseline baseline(tunnel);
    const long rss_rest = tunnel.resident_kib();

    const storm_result first = run_storm(tunnel.port());
    EXPECT_TRUE(baseline.settles(60s));
    const long rss_first = tunnel.resident_kib();
    // A second storm as large: what the first left behind is the allocator's to reuse, not a leak.
    const storm_result second = run_storm(tunnel.port());
    EXPECT_TRUE(baseline.settles(60s));
    const long rss_second = tunnel.resident_kib();
#ifndef __SANITIZE_ADDRESS__
    // (AddressSanitizer keeps freed memory in quarantine on purpose; its own leak check stands instead.)
    EXPECT_LT(rss_second - rss_first, 2048) << "resident memory grows with every storm";
#endif
    const int served = first.served + second.served;
    const int refused = first.refused + second.refused;
    const int cut_short = first.cut_short + second.cut_short;

    EXPECT_GT(served, 0);
    ASSERT_TRUE(tunnel.running()) << tunnel.describe_end();
    const std::map<std::string, int> kinds = error_kinds(tunnel.standard_output());
    EXPECT_EQ(0, kinds.count("connect_failed")) << tunnel.standard_output();
    EXPECT_EQ(0, kinds.count("other")) << tunnel.standard_output();
    if (refused > 0) {
        EXPECT_EQ(1, kinds.count("descriptor_limit")) << tunnel.standard_output();
    }
    EXPECT_EQ(std::string::npos, tunnel.standard_output().find("Too many open files")) << tunnel.standard_output();

    // Descriptors came back: a newcomer is served.
    EXPECT_TRUE(veltrak::test::eventually(
        [&] { return echo_failure(tunnel.port(), plain_payload(10000, 4242), 10s).empty(); }, 30s));

    std::ostringstream figures;
    figures << "two storms of " << half_closing << " half-closing and " << resetting << " resetting clients, limit "
            << limit << ": "
            << served << " served, " << refused << " refused, " << cut_short << " cut short; error events:";
    for (const auto& [kind, n] : kinds)
        figures << " " << kind << "=" << n;
    figures << "; descriptors at rest " << baseline.count() << ", after " << tunnel.open_descriptors()
            << "; RSS at rest " << rss_rest << " KiB, after the first storm " << rss_first << " KiB, after the second "
            << rss_second << " KiB";
    std::cout << figures.str() << std::endl;
    RecordProperty("figures", figures.str());

    tunnel.stop();
    // An error record names its connection (or says what failed): never a bare system message.
    const std::string log = tunnel.log();
    EXPECT_EQ(std::string::npos, log.find("(error)\t: Bad file descriptor")) << tunnel.diagnostics();
    EXPECT_EQ(std::string::npos, log.find("error to resolve")) << tunnel.diagnostics();
}

} // namespace
