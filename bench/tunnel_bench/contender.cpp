/*
 * Starts the two tunnel programs under comparison and checks that they relay. Each starter writes
 * a configuration file from the setup, spawns the program on the given cores and returns at once
 * with a contender that owns the process. The caller then has to ask whether it is ready, which
 * waits for the local port to be listened on and sends one echo through to the upstream server.
 * File names come from the suite and the upstream port, so a later start with the same pair
 * overwrites the configuration.
 */
#include "contender.h"

#include "load_clients.h"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>

namespace bench {
namespace {

// True when something listens on 127.0.0.1:port (read from the kernel's table, so that the
// check itself opens no connection through the tunnel).
bool listening(unsigned short port)
{
    char local[32];
    std::snprintf(local, sizeof local, "0100007F:%04X", port);
    std::ifstream table("/proc/net/tcp");
    std::string line;
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, address, remote, state;
        fields >> slot >> address >> remote >> state;
        if (address == local && state == "0A")
            return true;
    }
    return false;
}

// Used both as the section in the configuration and as part of the file names; a tag x with
// upstream port 5001 gives "bench-x-5001". The starters add their own prefix, so the two programs
// do not share files.
std::string section_name(const contender_setup& setup)
{
    return "bench-" + setup.cipher_suite.tag + "-" + std::to_string(setup.upstream_port);
}

} // namespace

contender::contender(std::string name, unsigned short port, child_process process)
    : label(std::move(name)), listen_port(port), child(std::move(process))
{}

// Returns false, with a line on standard error, when the program ends early or does not relay; the
// process itself is left to its owner.
bool contender::ready(const std::string& log_file)
{
    // Up to 500 waits of 10 ms, about 5 seconds. When they run out the connection is tried all the
    // same, and its failure is what gets reported.
    for (int i = 0; i < 500 && !listening(listen_port); ++i) {
        if (!child.running()) {
            std::fprintf(stderr, "%s ended at start; see %s\n", label.c_str(), log_file.c_str());
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    int fd = connect_local(listen_port, 10);
    // A connection alone would prove only that the local port is open. The 16-byte echo has to
    // pass the tunnel, its upstream handshake and the server, and come back.
    bool relays = fd >= 0 && echo_once(fd, 16);
    if (fd >= 0)
        close(fd);
    if (!relays)
        std::fprintf(stderr, "%s does not relay on port %u; see %s\n", label.c_str(), listen_port, log_file.c_str());
    return relays;
}

// Does not wait for the program to listen; that is left to `ready`.
contender start_veltrak(const contender_setup& setup)
{
    const std::string section = section_name(setup);
    const std::string profile = setup.work_dir + "/veltrak-" + section + ".conf";
    const std::string log = setup.work_dir + "/veltrak-" + section + ".log";
    std::ofstream(log, std::ios::trunc).close(); // an existing log path is kept as given
    // The temporary stream is flushed and closed at the end of this statement, so the whole
    // profile is in the file before the program is started to read it.
    std::ofstream(profile, std::ios::trunc) << "[" << section << "]\n"
                                            << "log-file = " << log << "\n"
                                            << "log-level = " << setup.veltrak_log_level << "\n"
                                            << "remote-host = 127.0.0.1\n"
                                            << "remote-port = " << setup.upstream_port << "\n"
                                            << "local-host = 127.0.0.1\n"
                                            << "local-port = " << setup.local_port << "\n"
                                            << "cn = localhost\n"
                                            << "cert-filename = " << setup.certs_dir << "/localhost.crt\n"
                                            << "key-filename = " << setup.certs_dir << "/localhost.key\n"
                                            << "dh-filename = " << setup.certs_dir << "/dh.pem\n";
    spawn_request request;
    request.argv = {setup.program, "--config", profile, "-s", section};
    request.environment = {"VELTRAK_CERT_STORE=" + setup.store_dir};
    // An empty choice adds no variable, so the program then sees whatever the benchmark's own
    // environment holds.
    if (!setup.veltrak_primitives.empty())
        request.environment.push_back("VELTRAK_GOST_PRIMITIVES=" + setup.veltrak_primitives);
    request.directory = setup.work_dir;
    request.cpus = setup.cpus;
    request.nice = setup.nice;
    request.output_file = setup.work_dir + "/veltrak-" + section + ".out";
    // The port has to be the one written to the profile as local-port, because `ready` looks for a
    // listener there.
    contender result("veltrak", setup.local_port, child_process(request));
    return result;
}

// The counterpart of `start_veltrak`, with the same cores, priority and local and upstream ports
// taken from the setup, so that the programs run under equal conditions.
contender start_stunnel(const contender_setup& setup)
{
    const std::string section = section_name(setup);
    const std::string config = setup.work_dir + "/stunnel-" + section + ".conf";
    const std::string& certs = setup.certs_dir;
    // "foreground" matters for the measurements: stunnel would otherwise go to the background in a
    // new process, and the pid held by the contender would no longer be the one to measure or to
    // stop. The empty "pid" turns the pid file off. With "client = yes" it takes plain connections
    // and opens TLS ones upstream. The protocol is fixed to TLS 1.2 together with one cipher
    // suite, because "ciphers" does not govern TLS 1.3.
    std::ofstream(config, std::ios::trunc) << "foreground = yes\n"
                                           << "pid =\n"
                                           << "output = " << setup.work_dir << "/stunnel-" << section << ".log\n"
                                           << "engine = gost\n"
                                           << "engineDefault = ALL\n"
                                           << "[" << section << "]\n"
                                           << "client = yes\n"
                                           << "accept = 127.0.0.1:" << setup.local_port << "\n"
                                           << "connect = 127.0.0.1:" << setup.upstream_port << "\n"
                                           << "cert = " << certs << "/client-gost.crt\n"
                                           << "key = " << certs << "/client-gost.key\n"
                                           << "CAfile = " << certs << "/ca-gost.crt\n"
                                           << "verifyChain = yes\n"
                                           << "checkHost = localhost\n"
                                           << "ciphers = " << setup.cipher_suite.name << "\n"
                                           << "sslVersion = TLSv1.2\n";
    spawn_request request;
    request.argv = {setup.program, config};
    request.directory = setup.work_dir;
    request.cpus = setup.cpus;
    request.nice = setup.nice;
    // Catches what stunnel prints itself, such as a complaint about its configuration, apart from
    // the log named in that configuration.
    request.output_file = setup.work_dir + "/stunnel-" + section + ".out";
    return contender("stunnel", setup.local_port, child_process(request));
}

} // namespace bench
