/*
 * Turns the command line into a bench_options value, starting from its defaults and overwriting
 * them from left to right. Names of parts, transfer directions, the server share and the
 * primitives are checked once all arguments are read, so their order does not matter for the
 * checks. Bad input ends the process here with a message and status 2, so a caller that gets a
 * value back has no error to handle.
 */
#include "bench_options.h"

#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <stdexcept>

#ifndef TUNNEL_BENCH_CERT_SCRIPT
// Used when the build defines no path; the same goes for the program name below.
#define TUNNEL_BENCH_CERT_SCRIPT "make-test-certs.sh"
#endif
#ifndef TUNNEL_BENCH_VELTRAK
#define TUNNEL_BENCH_VELTRAK "veltrak"
#endif

namespace bench {
namespace {

// Goes to stdout for --help and to stderr after an error. The defaults in it are plain text, so
// they have to be changed together with the values they describe.
const char* usage =
    "usage: tunnel_bench [options]\n"
    "Compares veltrak with stunnel (client mode) relaying to one local GOST TLS 1.2 server.\n"
    "  --quick                 one round with small sizes (about a minute)\n"
    "  --veltrak PATH          veltrak program (default: the one built beside this benchmark)\n"
    "  --stunnel PATH          stunnel program (default stunnel4)\n"
    "  --only LIST             parts to run, comma-separated: primitives,limit,cpu,throughput,\n"
    "                          scaling,connections,idle,latency,latency-bulk\n"
    "  --primitives WHOSE      GOST record primitives of veltrak and of the limit at its record size:\n"
    "                          veltrak (its own, default) or engine (VELTRAK_GOST_PRIMITIVES=engine)\n"
    "  --contenders LIST       veltrak,stunnel (default both)\n"
    "  --suite NAME            suite of throughput, connections, idle and latency (default gost89;\n"
    "                          also kuznyechik, magma, aes128gcm or an OpenSSL suite name)\n"
    "  --rounds N              rounds, contenders alternating (default 3)\n"
    "  --cpu-mib N             MiB relayed per suite and round for CPU per GiB (default 128)\n"
    "  --stream-mib N          MiB of the single stream and of the parallel streams together (256)\n"
    "  --parallel N            parallel streams (8)\n"
    "  --connections-full N    connections for the full-handshake rate (200)\n"
    "  --connections-resumed N connections for the resumed-handshake rate (400)\n"
    "  --concurrency N         clients opening connections at once (8)\n"
    "  --server-share PERCENT  share of a core the server and clients use at the paced connection\n"
    "                          rate, from which that rate follows (50)\n"
    "  --paced-seconds S       least length of a paced connection run; more connections if needed (2)\n"
    "  --idle N                idle relayed connections for memory and descriptors (1000)\n"
    "  --latency-connections N echoing connections (50)\n"
    "  --latency-seconds S     length of each latency case (2)\n"
    "  --latency-interval MS   time between two echoes of one connection (50)\n"
    "  --burst N               new connections during the burst case (200)\n"
    "  --bulk-latency-connections N  echoing connections of the latency-bulk part (20)\n"
    "  --bulk-latency-seconds S      length of each latency-bulk case (5)\n"
    "  --bulk LIST             bulk transfers of the latency-bulk part: download,upload (download)\n"
    "  --bulk-all-cores        latency-bulk part with the tunnel, server and clients on every core\n"
    "  --limit-seconds S       CPU seconds per in-memory seal measurement (1)\n"
    "  --tunnel-cpu N          core of the tunnel under test (1); server and clients use the others\n"
    "  --veltrak-log-level N   log-level of the veltrak profile (2)\n"
    "  --nice N                priority of all benchmark processes (-15; needs root, else ignored)\n"
    "  --port-base N           first local port used (24600)\n"
    "  --work-dir DIR          where certificates, configurations and logs go (default: a new /tmp dir)\n";

// Empty items are dropped: "a,,b," gives a and b, and an empty string gives an empty list. Spaces
// are kept, so "a, b" yields " b" as its second item.
std::vector<std::string> split(const std::string& list)
{
    std::vector<std::string> items;
    std::istringstream in(list);
    std::string item;
    while (std::getline(in, item, ','))
        if (!item.empty())
            items.push_back(item);
    return items;
}

} // namespace

bench_options parse_options(int argc, char** argv)
{
    bench_options o;
    // Set before the loop so that --veltrak can still replace the built-in path.
    o.veltrak = TUNNEL_BENCH_VELTRAK;
    o.cert_script = TUNNEL_BENCH_CERT_SCRIPT;
    // Catches the errors thrown below as well as those of std::stoi and std::stod for text that is
    // no number or is out of range, so all of them end in the same message and usage.
    try {
        for (int i = 1; i < argc; ++i) {
            const std::string name = argv[i];
            // Takes the argument after the option and moves i on to it, so the loop does not read
            // it as an option itself. Each branch may therefore call it only once. The text is not
            // inspected, which lets --nice -15 through.
            auto value = [&]() -> std::string {
                if (i + 1 >= argc)
                    throw std::runtime_error(name + " needs a value");
                return argv[++i];
            };
            if (name == "--help" || name == "-h") {
                // Leaves at once, so arguments after --help are not looked at.
                std::fputs(usage, stdout);
                std::exit(0);
            } else if (name == "--quick") {
                // Only assigns values, so its place on the command line matters: --quick --rounds
                // 5 runs five rounds, while --rounds 5 --quick runs one.
                o.rounds = 1;
                o.cpu_mib = 32;
                o.stream_mib = 64;
                o.connections_full = 50;
                o.connections_resumed = 100;
                o.idle_connections = 200;
                o.latency_seconds = 1;
                o.bulk_latency_seconds = 2;
                o.paced_seconds = 1;
                o.limit_seconds = 0.3;
            } else if (name == "--veltrak")
                o.veltrak = value();
            else if (name == "--stunnel")
                o.stunnel = value();
            else if (name == "--only")
                o.parts = split(value());
            else if (name == "--contenders")
                o.contenders = split(value());
            else if (name == "--suite")
                o.suite = value();
            else if (name == "--primitives")
                o.primitives = value();
            else if (name == "--rounds")
                o.rounds = std::stoi(value());
            else if (name == "--cpu-mib")
                o.cpu_mib = std::stod(value());
            else if (name == "--stream-mib")
                o.stream_mib = std::stod(value());
            else if (name == "--parallel")
                o.parallel_streams = std::stoi(value());
            else if (name == "--connections-full")
                o.connections_full = std::stoi(value());
            else if (name == "--connections-resumed")
                o.connections_resumed = std::stoi(value());
            else if (name == "--concurrency")
                o.connection_concurrency = std::stoi(value());
            else if (name == "--idle")
                o.idle_connections = std::stoi(value());
            else if (name == "--latency-connections")
                o.latency_connections = std::stoi(value());
            else if (name == "--latency-seconds")
                o.latency_seconds = std::stod(value());
            else if (name == "--latency-interval")
                o.latency_interval_ms = std::stod(value());
            else if (name == "--burst")
                o.burst_connections = std::stoi(value());
            else if (name == "--bulk-latency-connections")
                o.bulk_latency_connections = std::stoi(value());
            else if (name == "--bulk-latency-seconds")
                o.bulk_latency_seconds = std::stod(value());
            else if (name == "--bulk")
                o.bulk_directions = split(value());
            else if (name == "--bulk-all-cores")
                o.bulk_latency_all_cores = true;
            else if (name == "--server-share")
                o.server_share = std::stod(value());
            else if (name == "--paced-seconds")
                o.paced_seconds = std::stod(value());
            else if (name == "--limit-seconds")
                o.limit_seconds = std::stod(value());
            else if (name == "--tunnel-cpu")
                o.tunnel_cpu = std::stoi(value());
            else if (name == "--veltrak-log-level")
                o.veltrak_log_level = std::stoi(value());
            else if (name == "--nice")
                o.nice = std::stoi(value());
            else if (name == "--port-base")
                o.port_base = static_cast<unsigned short>(std::stoi(value()));
            else if (name == "--work-dir")
                o.work_dir = value();
            else
                throw std::runtime_error("unknown option " + name);
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "tunnel_bench: %s\n%s", e.what(), usage);
        std::exit(2);
    }
    // A fresh object still has the full default list of parts, which serves as the list of known
    // names. o.parts cannot serve for that, because --only may have replaced it. A new part has to
    // be in the defaults to be accepted by --only.
    const bench_options defaults;
    for (const std::string& part : o.parts)
        if (!wants(defaults, part)) {
            std::fprintf(stderr, "tunnel_bench: unknown part %s\n%s", part.c_str(), usage);
            std::exit(2);
        }
    // Each item has to match one of the two words exactly.
    for (const std::string& direction : o.bulk_directions)
        if (direction != "download" && direction != "upload") {
            std::fprintf(stderr, "tunnel_bench: --bulk takes download and upload\n%s", usage);
            std::exit(2);
        }
    // 100 is accepted and 0 is not: the paced connection rate follows from this share, and a share
    // of zero would leave no rate to run at.
    if (o.server_share <= 0 || o.server_share > 100) {
        std::fprintf(stderr, "tunnel_bench: --server-share is a percentage above 0\n%s", usage);
        std::exit(2);
    }
    // Checked here so that a misspelt name stops the run before anything is measured under the
    // wrong heading.
    if (o.primitives != "veltrak" && o.primitives != "engine") {
        std::fprintf(stderr, "tunnel_bench: --primitives is veltrak or engine\n%s", usage);
        std::exit(2);
    }
    return o;
}

// Exact comparison against the list in options; with an empty list nothing is wanted.
// parse_options also calls it with the default options to test whether a name exists at all.
bool wants(const bench_options& options, const std::string& part)
{
    for (const std::string& p : options.parts)
        if (p == part)
            return true;
    return false;
}

} // namespace bench
