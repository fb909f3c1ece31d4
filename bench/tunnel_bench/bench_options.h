// What one benchmark run does, from its command line.
#pragma once

#include <string>
#include <vector>

namespace bench {

struct bench_options
{
    std::string veltrak; // path of the veltrak program
    std::string stunnel = "stunnel4";
    std::string cert_script; // tools/make-test-certs.sh
    std::string work_dir;    // certificates, configurations and logs; a fresh one when empty
    std::vector<std::string> parts = {"primitives",  "limit", "cpu",     "throughput",  "scaling",
                                      "connections", "idle",  "latency", "latency-bulk"};
    std::vector<std::string> contenders = {"veltrak", "stunnel"};
    std::string suite = "gost89";       // suite of every part but "cpu" and "limit"
    std::string primitives = "veltrak"; // GOST record primitives of veltrak: veltrak or engine
    unsigned short port_base = 24600;
    int tunnel_cpu = 1; // core of the tunnel under test; the rest use the others
    int veltrak_log_level = 2;
    int nice = -15; // priority of everything the benchmark runs, against other load
    int rounds = 3;
    double cpu_mib = 128;    // relayed per suite, contender and round for CPU per GiB
    double stream_mib = 256; // one stream; the parallel streams share this amount
    int parallel_streams = 8;
    int connections_full = 200;
    int connections_resumed = 400;
    int connection_concurrency = 8;
    double server_share = 50; // % of a core the server and clients may use at the paced rate
    double paced_seconds = 2; // least length of a paced run (the CPU clock ticks in 10 ms)
    int idle_connections = 1000;
    int latency_connections = 50;
    double latency_seconds = 2;
    double latency_interval_ms = 50;
    double latency_timeout_ms = 2000;
    int burst_connections = 200;
    int bulk_latency_connections = 20;
    double bulk_latency_seconds = 5; // each case of the latency-bulk part
    std::vector<std::string> bulk_directions = {"download"};
    bool bulk_latency_all_cores = false; // latency-bulk part with the tunnel on every core
    double limit_seconds = 1;
};

// Parses the command line; prints the usage and exits on --help or an error.
bench_options parse_options(int argc, char** argv);

bool wants(const bench_options& options, const std::string& part);

} // namespace bench
