// The scaling part: one upload stream against parallel ones with every core free to the tunnel
// (and to the server and clients), to show whether the tunnel spreads its connections over cores.
#include "bench_run.h"

#include "all_cores_scope.h"
#include "bench_units.h"
#include "load_clients.h"
#include "proc_stats.h"

#include <cstdio>

namespace bench {
namespace {

// Perfect spreading over two cores would give 2.0, so the goal asks for 80% of that.
constexpr double parallel_gain_goal = 1.6; // parallel streams against one, on two cores

} // namespace

// Both uploads run back to back in the same turn of a contender, so the gain compares two
// neighbouring measurements under like conditions instead of figures from different rounds.
void bench_run::measure_scaling()
{
    const suite& s = find_suite(run_options.suite);
    const auto bytes = static_cast<std::uint64_t>(run_options.stream_mib * mib);
    const int streams = run_options.parallel_streams;
    // Created before the contenders start and kept until the function returns, so the wider core
    // set of the server and clients covers every round.
    all_cores_scope every_core(server.pid(), other_cpus);
    char name[128];
    std::snprintf(name, sizeof name, "all cores: upload MiB/s, 1 stream of %g MiB", run_options.stream_mib);
    // The references taken here are used inside the rounds, after further `at` calls, so `results`
    // must not move a metric when another one is added.
    metric& single = results.at(name, better::higher);
    std::snprintf(name, sizeof name, "all cores: upload MiB/s, %d streams, %g MiB in all", streams,
                  run_options.stream_mib);
    metric& parallel = results.at(name, better::higher);
    std::snprintf(name, sizeof name, "all cores: %d streams / 1 stream", streams);
    metric& gain = results.at_absolute(name, better::higher, parallel_gain_goal);
    metric& tunnel_busy_single = results.at("  all cores: tunnel core use, 1 stream, %");
    std::snprintf(name, sizeof name, "  all cores: tunnel core use, %d streams, %%", streams);
    metric& tunnel_busy_parallel = results.at(name);
    std::snprintf(name, sizeof name, "  all cores: server+clients core use, %d streams, %%", streams);
    metric& others_busy_parallel = results.at(name);
    std::vector<contender> contenders = start_contenders(s, resumable_port(run_options.port_base, s), true);
    each_round(contenders, "scaling", [&](contender& c) {
        double tunnel_before = cpu_seconds(c.pid());
        const double single_seconds = upload(c.port(), bytes);
        const double single_rate = static_cast<double>(bytes) / mib / single_seconds;
        record(tunnel_busy_single, c, 100 * (cpu_seconds(c.pid()) - tunnel_before) / single_seconds);
        sleep_seconds(0.1);

        // Read anew so that the CPU of the single stream and of the pause is not charged to the
        // parallel streams.
        tunnel_before = cpu_seconds(c.pid());
        const double server_before = server_cpu(), own_before = own_cpu_seconds();
        // The total stays that of the single stream: 1024 MiB over 4 streams is 256 MiB each. The
        // integer division drops fewer than `streams` bytes, too few to show in the rate.
        // `streams` must not be 0.
        const double parallel_seconds = parallel_upload(c.port(), streams, bytes / static_cast<std::uint64_t>(streams));
        const double parallel_rate = static_cast<double>(bytes) / mib / parallel_seconds;
        record(tunnel_busy_parallel, c, 100 * (cpu_seconds(c.pid()) - tunnel_before) / parallel_seconds);
        record(others_busy_parallel, c,
               100 * (server_cpu() - server_before + own_cpu_seconds() - own_before) / parallel_seconds);
        record(single, c, single_rate);
        record(parallel, c, parallel_rate);
        // For example, 500 MiB/s alone and 850 MiB/s in parallel record a gain of 1.7, which is
        // above the goal.
        record(gain, c, parallel_rate / single_rate);
        sleep_seconds(0.1);
    });
}

} // namespace bench
