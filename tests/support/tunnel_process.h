#pragma once

// The real veltrak binary (or any program a test runs) as a child process, and what the kernel
// knows about it: open descriptors, CPU time, resident memory, whether it still runs, how it ended.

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
    std::string workdir;
    std::string output_dir; // receives stdout.txt and stderr.txt; empty: workdir
    // Added to the test's own environment, whose VELTRAK_* variables the child never sees.
    std::vector<std::pair<std::string, std::string>> env;
    long descriptor_limit = 0; // RLIMIT_NOFILE; 0 keeps the test's
    int stdin_descriptor = -1; // the child's standard input; -1: /dev/null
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

    pid_t pid() const { return child_pid; }
    bool running();
    // Exit status after the process ended; -1 while it runs or when a signal ended it.
    int exit_status();
    std::string describe_end();
    // Waits until the process listens on 127.0.0.1:port; false when it ended or `limit` passed.
    bool wait_listening(unsigned short port, std::chrono::milliseconds limit);
    // Waits until the process listens on some TCP port and takes SIGTERM itself (blocked for a
    // thread that waits for it, or caught), so that a stop from then on is its orderly one; false
    // when it ended or `limit` passed.
    bool wait_ready_to_stop(std::chrono::milliseconds limit);

    // Waits until no thread of the process runs or is ready to run, twice in a row: it has done
    // all that its sockets and timers gave it so far. False when it ended or `limit` passed.
    bool wait_idle(std::chrono::milliseconds limit);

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
    bool listens_anywhere() const;
    bool takes_sigterm() const;
    bool all_threads_sleep() const;

    pid_t child_pid = -1;
    bool ended = false;
    int wait_status = 0;
    std::string out_path;
    std::string err_path;
};

// What a program left when it ran to its end: for tests that check what a user sees.
struct process_result
{
    int status = -1; // exit status; -1 when a signal ended it or it was killed past its time
    std::string out; // standard output
    std::string err; // standard error
};

// Runs the program to its end; past `limit` it is killed.
process_result run_to_end(const tunnel_launch& launch, std::chrono::milliseconds limit = std::chrono::seconds(20));

} // namespace veltrak::test
