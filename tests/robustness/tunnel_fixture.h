#pragma once

// A running tunnel for one test: its own working folder with a profile, a certificate store
// (the GOST client certificate; the GOST and RSA test roots as trust anchors) and the local TLS
// files, listening on a free loopback port and pointed at the test's upstream server.
#include "tunnel_process.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

struct tunnel_options
{
    unsigned short remote_port = 0;
    long descriptor_limit = 0;
};

class running_tunnel
{
public:
    explicit running_tunnel(const tunnel_options& options);
    // Stops the tunnel; when the test has failed, shows the end of its log.
    ~running_tunnel();

    unsigned short port() const { return local_port_; }
    veltrak::test::tunnel_process& process() { return *process_; }
    const std::string& workdir() const { return workdir_; }
    // The end of the log file and of standard error, for failure messages. The log file may lag
    // behind while the tunnel runs; the destructor shows it complete.
    std::string diagnostics() const;
    // Open descriptors of the tunnel with no connection open (after one warm-up connection).
    int baseline_descriptors() const { return baseline_; }
    // The tunnel is running and has closed everything that the clients and servers left.
    testing::AssertionResult settles_to_baseline(std::chrono::milliseconds limit);

private:
    std::string workdir_;
    unsigned short local_port_ = 0;
    std::unique_ptr<veltrak::test::tunnel_process> process_;
    int baseline_ = -1;
};
