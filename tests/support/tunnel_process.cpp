/*
 * Starts a child process with its own environment, working directory and output files, then
 * observes it through waitpid and the Linux /proc files. reap() collects the exit once and keeps
 * it in ended and wait_status, from which the status methods answer. The waiting methods poll with
 * eventually() and also stop polling when the child ends, so a crash is noticed before the time
 * limit. Stopping sends SIGTERM first and SIGKILL when the grace period runs out.
 */
#include "tunnel_process.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <stdexcept>

extern char** environ;

namespace veltrak::test {

namespace {

// Reads until the end of the stream, which also suits /proc files, whose reported size is zero. A
// file that cannot be opened gives an empty string.
std::string read_file(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// The test's environment less its VELTRAK_* variables, with `added` on top.
std::vector<std::string> child_environment(const std::vector<std::pair<std::string, std::string>>& added)
{
    std::vector<std::string> result;
    for (char** e = environ; *e; ++e) {
        bool replaced = std::strncmp(*e, "VELTRAK_", 8) == 0;
        // The "=" is part of the comparison, so an added HOME replaces "HOME=/root" but keeps
        // "HOMEPAGE=x".
        for (const auto& [name, value] : added)
            replaced = replaced || std::strncmp(*e, (name + "=").c_str(), name.size() + 1) == 0;
        if (!replaced)
            result.emplace_back(*e);
    }
    // The VELTRAK_ filter covers inherited variables only; one passed in `added` does reach the
    // child.
    for (const auto& [name, value] : added)
        result.push_back(name + "=" + value);
    return result;
}

// The result points into `texts`, which must stay alive and unchanged while it is used. The
// closing null pointer marks the end of the array for execve.
std::vector<char*> pointers(std::vector<std::string>& texts)
{
    std::vector<char*> result;
    for (auto& text : texts)
        result.push_back(text.data());
    result.push_back(nullptr);
    return result;
}

} // namespace

tunnel_process::tunnel_process(const tunnel_launch& launch)
    : out_path((launch.output_dir.empty() ? launch.workdir : launch.output_dir) + "/stdout.txt"),
      err_path((launch.output_dir.empty() ? launch.workdir : launch.output_dir) + "/stderr.txt")
{
    // Everything the child needs is prepared before fork: the test process has threads, so after
    // it only async-signal-safe calls.
    std::vector<std::string> args{launch.binary};
    // The binary is both argv[0] and the path given to execve, so PATH is not searched, and a
    // relative path is resolved from workdir because chdir runs first.
    args.insert(args.end(), launch.args.begin(), launch.args.end());
    std::vector<char*> argv = pointers(args);
    std::vector<std::string> env = child_environment(launch.env);
    std::vector<char*> envp = pointers(env);

    // O_TRUNC drops the output of an earlier launch in the same folder.
    const int out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    const int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    const int null_in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (out < 0 || err < 0 || null_in < 0)
        throw std::runtime_error("tunnel_process: cannot open output files in " + launch.workdir);

    child_pid = ::fork();
    if (child_pid == 0) {
        // The tunnel never outlives a test that dies.
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        // _exit skips the destructors and stream buffers that the child copied from the test. A
        // failed chdir or execve reaches the parent as exit status 127.
        if (::chdir(launch.workdir.c_str()) != 0)
            ::_exit(127);
        ::dup2(launch.stdin_descriptor >= 0 ? launch.stdin_descriptor : null_in, 0);
        ::dup2(out, 1);
        ::dup2(err, 2);
        // Nothing of the test process (its servers' sockets) leaks into the tunnel.
        ::close_range(3, ~0U, 0);
        if (launch.descriptor_limit > 0) {
            // Soft and hard limit are equal, so an unprivileged child cannot raise its limit
            // again.
            rlimit limit{static_cast<rlim_t>(launch.descriptor_limit), static_cast<rlim_t>(launch.descriptor_limit)};
            ::setrlimit(RLIMIT_NOFILE, &limit);
        }
        ::execve(argv[0], argv.data(), envp.data());
        ::_exit(127);
    }
    ::close(out);
    ::close(err);
    ::close(null_in);
    if (child_pid < 0)
        throw std::runtime_error("tunnel_process: fork failed");
}

tunnel_process::~tunnel_process()
{
    stop();
}

void tunnel_process::reap(bool block)
{
    // Once collected, the process id may be given to another process, so it must not be waited for
    // again.
    if (ended)
        return;
    int status = 0;
    // With WNOHANG, waitpid returns 0 while the child runs, and `ended` stays false.
    if (::waitpid(child_pid, &status, block ? 0 : WNOHANG) == child_pid) {
        ended = true;
        wait_status = status;
    }
}

bool tunnel_process::running()
{
    reap(false);
    return !ended;
}

int tunnel_process::exit_status()
{
    reap(false);
    // -1 stands for both a running child and one killed by a signal; describe_end() tells them
    // apart.
    return ended && WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : -1;
}

std::string tunnel_process::describe_end()
{
    reap(false);
    if (!ended)
        return "still running";
    if (WIFSIGNALED(wait_status))
        return std::string("killed by signal ") + std::to_string(WTERMSIG(wait_status)) + " (" +
               strsignal(WTERMSIG(wait_status)) + ")";
    return "exited with status " + std::to_string(WEXITSTATUS(wait_status));
}

bool tunnel_process::wait_listening(unsigned short port, std::chrono::milliseconds limit)
{
    // Looking at the socket table instead of connecting: a probe connection would be a client.
    char wanted[32];
    std::snprintf(wanted, sizeof wanted, "0100007F:%04X", port);
    char wanted_any[32]; // listening on every address includes loopback
    std::snprintf(wanted_any, sizeof wanted_any, "00000000:%04X", port);
    // This table covers the child's whole network namespace, not just its own sockets, so the port
    // should be one that no other process listens on.
    const std::string table_path = "/proc/" + std::to_string(child_pid) + "/net/tcp";
    const auto listening = [&] {
        std::ifstream table(table_path);
        std::string line;
        while (std::getline(table, line)) {
            std::istringstream fields(line);
            std::string slot, local, remote, state;
            fields >> slot >> local >> remote >> state;
            if ((local == wanted || local == wanted_any) && state == "0A")
                return true;
        }
        return false;
    };
    // The poll also ends when the child dies, so the last running() separates success from that
    // case.
    return eventually([&] { return !running() || listening(); }, limit, std::chrono::milliseconds(10)) && running();
}

bool tunnel_process::wait_ready_to_stop(std::chrono::milliseconds limit)
{
    // Both conditions are needed: a listening process that has not yet set up its signal handling
    // would be killed outright by SIGTERM.
    return eventually([&] { return !running() || (listens_anywhere() && takes_sigterm()); }, limit,
                      std::chrono::milliseconds(10)) &&
           running();
}

bool tunnel_process::listens_anywhere() const
{
    // The process's sockets by inode, matched against the listening rows of the socket tables.
    std::set<std::string> inodes;
    const std::string fd_dir = "/proc/" + std::to_string(child_pid) + "/fd";
    if (DIR* dir = ::opendir(fd_dir.c_str())) {
        while (dirent* e = ::readdir(dir)) {
            char target[64] = {};
            // readlink adds no terminating zero, hence the explicit length; a failed call gives an
            // empty link, which matches nothing below.
            const ssize_t n = ::readlink((fd_dir + "/" + e->d_name).c_str(), target, sizeof target - 1);
            const std::string link(target, n > 0 ? std::size_t(n) : 0);
            // "socket:[12345]" has 14 characters: skipping 8 and taking 14 - 9 = 5 leaves the
            // inode "12345".
            if (link.compare(0, 8, "socket:[") == 0 && link.back() == ']')
                inodes.insert(link.substr(8, link.size() - 9));
        }
        ::closedir(dir);
    }
    // A socket bound to an IPv6 address, including the wildcard, is listed only in tcp6.
    for (const char* table_name : {"tcp", "tcp6"}) {
        std::ifstream table("/proc/" + std::to_string(child_pid) + "/net/" + table_name);
        std::string line;
        while (std::getline(table, line)) {
            std::istringstream fields(line);
            std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
            fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
            if (state == "0A" && inodes.count(inode))
                return true;
        }
    }
    return false;
}

bool tunnel_process::takes_sigterm() const
{
    std::ifstream status("/proc/" + std::to_string(child_pid) + "/status");
    std::string line;
    // Signal n is bit n - 1 of the mask, so SIGTERM (15) is 0x4000.
    const unsigned long long bit = 1ull << (SIGTERM - 1);
    // A blocked SIGTERM counts like a caught one, since a program may block it and collect it with
    // sigwait or signalfd.
    while (std::getline(status, line))
        if (line.compare(0, 7, "SigBlk:") == 0 || line.compare(0, 7, "SigCgt:") == 0)
            if (std::stoull(line.substr(7), nullptr, 16) & bit)
                return true;
    return false;
}

bool tunnel_process::wait_idle(std::chrono::milliseconds limit)
{
    // One look reads the threads one after another; a second one 10 ms later rules out a thread
    // that woke between the reads.
    bool seen_once = false;
    // seen_once outlives the single looks, and a busy look resets it: idle, busy, idle, idle
    // succeeds at the fourth.
    return eventually(
               [&] {
                   const bool idle = running() && all_threads_sleep();
                   const bool twice = idle && seen_once;
                   seen_once = idle;
                   return twice || !running();
               },
               limit, std::chrono::milliseconds(10)) &&
           running();
}

bool tunnel_process::all_threads_sleep() const
{
    const std::string tasks = "/proc/" + std::to_string(child_pid) + "/task";
    DIR* dir = ::opendir(tasks.c_str());
    if (!dir)
        return false;
    bool sleeping = true;
    while (dirent* e = ::readdir(dir)) {
        if (e->d_name[0] == '.')
            continue;
        // "tid (name) state ...": the name may hold spaces, so the state follows the last ')'.
        const std::string stat = read_file(tasks + "/" + e->d_name + "/stat");
        // In "712 (a (b)) S 1" the last ")" is followed by a space and then the state. One thread
        // in another state than S makes the process busy, and so does a thread that ended before
        // its file was read, as its text is empty.
        const auto after_name = stat.rfind(')');
        sleeping =
            sleeping && after_name != std::string::npos && after_name + 2 < stat.size() && stat[after_name + 2] == 'S';
    }
    ::closedir(dir);
    return sleeping;
}

void tunnel_process::signal(int signal_number)
{
    // running() collects an ended child first, so no signal goes to a process id that has already
    // been released.
    if (running())
        ::kill(child_pid, signal_number);
}

int tunnel_process::wait(std::chrono::milliseconds limit)
{
    if (!eventually([this] { return !running(); }, limit, std::chrono::milliseconds(10))) {
        ::kill(child_pid, SIGKILL);
        // SIGKILL cannot be caught, so this blocking wait comes to an end; exit_status() then
        // gives -1 for a child killed this way.
        reap(true);
    }
    return exit_status();
}

void tunnel_process::stop(std::chrono::milliseconds grace)
{
    if (!running())
        return;
    ::kill(child_pid, SIGTERM);
    // Sends SIGKILL itself if the child ignores SIGTERM for longer than the grace period.
    wait(grace);
}

int tunnel_process::open_descriptors() const
{
    int count = 0;
    DIR* dir = ::opendir(("/proc/" + std::to_string(child_pid) + "/fd").c_str());
    // -1 means that the folder could not be opened, for example after the child was collected.
    if (!dir)
        return -1;
    while (dirent* e = ::readdir(dir))
        if (e->d_name[0] != '.')
            ++count;
    ::closedir(dir);
    return count;
}

long tunnel_process::cpu_milliseconds() const
{
    const std::string stat = read_file("/proc/" + std::to_string(child_pid) + "/stat");
    const auto after_name = stat.rfind(')');
    if (after_name == std::string::npos)
        return -1;
    // The text now starts at field 3, the state, so the loop below skips eleven fields.
    std::istringstream fields(stat.substr(after_name + 2));
    std::string field;
    long utime = 0, stime = 0;
    // Fields 3..13 come before utime (14) and stime (15).
    for (int i = 3; i <= 13; ++i)
        fields >> field;
    fields >> utime >> stime;
    // Clock ticks to milliseconds: 150 ticks at 100 per second give 1500.
    return (utime + stime) * 1000 / ::sysconf(_SC_CLK_TCK);
}

long tunnel_process::resident_kib() const
{
    std::ifstream status("/proc/" + std::to_string(child_pid) + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.compare(0, 6, "VmRSS:") == 0)
            return std::stol(line.substr(6));
    return -1;
}

std::string tunnel_process::standard_output() const
{
    // May be called while the child still runs; it then returns what has been written so far.
    return read_file(out_path);
}

std::string tunnel_process::standard_error() const
{
    return read_file(err_path);
}

process_result run_to_end(const tunnel_launch& launch, std::chrono::milliseconds limit)
{
    tunnel_process process(launch);
    process_result result;
    // Waiting comes before reading, so the files hold all that the child wrote. A child that
    // overruns the limit is killed and reported with status -1.
    result.status = process.wait(limit);
    result.out = process.standard_output();
    result.err = process.standard_error();
    return result;
}

} // namespace veltrak::test
