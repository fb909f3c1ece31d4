// A program started by the benchmark: pinned to chosen cores, its output sent to a file, ended
// (TERM, then KILL) when the object goes.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace bench {

struct spawn_request
{
    std::vector<std::string> argv;
    std::vector<std::string> environment; // NAME=VALUE added to the benchmark's own
    std::string directory;                // working directory, empty for the current one
    std::vector<int> cpus;                // cores it may run on, empty for all
    std::string output_file;              // standard error (and output, unless piped)
    bool pipe_output = false;             // standard output readable through `output()`
    int nice = 0;                         // scheduling priority (negative needs privilege)
};

class child_process
{
public:
    child_process() = default;
    explicit child_process(const spawn_request& request);
    child_process(child_process&& other) noexcept;
    child_process& operator=(child_process&& other) noexcept;
    child_process(const child_process&) = delete;
    child_process& operator=(const child_process&) = delete;
    ~child_process();

    pid_t pid() const { return child_pid; }
    int output() const { return output_fd; }
    bool running();
    void stop();

private:
    pid_t child_pid = -1;
    int output_fd = -1;
};

// Pins the calling thread (and threads it creates later) to `cpus`; empty means all.
void pin_current_thread(const std::vector<int>& cpus);

// Pins every thread `pid` has now (and so the threads they create later) to `cpus`; empty means all.
void pin_process(pid_t pid, const std::vector<int>& cpus);

} // namespace bench
