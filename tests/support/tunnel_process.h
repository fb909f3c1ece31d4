#pragma once

// The real veltrak binary as a child process, and what the kernel knows about it: open
// descriptors, CPU time, resident memory, whether it still runs, how it ended.

#include "eventually.h"

#include <sys/types.h>

#include <chrono>
#include <string>
#include <utility>
#include <vector>

namespace veltrak::test {

struct tunnel_launch
{
    std::string binary;
    std::vector<std::string> args;
    std::string workdir;                                   // also receives stdout.txt and stderr.txt
    // Added to the test's own environment, whose VELTRAK_* variables the child never sees.
    std::vector<std::pair<std::string, std::string>> env;
    long descriptor_limit = 0;                             // RLIMIT_NOFILE; 0 keeps the test's
    int stdin_descriptor = -1;                             // the child's standard input; -1: /dev/null
};

class tunnel_process
{
public:
    // Starts the program; it dies with the test process, and inherits none of its descriptors.
    explicit tunnel_process(const tunnel_launch& launch);
    // Stops the process if it still runs.
    ~tunnel_process();
    tunnel_process(const tunnel_process&) = delete;
    tunnel_process& operator=(const tunnel_process&) = delete;

    pid_t pid() const { return pid_; }
    bool running();
    // Exit status after the process ended; -1 while it runs or when a signal ended it.
    int exit_status();
    std::string describe_end();
    // Waits until the process listens on 127.0.0.1:port; false when it ended or `limit` passed.
    bool wait_listening(unsigned short port, std::chrono::milliseconds limit);

    void signal(int signal_number);
    // Waits for the end; past `limit` the process is killed. Its exit_status().
    int wait(std::chrono::milliseconds limit = std::chrono::seconds(30));
    // SIGTERM, then SIGKILL when the process has not ended after `grace`.
    void stop(std::chrono::milliseconds grace = std::chrono::seconds(5));

    int open_descriptors() const;
    // User plus system CPU time, in milliseconds.
    long cpu_milliseconds() const;
    long resident_kib() const;

    std::string standard_output() const;
    std::string standard_error() const;

private:
    void reap(bool block);

    pid_t pid_ = -1;
    bool ended_ = false;
    int wait_status_ = 0;
    std::string out_path_;
    std::string err_path_;
};

} // namespace veltrak::test
