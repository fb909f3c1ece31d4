/*
 * Compares a veltrak tunnel with a stunnel tunnel by relaying the same load through both and
 * printing a table of the figures. run() sets up limits, certificates, core lists and priority
 * first, then starts one upstream server, which the measuring parts share. A part starts its
 * tunnels through start_contenders, runs them in turn for several rounds, and passes each value to
 * record(), which stores it in a metric of results. Separate samples of bare cryptographic speed
 * go into limit_ours, limit_16k and primitive_speeds. The closing tables take medians over the
 * rounds and set the tunnels' CPU cost against those limits.
 */
#include "bench_run.h"

#include "bench_units.h"
#include "bulk_transfer.h"
#include "load_clients.h"
#include "proc_stats.h"

#include <openssl/crypto.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <stdexcept>

namespace bench {
namespace {

// Record size for veltrak's side of the limit. The table texts in print_limits and
// print_primitives spell out 9009 as plain text, so a new value here has to be carried over there
// by hand.
constexpr std::size_t tunnel_record_size = 9009;

// Runs the command through the shell and keeps at most 255 characters of its first line, without
// the line ending. The result is empty when the command cannot be run or prints nothing.
std::string first_line_of(const std::string& command)
{
    std::string line;
    if (std::FILE* pipe = popen(command.c_str(), "r")) {
        char buffer[256];
        if (std::fgets(buffer, sizeof buffer, pipe))
            line = buffer;
        pclose(pipe);
    }
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
        line.pop_back();
    return line;
}

std::string cpu_model()
{
    std::ifstream in("/proc/cpuinfo");
    std::string line;
    // A line such as "model name : X" gives "X": the +2 steps over the colon and the space after
    // it. The first core's entry stands for the whole machine.
    while (std::getline(in, line))
        if (line.rfind("model name", 0) == 0)
            return line.substr(line.find(':') + 2);
    return "unknown";
}

// With autogroup scheduling a nice value counts only against processes of the same session, so
// the run gets a session of its own (in a child; a group leader cannot start one) and the nice
// value for that session as a whole.
bool raise_priority(int nice)
{
    // Comes before the fork so that the child inherits the value. When it is refused, the function
    // returns before any process or session has changed, and prepare() then records a nice value
    // of 0.
    if (setpriority(PRIO_PROCESS, 0, nice) != 0)
        return false;
    // A process that already leads its session needs no child and goes straight to the autogroup
    // file.
    if (getsid(0) != getpid()) {
        // Text still buffered at the fork would exist in both processes and be printed twice.
        std::fflush(nullptr);
        pid_t child = fork();
        // The original process goes no further than this block: it waits, then exits with the
        // child's status, or with 1 if a signal ended the child. Only the child returns to
        // prepare() and does the benchmark.
        if (child > 0) {
            int status = 0;
            waitpid(child, &status, 0);
            std::exit(WIFEXITED(status) ? WEXITSTATUS(status) : 1);
        }
        if (child == 0) {
            // The new session is cut off from the terminal, so Ctrl-C reaches only the waiting
            // parent. This setting passes the parent's death on as SIGTERM, and the run does not
            // continue unattended.
            prctl(PR_SET_PDEATHSIG, SIGTERM);
            setsid();
        }
    }
    // The result of this write is not checked: on a kernel without autogroup the stream just
    // fails, and the per-process nice value set above still holds.
    std::ofstream autogroup("/proc/self/autogroup");
    autogroup << nice;
    return true;
}

std::string load_average()
{
    std::ifstream in("/proc/loadavg");
    std::string one, five, fifteen;
    in >> one >> five >> fifteen;
    return one + " " + five + " " + fifteen;
}

// Takes the median of each field on its own, so the three numbers returned may come from different
// samples.
seal_rate median_rate(const std::vector<seal_rate>& samples)
{
    std::vector<double> cost, rate, per_record;
    for (const seal_rate& s : samples) {
        cost.push_back(s.cpu_seconds_per_gib);
        rate.push_back(s.mib_per_second);
        per_record.push_back(s.microseconds_per_record);
    }
    return {median(cost), median(rate), median(per_record)};
}

// An empty list means that no cores were chosen in prepare(), hence "any"; {0, 2, 3} becomes
// "0,2,3".
std::string list(const std::vector<int>& cpus)
{
    if (cpus.empty())
        return "any";
    std::string text;
    for (int cpu : cpus)
        text += (text.empty() ? "" : ",") + std::to_string(cpu);
    return text;
}

std::string joined(const std::vector<std::string>& items)
{
    std::string text;
    for (const std::string& item : items)
        text += (text.empty() ? "" : ",") + item;
    return text;
}

} // namespace

// The port is computed from run_options, not from the parameter, which has been moved from by
// then; run_options must therefore stay declared before next_local_port. With the default base of
// 24600 the first tunnel listens on 24620.
bench_run::bench_run(bench_options options)
    : run_options(std::move(options)), next_local_port(static_cast<unsigned short>(run_options.port_base + 20))
{}

// The order matters: prepare() settles the paths and core lists used by everything after it, and
// the in-memory measurements run before the server exists, so it cannot disturb them. A contender
// that fails in a round leaves a note in the results and the return value stays 0; errors in the
// setup leave as exceptions.
int bench_run::run()
{
    prepare();
    print_header();
    if (wants(run_options, "primitives"))
        measure_primitives();
    // When the cpu part is wanted too, measure_cpu takes the limit samples itself, one before each
    // round, so taking them here would measure them twice.
    if (wants(run_options, "limit") && !wants(run_options, "cpu"))
        measure_limits();
    start_server();
    if (wants(run_options, "cpu"))
        measure_cpu();
    if (wants(run_options, "throughput"))
        measure_throughput();
    if (wants(run_options, "scaling"))
        measure_scaling();
    if (wants(run_options, "connections"))
        measure_connections();
    if (wants(run_options, "idle"))
        measure_idle();
    if (wants(run_options, "latency"))
        measure_latency();
    if (wants(run_options, "latency-bulk"))
        measure_latency_bulk();
    // The server is needed by no table, only by the measurements above.
    server.stop();
    std::printf("\n");
    results.print(stdout);
    std::printf("load average at end: %s\n", load_average().c_str());
    // Reads the CPU figures back from results, so it has to follow the cpu part.
    print_limits();
    print_primitives();
    std::fflush(stdout);
    return 0;
}

void bench_run::prepare()
{
    // Raises the soft limit on open files to the hard one, which needs no privilege. Processes
    // started later inherit it; the idle part alone holds 1000 connections open by default.
    rlimit files{};
    getrlimit(RLIMIT_NOFILE, &files);
    files.rlim_cur = files.rlim_max;
    setrlimit(RLIMIT_NOFILE, &files);

    if (run_options.work_dir.empty()) {
        // mkdtemp writes the chosen name over the X's, so the pattern has to be a writable array
        // rather than a string literal.
        char pattern[] = "/tmp/tunnel-bench-XXXXXX";
        if (!mkdtemp(pattern))
            throw std::runtime_error("cannot create a work directory in /tmp");
        run_options.work_dir = pattern;
    }
    certs_dir = run_options.work_dir + "/certs";
    // The generator reports on standard output, which carries the figures; its errors reach standard error.
    const std::string command = "bash '" + run_options.cert_script + "' '" + certs_dir + "' > /dev/null";
    if (std::system(command.c_str()) != 0)
        throw std::runtime_error("certificate generation failed: " + command);
    // The generated store also holds the root's CRL; stunnel is given the root alone, so veltrak's
    // store gets the same trust and no revocation check either.
    store_dir = run_options.work_dir + "/store";
    // Existing directories are no error here, and the copies below overwrite, so a work directory
    // given by the user can be used for several runs.
    std::filesystem::create_directories(store_dir + "/MY");
    std::filesystem::create_directories(store_dir + "/ROOT");
    std::filesystem::copy_file(certs_dir + "/store/MY/client-gost.pem", store_dir + "/MY/client-gost.pem",
                               std::filesystem::copy_options::overwrite_existing);
    std::filesystem::copy_file(certs_dir + "/ca-gost.crt", store_dir + "/ROOT/ca-gost.crt",
                               std::filesystem::copy_options::overwrite_existing);

    // With 4 cores and tunnel_cpu 1, the tunnel gets {1} and everything else {0, 2, 3}. On a
    // single core, or with a tunnel_cpu out of range, both lists stay empty and nothing is
    // assigned to a core of its own.
    const int cores = static_cast<int>(sysconf(_SC_NPROCESSORS_ONLN));
    if (cores >= 2 && run_options.tunnel_cpu >= 0 && run_options.tunnel_cpu < cores) {
        tunnel_cpus = {run_options.tunnel_cpu};
        for (int cpu = 0; cpu < cores; ++cpu)
            if (cpu != run_options.tunnel_cpu)
                other_cpus.push_back(cpu);
    }
    pin_current_thread(other_cpus);
    // Last step of the setup because it may fork: the certificates are then generated once, and
    // the child takes over all members as they stand. It also has to precede any thread or server,
    // since fork copies only the calling thread and the server must be a child of the process that
    // goes on.
    if (run_options.nice != 0 && !raise_priority(run_options.nice))
        run_options.nice = 0; // without the privilege everything runs at the usual priority
}

// Starts this same program again with the "serve" argument as the upstream server, and returns
// only once it has reported that it is ready.
void bench_run::start_server()
{
    char self[4096];
    // readlink does not terminate the string, so one byte is kept back for the zero added below.
    ssize_t length = readlink("/proc/self/exe", self, sizeof self - 1);
    if (length <= 0)
        throw std::runtime_error("cannot find the benchmark program itself");
    self[length] = '\0';
    spawn_request request;
    request.argv = {self, "serve", certs_dir, std::to_string(run_options.port_base)};
    request.cpus = other_cpus;
    request.output_file = run_options.work_dir + "/server.log";
    request.pipe_output = true;
    request.nice = run_options.nice;
    server = child_process(request);
    pollfd ready{server.output(), POLLIN, 0};
    char line[16] = {};
    // Waits up to 10 seconds for a line beginning with "ready". A timeout makes poll return 0; a
    // server that exits early closes the pipe, so poll returns 1 but read gives 0. Both end in the
    // exception. The zeroed buffer is read one byte short and so stays terminated.
    if (poll(&ready, 1, 10000) != 1 || read(server.output(), line, sizeof line - 1) <= 0 ||
        std::string(line).rfind("ready", 0) != 0)
        throw std::runtime_error("the upstream server did not start; see " + request.output_file);
}

// Has to follow prepare(), which may change what is printed here: the nice value falls back to 0
// without the privilege, and the work directory and core lists are filled in there.
void bench_run::print_header() const
{
    utsname system{};
    uname(&system);
    char date[64];
    std::time_t now = std::time(nullptr);
    std::strftime(date, sizeof date, "%Y-%m-%d %H:%M UTC", std::gmtime(&now));
    std::printf("Veltrak tunnel benchmark, %s\n", date);
    std::printf("machine: %ld cores (%s), Linux %s\n", sysconf(_SC_NPROCESSORS_ONLN), cpu_model().c_str(),
                system.release);
    std::printf("OpenSSL: %s; stunnel: %s\n", OpenSSL_version(OPENSSL_VERSION),
                first_line_of("'" + run_options.stunnel + "' -version 2>&1 | grep -m1 '^stunnel'").c_str());
    std::printf("veltrak: %s; GOST record primitives: %s\n", run_options.veltrak.c_str(),
                run_options.primitives == "veltrak" ? "veltrak's own"
                                                    : "the GOST engine's (VELTRAK_GOST_PRIMITIVES=engine)");
    std::printf("cores: tunnel under test on %s; upstream server, clients and harness on %s\n",
                list(tunnel_cpus).c_str(), list(other_cpus).c_str());
    std::printf("rounds: %d, contenders alternating; suite of throughput/connections/idle/latency: %s\n",
                run_options.rounds, find_suite(run_options.suite).name.c_str());
    std::printf("sizes: CPU %g MiB per suite; stream %g MiB; %d parallel streams sharing %g MiB; "
                "connections %d full / %d resumed, %d at once; %d idle; latency %d connections, "
                "one 64-byte echo each per %g ms for %g s, burst %d\n",
                run_options.cpu_mib, run_options.stream_mib, run_options.parallel_streams, run_options.stream_mib,
                run_options.connections_full, run_options.connections_resumed, run_options.connection_concurrency,
                run_options.idle_connections, run_options.latency_connections, run_options.latency_interval_ms,
                run_options.latency_seconds, run_options.burst_connections);
    if (wants(run_options, "latency-bulk"))
        std::printf("latency-bulk: %d connections, one 64-byte echo each per %g ms for %g s, alone and during 1 "
                    "bulk transfer (%s) per case; tunnel on %s\n",
                    run_options.bulk_latency_connections, run_options.latency_interval_ms,
                    run_options.bulk_latency_seconds, joined(run_options.bulk_directions).c_str(),
                    run_options.bulk_latency_all_cores ? "every core, as the server and clients" : "its own core");
    if (wants(run_options, "scaling"))
        std::printf("scaling: tunnel, server and clients on every core; uploads, as in the throughput part\n");
    if (wants(run_options, "connections"))
        std::printf("connections: then paced so that the server and clients use %g%% of a core, for %g s at least\n",
                    run_options.server_share, run_options.paced_seconds);
    std::printf("priority: nice %d for all benchmark processes; load average at start: %s\n", run_options.nice,
                load_average().c_str());
    std::printf("work directory (certificates, configurations, logs): %s\n", run_options.work_dir.c_str());
    // Shows the header before the long measurements even when standard output is a file or a pipe
    // and thus fully buffered.
    std::fflush(stdout);
}

// Adds one sample to both limits of a suite. The calling thread moves to the tunnel's core for
// this, so that the limit and the tunnel's cost come from the same core, and moves back afterwards
// to leave that core to the tunnels.
void bench_run::sample_limit(const suite& s)
{
    pin_current_thread(tunnel_cpus);
    // Each limit with the primitives its tunnel uses: veltrak's setting, and the engine's for stunnel.
    use_record_primitives(run_options.primitives == "veltrak");
    const seal_rate ours = measure_seal_rate(certs_dir, s.name, tunnel_record_size, run_options.limit_seconds);
    use_record_primitives(false);
    const seal_rate theirs = measure_seal_rate(certs_dir, s.name, 16384, run_options.limit_seconds);
    pin_current_thread(other_cpus);
    limit_ours[s.tag].push_back(ours);
    limit_16k[s.tag].push_back(theirs);
    std::fprintf(stderr, "  limit %-30s %.2f s/GiB at %zu bytes, %.2f s/GiB at 16384\n", s.tag.c_str(),
                 ours.cpu_seconds_per_gib, tunnel_record_size, theirs.cpu_seconds_per_gib);
}

// Goes through the suites once per round instead of finishing one suite at a time, which spreads
// the samples of a suite over the run and evens out passing load.
void bench_run::measure_limits()
{
    for (int round = 0; round < run_options.rounds; ++round)
        for (const suite& s : all_suites())
            sample_limit(s);
}

// Starts one tunnel per configured contender, all leading to the same upstream port. A tunnel that
// does not become ready is left out, so the result can be shorter than the list of names, or
// empty; an unknown name throws.
std::vector<contender> bench_run::start_contenders(const suite& s, unsigned short upstream_port, bool all_cores)
{
    std::vector<contender> started;
    for (const std::string& name : run_options.contenders) {
        contender_setup setup;
        setup.work_dir = run_options.work_dir;
        setup.certs_dir = certs_dir;
        setup.store_dir = store_dir;
        // Left empty for all_cores, so the tunnel is not confined to the core reserved for it.
        if (!all_cores)
            setup.cpus = tunnel_cpus;
        // Each start takes a new port, also when the same contender is started again in a later
        // round, so it does not depend on its predecessor's port being free again.
        setup.local_port = next_local_port++;
        setup.upstream_port = upstream_port;
        setup.cipher_suite = s;
        setup.veltrak_log_level = run_options.veltrak_log_level;
        if (run_options.primitives == "engine")
            setup.veltrak_primitives = "engine";
        setup.nice = run_options.nice;
        if (name == "veltrak") {
            setup.program = run_options.veltrak;
            started.push_back(start_veltrak(setup));
        } else if (name == "stunnel") {
            setup.program = run_options.stunnel;
            started.push_back(start_stunnel(setup));
        } else {
            throw std::runtime_error("unknown contender " + name);
        }
        if (!started.back().ready(run_options.work_dir + "/" + name + "-*"))
            started.pop_back();
    }
    return started;
}

// Calls body once per round for each contender, on tunnels that keep running across the rounds. An
// exception from body costs only that contender's turn: it becomes a note, and values recorded
// before it stay. before_round is called outside the try block, so its exceptions end the part.
void bench_run::each_round(std::vector<contender>& contenders, const std::string& part,
                           const std::function<void(contender&)>& body, const std::function<void()>& before_round)
{
    for (int round = 0; round < run_options.rounds; ++round) {
        if (before_round)
            before_round();
        for (std::size_t k = 0; k < contenders.size(); ++k) {
            // Shifts the starting contender by one each round, so none always profits from going
            // first. Two contenders run as 0, 1 in round 0 and as 1, 0 in round 1. With no
            // contenders the loop body, and with it the division by zero, is not reached.
            contender& c = contenders[(k + static_cast<std::size_t>(round)) % contenders.size()];
            try {
                body(c);
            } catch (const std::exception& e) {
                std::fprintf(stderr, "[%s] round %d %s failed: %s\n", part.c_str(), round + 1, c.name().c_str(),
                             e.what());
                results.add_note("note: " + part + ", round " + std::to_string(round + 1) + ", " + c.name() +
                                 " failed: " + e.what());
            }
        }
    }
}

// Any name other than "veltrak" is filed under stunnel, which holds as long as start_contenders
// accepts just these two. A third contender needs a change here as well.
void bench_run::record(metric& m, const contender& c, double value)
{
    (c.name() == "veltrak" ? m.veltrak : m.stunnel).push_back(value);
    std::fprintf(stderr, "  %-60s %-8s %.3f\n", m.name.c_str(), c.name().c_str(), value);
}

// A running total, so callers take the difference of two readings.
double bench_run::server_cpu() const
{
    return cpu_seconds(server.pid());
}

// For each suite, sends a fixed amount through each tunnel in both directions and divides the CPU
// time the tunnel process used by the GiB moved.
void bench_run::measure_cpu()
{
    const auto bytes = static_cast<std::uint64_t>(run_options.cpu_mib * mib);
    for (const suite& s : all_suites()) {
        // The goal of veltrak's own GOST record primitives: a quarter of stunnel's CPU per GiB.
        double goal = s.tag == "aes128gcm" ? 0 : 0.25;
        // print_limits looks this metric up by its exact text, including " (control)", so both
        // places must change together. The reference is also kept while further metrics are
        // requested, so results must not relocate its entries.
        metric& m = results.at("CPU s/GiB one way, " + s.name + (s.tag == "aes128gcm" ? " (control)" : ""),
                               better::lower, goal);
        // Downloads open the server's records: shown beside, without a goal of their own.
        metric& down = results.at("  CPU s/GiB download, " + s.name);
        std::vector<contender> contenders = start_contenders(s, resumable_port(run_options.port_base, s));
        each_round(
            contenders, "cpu " + s.tag,
            [&](contender& c) {
                // The tunnel is already running, so only the growth of its CPU time counts. If 128
                // MiB cost 0.5 s, the figure is 0.5 * 1024 / 128 = 4 s/GiB.
                const double before = cpu_seconds(c.pid());
                upload(c.port(), bytes);
                sleep_seconds(0.1); // the close of the connection is part of its cost
                record(m, c, (cpu_seconds(c.pid()) - before) * gib / static_cast<double>(bytes));

                const double before_download = cpu_seconds(c.pid());
                bulk_transfer transfer(c.port(), bulk_direction::download);
                // The download is polled every 10 ms and so runs somewhat past the wanted amount;
                // the figure below is therefore divided by the bytes really received, not by the
                // target. A failed transfer records no value.
                while (transfer.bytes() < bytes && !transfer.failed())
                    sleep_seconds(0.01);
                transfer.stop();
                sleep_seconds(0.1);
                if (!transfer.failed())
                    record(down, c,
                           (cpu_seconds(c.pid()) - before_download) * gib / static_cast<double>(transfer.bytes()));
            },
            [&] {
                // Sampling the limit right before each round lets it see much the same machine
                // load as the tunnels it is compared with.
                if (wants(run_options, "limit"))
                    sample_limit(s);
            });
    }
}

void bench_run::measure_throughput()
{
    const suite& s = find_suite(run_options.suite);
    const auto bytes = static_cast<std::uint64_t>(run_options.stream_mib * mib);
    char name[128];
    std::snprintf(name, sizeof name, "throughput MiB/s, 1 stream of %g MiB", run_options.stream_mib);
    // The goal is a multiple of stunnel's figure, as in measure_cpu: 1.0 with better::higher asks
    // for at least the same throughput.
    metric& single = results.at(name, better::higher, 1.0);
    std::snprintf(name, sizeof name, "throughput MiB/s, %d streams, %g MiB in all", run_options.parallel_streams,
                  run_options.stream_mib);
    metric& parallel = results.at(name, better::higher, 1.0);
    metric& busy = results.at("  server+clients core use during 1 stream, %");
    std::vector<contender> contenders = start_contenders(s, resumable_port(run_options.port_base, s));
    each_round(contenders, "throughput", [&](contender& c) {
        // CPU time of the server and of this process, which is the client, per second of wall
        // time: 0.8 s and 0.4 s within 1.5 s give 80%. They can run on several cores, so values
        // above 100 are possible. A high value hints that the load generators, not the tunnel, set
        // the pace.
        const double server_before = server_cpu(), own_before = own_cpu_seconds();
        const double seconds = upload(c.port(), bytes);
        record(single, c, static_cast<double>(bytes) / mib / seconds);
        record(busy, c, 100 * (server_cpu() - server_before + own_cpu_seconds() - own_before) / seconds);
        sleep_seconds(0.1);
    });
    each_round(contenders, "throughput parallel", [&](contender& c) {
        // The streams share the amount of the single stream: 256 MiB over 8 streams is 32 MiB
        // each. The division drops a remainder of fewer bytes than there are streams.
        const double seconds = parallel_upload(c.port(), run_options.parallel_streams,
                                               bytes / static_cast<std::uint64_t>(run_options.parallel_streams));
        record(parallel, c, static_cast<double>(bytes) / mib / seconds);
        sleep_seconds(0.1);
    });
}

// Compares memory and descriptors of a tunnel before and after opening many idle connections. It
// has its own loop instead of each_round because that one keeps the same tunnels for all rounds.
void bench_run::measure_idle()
{
    const suite& s = find_suite(run_options.suite);
    const int count = run_options.idle_connections;
    metric& memory =
        results.at("resident KiB per idle relayed connection (" + std::to_string(count) + " idle)", better::lower, 0.5);
    metric& descriptors = results.at("  descriptors per idle relayed connection");
    metric& threads = results.at("  threads with " + std::to_string(count) + " idle connections");
    auto measure = [&](contender& c) {
        const long rss_before = resident_kib(c.pid());
        const int fds_before = open_descriptors(c.pid());
        std::vector<int> fds = open_idle(c.port(), count, run_options.connection_concurrency);
        // Gives the tunnel time to settle after the last handshakes before it is read again.
        sleep_seconds(0.5);
        const long rss_after = resident_kib(c.pid());
        const int fds_after = open_descriptors(c.pid());
        const int thread_total = thread_count(c.pid());
        // The count is taken and the connections are closed before the check, so a shortfall that
        // throws does not leave them open for the next contender.
        const auto opened = static_cast<double>(fds.size());
        close_all(fds);
        if (static_cast<int>(opened) < count)
            throw std::runtime_error("only " + std::to_string(static_cast<int>(opened)) + " of " +
                                     std::to_string(count) + " connections relayed");
        // If 1000 connections raise the resident size from 8000 to 28000 KiB, this records 20 KiB
        // per connection.
        record(memory, c, static_cast<double>(rss_after - rss_before) / opened);
        record(descriptors, c, (fds_after - fds_before) / opened);
        record(threads, c, thread_total);
    };
    // Freed memory stays resident and is reused, so every round measures freshly started tunnels.
    for (int round = 0; round < run_options.rounds; ++round) {
        std::vector<contender> contenders = start_contenders(s, resumable_port(run_options.port_base, s));
        // Odd rounds go in reverse, so the contenders take turns at being first here too.
        if (round % 2 == 1)
            std::reverse(contenders.begin(), contenders.end());
        for (contender& c : contenders) {
            try {
                measure(c);
            } catch (const std::exception& e) {
                std::fprintf(stderr, "[idle] round %d %s failed: %s\n", round + 1, c.name().c_str(), e.what());
                results.add_note("note: idle, round " + std::to_string(round + 1) + ", " + c.name() +
                                 " failed: " + e.what());
            }
        }
    }
}

// Measures echo round trips over open connections in three situations: undisturbed, beside a
// client that connects and stays silent, and during a burst of new connections. Each case opens
// its own connections, and a failure to open them skips the contender's remaining cases in that
// round.
void bench_run::measure_latency()
{
    const suite& s = find_suite(run_options.suite);
    const std::string connections = std::to_string(run_options.latency_connections) + " connections";
    const char* cases[] = {"alone", "+1 silent client", "during burst of "};
    std::vector<contender> contenders = start_contenders(s, resumable_port(run_options.port_base, s));
    each_round(contenders, "latency", [&](contender& c) {
        for (const char* name : cases) {
            std::string label = name;
            if (label == cases[2])
                label += std::to_string(run_options.burst_connections) + " new";
            metric& p50 = results.at("echo RTT ms p50, " + connections + ", " + label, better::lower, 1.0);
            metric& p99 = results.at("echo RTT ms p99, " + connections + ", " + label, better::lower, 1.0);
            metric& lost =
                results.at("  echoes lost (no answer in " +
                           std::to_string(static_cast<int>(run_options.latency_timeout_ms)) + " ms), " + label);
            std::vector<int> fds =
                open_idle(c.port(), run_options.latency_connections, run_options.connection_concurrency);
            if (static_cast<int>(fds.size()) < run_options.latency_connections) {
                close_all(fds);
                throw std::runtime_error("could not open the echoing connections");
            }
            int silent = -1;
            if (label == cases[1]) {
                // This client only connects and sends nothing, so its handshake stays unfinished.
                // It is closed after the probe has finished and is thus present for the whole
                // measurement.
                silent = connect_local(c.port());
                sleep_seconds(0.2);
            }
            std::vector<int> probe_fds = fds;
            latency_probe probe(probe_fds, run_options.latency_interval_ms, run_options.latency_timeout_ms);
            probe.start();
            latency_samples samples;
            // Tested as a prefix because the label has had the number of connections appended by
            // now.
            if (label.rfind(cases[2], 0) == 0) {
                sleep_seconds(0.2);
                const double server_before = server_cpu(), own_before = own_cpu_seconds();
                const double tunnel_before = cpu_seconds(c.pid());
                // These two times bound the burst and are handed to finish(), so the pauses before
                // and after it are left out of the window and of the core use figures.
                const double start = steady_seconds();
                open_echo_close(c.port(), run_options.burst_connections, run_options.burst_connections);
                const double end = steady_seconds();
                record(results.at("  burst of " + std::to_string(run_options.burst_connections) +
                                  " new connections took, ms"),
                       c, 1e3 * (end - start));
                // The echoes also cross the server and the clients' core, which a fast burst saturates.
                record(results.at("  server+clients core use during the burst, %"), c,
                       100 * (server_cpu() - server_before + own_cpu_seconds() - own_before) / (end - start));
                record(results.at("  tunnel core use during the burst, %"), c,
                       100 * (cpu_seconds(c.pid()) - tunnel_before) / (end - start));
                sleep_seconds(0.05);
                samples = probe.finish(start, end);
            } else {
                sleep_seconds(run_options.latency_seconds);
                samples = probe.finish();
            }
            if (silent >= 0)
                close(silent);
            close_all(fds);
            // Unanswered echoes enter at the full timeout; otherwise losing them would improve the
            // percentiles. With 95 quick answers and 5 lost out of 100, p99 becomes 2000 ms at the
            // default timeout instead of a quick value.
            for (int i = 0; i < samples.timeouts; ++i)
                samples.milliseconds.push_back(run_options.latency_timeout_ms);
            record(p50, c, percentile(samples.milliseconds, 0.5));
            record(p99, c, percentile(samples.milliseconds, 0.99));
            record(lost, c, samples.timeouts);
            sleep_seconds(0.2);
        }
    });
}

// Runs on the tunnel's core, like sample_limit, and returns to the other cores afterwards.
// measure_order notes each name at its first appearance, so the table lists the primitives in the
// order they were measured.
void bench_run::measure_primitives()
{
    pin_current_thread(tunnel_cpus);
    for (int round = 0; round < run_options.rounds; ++round)
        for (const primitive_speed& p : measure_primitive_speeds(run_options.limit_seconds)) {
            if (!primitive_speeds.count(p.name))
                measure_order.push_back(p.name);
            primitive_speeds[p.name].push_back(p);
            std::fprintf(stderr, "  primitive %-45s engine %.2f, veltrak %.2f %s\n", p.name.c_str(), p.engine, p.ours,
                         p.unit.c_str());
        }
    pin_current_thread(other_cpus);
}

void bench_run::print_primitives() const
{
    if (primitive_speeds.empty())
        return;
    // The number of samples is read from the first entry and stands for all rows.
    std::printf("\nGOST record primitives on the tunnel's core (%s), 9009-byte pieces, median of %zu\n",
                list(tunnel_cpus).c_str(), primitive_speeds.begin()->second.size());
    std::printf("%-48s %12s %12s %14s %s\n", "primitive", "GOST engine", "veltrak", "veltrak/engine", "unit");
    for (const std::string& name : measure_order) {
        std::vector<double> engine, ours;
        for (const primitive_speed& p : primitive_speeds.at(name)) {
            engine.push_back(p.engine);
            ours.push_back(p.ours);
        }
        // The ratio is taken between the two medians, not as the median of the ratios per round:
        // 10 for the engine and 2.5 for veltrak print as 0.25.
        std::printf("%-48s %12.2f %12.2f %14.2f %s\n", name.c_str(), median(engine), median(ours),
                    median(ours) / median(engine), primitive_speeds.at(name).front().unit.c_str());
    }
}

// Prints the bare sealing cost of each sampled suite and how many times that cost each tunnel
// needed. Nothing is printed when no limit was sampled.
void bench_run::print_limits() const
{
    if (limit_ours.empty())
        return;
    std::printf("\nLimit: OpenSSL alone sealing in memory on the tunnel's core (%s), median of %zu;\n"
                "9009 B with the record primitives veltrak uses (%s), 16384 B with the GOST engine's\n",
                list(tunnel_cpus).c_str(), limit_ours.begin()->second.size(), run_options.primitives.c_str());
    std::printf("%-36s %18s %18s %12s %12s\n", "suite", "9009 B records", "16384 B records", "veltrak", "stunnel");
    std::printf("%-36s %18s %18s %12s %12s\n", "", "s/GiB (us/rec)", "s/GiB (us/rec)", "x limit9009", "x limit16k");
    for (const suite& s : all_suites()) {
        if (!limit_ours.count(s.tag))
            continue;
        const seal_rate ours = median_rate(limit_ours.at(s.tag));
        const seal_rate theirs = median_rate(limit_16k.at(s.tag));
        // Stays NaN, and is printed as such, when the cpu part did not run and left no metric to
        // compare with.
        double veltrak_multiple = std::nan(""), stunnel_multiple = std::nan("");
        // measure_cpu stores a suite under one of these two names, so at most one lookup succeeds.
        for (const char* suffix : {"", " (control)"})
            if (const metric* m = results.find("CPU s/GiB one way, " + s.name + suffix)) {
                // A median of 1.5 s/GiB against a limit of 1.2 gives 1.25, which is above the 1.15
                // named below. Each tunnel is divided by the limit for its own record size. The
                // goal is only printed, not checked.
                veltrak_multiple = median(m->veltrak) / ours.cpu_seconds_per_gib;
                stunnel_multiple = median(m->stunnel) / theirs.cpu_seconds_per_gib;
            }
        char a[40], b[40];
        std::snprintf(a, sizeof a, "%.2f (%.0f)", ours.cpu_seconds_per_gib, ours.microseconds_per_record);
        std::snprintf(b, sizeof b, "%.2f (%.0f)", theirs.cpu_seconds_per_gib, theirs.microseconds_per_record);
        std::printf("%-36s %18s %18s %12.2f %12.2f\n", s.name.c_str(), a, b, veltrak_multiple, stunnel_multiple);
    }
    std::printf("goal: veltrak's CPU per GiB within 1.15 x the limit at its record size\n");
}

} // namespace bench
