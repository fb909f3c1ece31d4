// The latency-bulk part: 64-byte echoes on a few connections, first with nothing else going on,
// then while one bulk transfer runs through the same tunnel for the whole measuring window.
#include "bench_run.h"

#include "all_cores_scope.h"
#include "bench_units.h"
#include "bulk_transfer.h"
#include "load_clients.h"
#include "proc_stats.h"

#include <memory>
#include <stdexcept>

namespace bench {
namespace {

constexpr double bulk_ramp_seconds = 0.3; // the bulk transfer reaches its pace before the window opens

} // namespace

// Each contender's turn opens its echo connections once and reuses them for the quiet window and
// for one window per bulk direction, so the results differ by the bulk load and not by new
// handshakes. A connection that cannot be opened or a bulk transfer that ends early throws out of
// the turn.
void bench_run::measure_latency_bulk()
{
    const suite& s = find_suite(run_options.suite);
    const int count = run_options.bulk_latency_connections;
    const std::string connections = std::to_string(count) + " connections";
    // Held by pointer because the scope is optional: it has to outlive this `if` and last to the
    // end of the function, past the start of the contenders and every round.
    std::unique_ptr<all_cores_scope> every_core;
    if (run_options.bulk_latency_all_cores)
        every_core = std::make_unique<all_cores_scope>(server.pid(), other_cpus);
    const std::string lost_label =
        "  echoes lost (no answer in " + std::to_string(static_cast<int>(run_options.latency_timeout_ms)) + " ms), ";

    // Percentiles of one window of echoes, the lost ones counted at the time limit.
    auto record_echoes = [&](contender& c, const std::string& label, latency_samples samples, double goal) {
        // Leaving lost echoes out would make a stalling tunnel look faster. With 98 answers and 2
        // timeouts, the limit is pushed twice, so the slowest 2% of 100 samples stand at the limit
        // and the loss shows in the p99.
        for (int i = 0; i < samples.timeouts; ++i)
            samples.milliseconds.push_back(run_options.latency_timeout_ms);
        // A goal of 0 means there is none: the quiet window is printed as a reference, while the
        // windows under load are judged as lower is better.
        const better direction = goal > 0 ? better::lower : better::neither;
        record(results.at("echo RTT ms p50, " + connections + ", " + label, direction, goal), c,
               percentile(samples.milliseconds, 0.5));
        record(results.at("echo RTT ms p99, " + connections + ", " + label, direction, goal), c,
               percentile(samples.milliseconds, 0.99));
        record(results.at(lost_label + label), c, samples.timeouts);
    };

    auto alone = [&](contender& c, const std::vector<int>& fds) {
        latency_probe probe(fds, run_options.latency_interval_ms, run_options.latency_timeout_ms);
        probe.start();
        sleep_seconds(run_options.bulk_latency_seconds);
        record_echoes(c, "no bulk transfer", probe.finish(), 0);
    };

    auto during_bulk = [&](contender& c, const std::vector<int>& fds, bulk_direction direction) {
        const std::string label = std::string("during 1 bulk ") + name_of(direction);
        bulk_transfer bulk(c.port(), direction);
        // The ramp has to pass before the counters below are read; otherwise the slow start of the
        // transfer would lower its MiB/s and the core use.
        sleep_seconds(bulk_ramp_seconds);
        latency_probe probe(fds, run_options.latency_interval_ms, run_options.latency_timeout_ms);
        const double server_before = server_cpu(), tunnel_before = cpu_seconds(c.pid());
        const std::uint64_t bytes_before = bulk.bytes();
        const double start = steady_seconds();
        probe.start();
        sleep_seconds(run_options.bulk_latency_seconds);
        latency_samples samples = probe.finish();
        const double wall = steady_seconds() - start;
        // Bytes, CPU and wall time are all taken as differences around the same window, which
        // includes the time `finish` needs, so the rates below share one divisor.
        const std::uint64_t moved = bulk.bytes() - bytes_before;
        const double tunnel_used = cpu_seconds(c.pid()) - tunnel_before;
        const double server_used = server_cpu() - server_before;
        // This has to be asked before `stop`, while an end of the transfer can still only be an
        // early one. `moved == 0` also catches a connection that stays open but carries nothing.
        // On the throw, the destructor of `bulk` stops the worker.
        if (bulk.failed() || moved == 0)
            throw std::runtime_error(label + ": the bulk transfer did not last the window");
        // The load is ended before the figures are recorded, so it does not run on into the pause
        // before the next direction.
        bulk.stop();
        record_echoes(c, label, samples, 1.0);
        record(results.at("  bulk " + std::string(name_of(direction)) + " MiB/s meanwhile"), c,
               static_cast<double>(moved) / mib / wall);
        // 100 stands for one full core: 3 CPU seconds in a 2 second window give 150.
        record(results.at("  tunnel core use, " + label + ", %"), c, 100 * tunnel_used / wall);
        record(results.at("  server core use, " + label + ", %"), c, 100 * server_used / wall);
    };

    std::vector<contender> contenders =
        start_contenders(s, resumable_port(run_options.port_base, s), run_options.bulk_latency_all_cores);
    each_round(contenders, "latency-bulk", [&](contender& c) {
        std::vector<int> fds = open_idle(c.port(), count, run_options.connection_concurrency);
        // The descriptors are plain ints without an owner, so every way out of the turn has to
        // close them, also when only some of them could be opened.
        try {
            if (static_cast<int>(fds.size()) < count)
                throw std::runtime_error("could not open the echoing connections");
            alone(c, fds);
            for (const std::string& direction : run_options.bulk_directions) {
                during_bulk(c, fds, parse_bulk_direction(direction));
                sleep_seconds(0.2);
            }
        } catch (...) {
            close_all(fds);
            throw;
        }
        close_all(fds);
        sleep_seconds(0.2);
    });
}

} // namespace bench
