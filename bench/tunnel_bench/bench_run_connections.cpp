// The connections part: how fast each tunnel makes new upstream connections, and what one costs
// it when the server is kept well below saturation.
#include "bench_run.h"

#include "bench_units.h"
#include "load_clients.h"
#include "proc_stats.h"

#include <algorithm>
#include <cstdio>
#include <stdexcept>

namespace bench {
namespace {

// Goals of the tunnel's CPU per connection at the paced rate, ms.
constexpr double full_cost_goal_ms = 1.0;
constexpr double resumed_cost_goal_ms = 0.5;

std::string rate_text(double per_second)
{
    char text[32];
    std::snprintf(text, sizeof text, "%.0f/s", per_second);
    return text;
}

} // namespace

void bench_run::measure_connections()
{
    const suite& s = find_suite(run_options.suite);
    struct kind
    {
        const char* handshake;
        unsigned short port;
        int count;
        double cost_goal_ms;
    };
    const kind kinds[] = {
        {"full", full_handshake_port(run_options.port_base, s), run_options.connections_full, full_cost_goal_ms},
        {"resumed", resumable_port(run_options.port_base, s), run_options.connections_resumed, resumed_cost_goal_ms},
    };
    for (const kind& k : kinds) {
        const std::string name = std::string("new connections/s, ") + k.handshake + " upstream handshake";
        metric& rate = results.at(name, better::higher, 1.0);
        metric& cost = results.at(std::string("  tunnel CPU ms per connection, ") + k.handshake + ", flat out");
        metric& busy = results.at(std::string("  server+clients core use, ") + k.handshake + ", flat out, %");
        std::vector<contender> contenders = start_contenders(s, k.port);
        // CPU seconds of the server and the harness per connection, from the flat-out runs.
        std::vector<double> server_cost;
        each_round(contenders, name, [&](contender& c) {
            const double server_before = server_cpu(), own_before = own_cpu_seconds();
            const double tunnel_before = cpu_seconds(c.pid());
            const double start = steady_seconds();
            connection_rate result = open_echo_close(c.port(), k.count, run_options.connection_concurrency);
            const double wall = steady_seconds() - start;
            if (result.failures > 0)
                throw std::runtime_error(std::to_string(result.failures) + " of " + std::to_string(k.count) +
                                         " connections failed");
            const double others = server_cpu() - server_before + own_cpu_seconds() - own_before;
            record(rate, c, result.per_second);
            record(cost, c, 1e3 * (cpu_seconds(c.pid()) - tunnel_before) / k.count);
            record(busy, c, 100 * others / wall);
            server_cost.push_back(others / k.count);
            sleep_seconds(0.2);
        });
        if (server_cost.empty())
            continue;

        // Flat out, the server's core is the wall and the tunnel's cost is taken in a queue. One
        // rate for both tunnels, at which the server and the clients use the chosen share of a core.
        const double paced = run_options.server_share / 100 / *std::max_element(server_cost.begin(), server_cost.end());
        const int paced_count = std::max(k.count, static_cast<int>(paced * run_options.paced_seconds));
        const std::string at = std::string(k.handshake) + ", paced " + rate_text(paced);
        metric& paced_cost = results.at_absolute("tunnel CPU ms per connection, " + at, better::lower, k.cost_goal_ms);
        metric& paced_busy = results.at("  server+clients core use, " + at + ", %");
        metric& paced_rate = results.at("  connections/s reached, " + at);
        each_round(contenders, "paced " + name, [&](contender& c) {
            const double server_before = server_cpu(), own_before = own_cpu_seconds();
            const double tunnel_before = cpu_seconds(c.pid());
            const double start = steady_seconds();
            connection_rate result =
                open_echo_close_paced(c.port(), paced_count, paced, run_options.connection_concurrency);
            const double wall = steady_seconds() - start;
            const double others = server_cpu() - server_before + own_cpu_seconds() - own_before;
            sleep_seconds(0.1); // the close of the last connections is part of their cost
            if (result.failures > 0)
                throw std::runtime_error(std::to_string(result.failures) + " of " + std::to_string(paced_count) +
                                         " paced connections failed");
            record(paced_cost, c, 1e3 * (cpu_seconds(c.pid()) - tunnel_before) / paced_count);
            record(paced_busy, c, 100 * others / wall);
            record(paced_rate, c, result.per_second);
            sleep_seconds(0.2);
        });
    }
}

} // namespace bench
