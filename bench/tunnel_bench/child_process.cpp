/*
 * Starts a program with fork and exec, sets up its output, directory, environment, cores and
 * priority in the child before the exec, and owns the process until it has ended. A pid of -1
 * means that there is nothing to signal or wait for, and a move or a reaped child leaves that
 * state behind. Both the liveness check and the stop reap the child, so the pid is given up at
 * once and cannot later name a stranger. The pinning helpers also serve threads and processes that
 * are already running.
 */
#include "child_process.h"

#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <thread>

namespace bench {

namespace {

cpu_set_t cpu_set_of(const std::vector<int>& cpus)
{
    cpu_set_t set;
    CPU_ZERO(&set);
    if (cpus.empty()) {
        for (long i = 0; i < sysconf(_SC_NPROCESSORS_ONLN); ++i)
            CPU_SET(static_cast<int>(i), &set);
    } else {
        for (int cpu : cpus)
            CPU_SET(cpu, &set);
    }
    return set;
}

} // namespace

void pin_current_thread(const std::vector<int>& cpus)
{
    const cpu_set_t set = cpu_set_of(cpus);
    sched_setaffinity(0, sizeof set, &set);
}

// Linux keeps affinity per thread, so setting it on the process id alone would move just the main
// thread. A process that is already gone has no task directory and is left alone.
void pin_process(pid_t pid, const std::vector<int>& cpus)
{
    const cpu_set_t set = cpu_set_of(cpus);
    DIR* tasks = opendir(("/proc/" + std::to_string(pid) + "/task").c_str());
    if (!tasks)
        return;
    while (dirent* entry = readdir(tasks))
        if (entry->d_name[0] != '.')
            sched_setaffinity(static_cast<pid_t>(std::atoi(entry->d_name)), sizeof set, &set);
    closedir(tasks);
}

child_process::child_process(const spawn_request& request)
{
    int pipe_fds[2] = {-1, -1};
    if (request.pipe_output && pipe(pipe_fds) != 0)
        throw std::runtime_error("pipe: " + std::string(std::strerror(errno)));
    child_pid = fork();
    if (child_pid < 0)
        throw std::runtime_error("fork: " + std::string(std::strerror(errno)));
    if (child_pid == 0) {
        // The kernel kills the child when the thread that forked it dies, so a crashed benchmark,
        // whose destructors never run, leaves no tunnel behind.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        int log = open(request.output_file.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        if (log >= 0) {
            dup2(log, STDERR_FILENO);
            dup2(request.pipe_output ? pipe_fds[1] : log, STDOUT_FILENO);
        }
        int null_input = open("/dev/null", O_RDONLY);
        dup2(null_input, STDIN_FILENO);
        // `_exit` rather than `exit`, so that the child neither runs the benchmark's exit handlers
        // nor flushes its copied stdio buffers a second time.
        if (!request.directory.empty() && chdir(request.directory.c_str()) != 0)
            _exit(126);
        // `putenv` keeps the pointer and does not copy; the strings live in the child's copy of
        // `request`, which lasts until the exec.
        for (const std::string& variable : request.environment)
            putenv(const_cast<char*>(variable.c_str()));
        // Affinity and priority survive the exec, so the program has them from its first
        // instruction and its threads inherit them.
        pin_current_thread(request.cpus);
        if (request.nice != 0)
            setpriority(PRIO_PROCESS, 0, request.nice);
        std::vector<char*> argv;
        for (const std::string& argument : request.argv)
            argv.push_back(const_cast<char*>(argument.c_str()));
        argv.push_back(nullptr);
        execvp(argv[0], argv.data());
        // Reached only when the exec failed. Standard error was redirected above, so the reason is
        // found in the output file.
        std::fprintf(stderr, "cannot start %s: %s\n", argv[0], std::strerror(errno));
        _exit(127);
    }
    if (request.pipe_output) {
        // As long as the parent held the write end too, a reader of `output()` would never see the
        // end of the stream.
        close(pipe_fds[1]);
        output_fd = pipe_fds[0];
    }
}

child_process::child_process(child_process&& other) noexcept : child_pid(other.child_pid), output_fd(other.output_fd)
{
    other.child_pid = -1;
    other.output_fd = -1;
}

child_process& child_process::operator=(child_process&& other) noexcept
{
    if (this != &other) {
        // The process held so far is ended first, which may block for about two seconds; without
        // this its pid would be lost and it would run on.
        stop();
        child_pid = other.child_pid;
        output_fd = other.output_fd;
        other.child_pid = -1;
        other.output_fd = -1;
    }
    return *this;
}

child_process::~child_process()
{
    stop();
}

bool child_process::running()
{
    if (child_pid <= 0)
        return false;
    int status = 0;
    // WNOHANG returns at once, and a child that has ended is reaped here, so `pid()` gives -1 from
    // then on.
    if (waitpid(child_pid, &status, WNOHANG) == child_pid) {
        child_pid = -1;
        return false;
    }
    return true;
}

void child_process::stop()
{
    if (output_fd >= 0) {
        close(output_fd);
        output_fd = -1;
    }
    if (child_pid <= 0)
        return;
    kill(child_pid, SIGTERM);
    // 200 tries of 10 ms give the program about 2 seconds to end by itself.
    for (int i = 0; i < 200; ++i) {
        if (waitpid(child_pid, nullptr, WNOHANG) == child_pid) {
            child_pid = -1;
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // SIGKILL cannot be caught or ignored, so the blocking wait that follows comes to an end and
    // leaves no zombie.
    kill(child_pid, SIGKILL);
    waitpid(child_pid, nullptr, 0);
    child_pid = -1;
}

} // namespace bench
