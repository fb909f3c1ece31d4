// The two tunnels under comparison, started for one suite and one upstream port.
#pragma once

#include "child_process.h"
#include "suites.h"

#include <string>
#include <vector>

namespace bench {

struct contender_setup
{
    std::string work_dir;  // configuration and log files go here
    std::string certs_dir; // from tools/make-test-certs.sh
    std::string store_dir; // veltrak's certificate store: the client certificate and the root
    std::string program;   // path of veltrak or stunnel
    std::vector<int> cpus; // cores the tunnel may use
    unsigned short local_port;
    unsigned short upstream_port;
    suite cipher_suite;
    int veltrak_log_level = 2;
    std::string veltrak_primitives; // VELTRAK_GOST_PRIMITIVES; empty: not set
    int nice = 0;
};

class contender
{
public:
    contender(std::string name, unsigned short port, child_process process);
    const std::string& name() const { return label; }
    unsigned short port() const { return listen_port; }
    pid_t pid() const { return child.pid(); }
    // Waits until it listens and one echo has gone through it; false (and a note on standard
    // error) when it does not relay.
    bool ready(const std::string& log_file);

private:
    std::string label;
    unsigned short listen_port;
    child_process child;
};

// veltrak with a profile for the suite's upstream port; the client certificate comes from the
// generated store; the local side is plain TCP.
contender start_veltrak(const contender_setup& setup);

// stunnel in client mode with the same client certificate, suite and server checks.
contender start_stunnel(const contender_setup& setup);

} // namespace bench
