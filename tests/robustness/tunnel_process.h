#pragma once

// The real veltrak binary as a child process, and what the kernel knows about it: open
// descriptors, CPU time, resident memory, whether it still runs.
#include <sys/types.h>

#include <chrono>
#include <ctime>
#include <string>
#include <utility>
#include <vector>

struct tunnel_launch
{
    std::string binary;
    std::vector<std::string> args;
    std::string workdir;
    std::vector<std::pair<std::string, std::string>> env;  // added to the test's own environment
    long descriptor_limit = 0;                             // RLIMIT_NOFILE; 0 keeps the test's
};

class tunnel_process
{
public:
    explicit tunnel_process(const tunnel_launch& launch);
    // Stops the process (SIGTERM, then SIGKILL after a grace period) if it still runs.
    ~tunnel_process();
    tunnel_process(const tunnel_process&) = delete;
    tunnel_process& operator=(const tunnel_process&) = delete;

    pid_t pid() const { return pid_; }
    bool running();
    // Exit status after the process ended; -1 while it runs or when a signal ended it.
    int exit_status();
    std::string describe_end();
    // Waits until something listens on 127.0.0.1:port (or the process ended).
    bool wait_listening(unsigned short port, std::chrono::milliseconds limit);

    int open_descriptors() const;
    // User plus system CPU time, in milliseconds.
    long cpu_milliseconds() const;
    long resident_kib() const;

    std::string standard_output() const;
    std::string standard_error() const;

private:
    void reap(bool wait);

    pid_t pid_ = -1;
    bool ended_ = false;
    int wait_status_ = 0;
    std::string out_path_;
    std::string err_path_;
};

// Polls `condition` every 50 ms until it holds or `limit` has passed; its last value.
template <class Condition>
bool eventually(Condition condition, std::chrono::milliseconds limit)
{
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
        if (condition())
            return true;
        if (std::chrono::steady_clock::now() >= end)
            return condition();
        struct timespec pause{0, 50 * 1000 * 1000};
        nanosleep(&pause, nullptr);
    }
}
