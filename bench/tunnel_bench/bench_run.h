// One benchmark run: certificates, the shared upstream server, both contenders part by part,
// and the printed figures.
#pragma once

#include "bench_options.h"
#include "child_process.h"
#include "contender.h"
#include "record_primitives.h"
#include "report.h"
#include "seal_limit.h"

#include <functional>
#include <map>
#include <string>
#include <vector>

namespace bench {

class bench_run
{
public:
    explicit bench_run(bench_options options);
    int run();

private:
    void prepare();
    void start_server();
    void print_header() const;
    void measure_limits();
    void measure_cpu();
    void measure_throughput();
    void measure_scaling();
    void measure_connections();
    void measure_idle();
    void measure_latency();
    void measure_latency_bulk();
    void print_limits() const;
    void measure_primitives();
    void print_primitives() const;

    // With `all_cores` the tunnels may run on every core; otherwise on the tunnel's core alone.
    std::vector<contender> start_contenders(const suite& s, unsigned short upstream_port, bool all_cores = false);
    // Runs `body` once per contender in every round, the order turning each round.
    void each_round(std::vector<contender>& contenders, const std::string& part,
                    const std::function<void(contender&)>& body, const std::function<void()>& before_round = nullptr);
    // One in-memory seal measurement of the suite at both record sizes, on the tunnel's core.
    void sample_limit(const suite& s);
    void record(metric& m, const contender& c, double value);
    double server_cpu() const;

    bench_options run_options;
    std::string certs_dir;
    std::string store_dir;
    std::vector<int> tunnel_cpus;
    std::vector<int> other_cpus;
    child_process server;
    report results;
    // By suite tag, one sample per round: at the tunnel's record size, and at 16 KiB (stunnel's).
    std::map<std::string, std::vector<seal_rate>> limit_ours;
    std::map<std::string, std::vector<seal_rate>> limit_16k;
    unsigned short next_local_port;
    // By primitive, one sample per round, in the order first measured.
    std::map<std::string, std::vector<primitive_speed>> primitive_speeds;
    std::vector<std::string> measure_order;
};

} // namespace bench
