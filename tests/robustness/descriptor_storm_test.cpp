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

TEST(DescriptorStorm, ServedOrRefusedAndToldAsTheTunnelsOwnShortage)
{
    auto upstream = start_gost_echo_upstream();
    veltrak::test::tunnel_profile profile = robust_profile(upstream->port(), 128);
    profile.extra_args = {"--status"};
    veltrak::test::profile_tunnel tunnel(profile);
    const descriptor_baseline baseline(tunnel);
    const long rss_rest = tunnel.resident_kib();

    // Half-closing clients send, end their side and wait for the echo: each lingers while its
    // server answers, all at once. Resetting clients come and go meanwhile.
    constexpr int half_closing = 400;
    constexpr int resetting = 1000;
    std::vector<std::unique_ptr<loopback_client>> clients;
    std::vector<std::string> payloads;
    std::atomic<int> served{0}, refused{0}, cut_short{0};
    std::thread resets([&] {
        for (int i = 0; i < resetting; ++i) {
            loopback_client client(tunnel.port());
            if (client.connected())
                client.reset();
        }
    });
    for (int i = 0; i < half_closing; ++i) {
        clients.push_back(std::make_unique<loopback_client>(tunnel.port()));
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

    EXPECT_GT(served, 0);
    ASSERT_TRUE(tunnel.running()) << tunnel.describe_end();
    EXPECT_TRUE(baseline.settles(60s));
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
    figures << "storm of " << half_closing << " half-closing and " << resetting << " resetting clients, limit 128: "
            << served << " served, " << refused << " refused, " << cut_short << " cut short; error events:";
    for (const auto& [kind, n] : kinds)
        figures << " " << kind << "=" << n;
    figures << "; descriptors at rest " << baseline.count() << ", after " << tunnel.open_descriptors()
            << "; RSS at rest " << rss_rest << " KiB, after " << tunnel.resident_kib() << " KiB";
    std::cout << figures.str() << std::endl;
    RecordProperty("figures", figures.str());

    tunnel.stop();
    // An error record names its connection (or says what failed): never a bare system message.
    const std::string log = tunnel.log();
    EXPECT_EQ(std::string::npos, log.find("(error)\t: Bad file descriptor")) << tunnel.diagnostics();
    EXPECT_EQ(std::string::npos, log.find("error to resolve")) << tunnel.diagnostics();
}

} // namespace
