/*
 * Starts the tunnel as a child process with its own folder, environment, output files and
 * descriptor limit, and watches it from outside. Questions about its state go through reap, which
 * collects the exit status once and keeps it, because the kernel hands it out a single time.
 * Listening state, descriptors, CPU time and memory come from /proc, which ties the code to Linux.
 * The destructor asks a running child to stop and kills it after five seconds, so none outlives
 * its object.
 */
#include "tunnel_process.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <sstream>
#include <stdexcept>

extern char** environ;

namespace {

std::string read_file(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

} // namespace

tunnel_process::tunnel_process(const tunnel_launch& launch)
    : out_path_(launch.workdir + "/stdout.txt"), err_path_(launch.workdir + "/stderr.txt")
{
    // Everything the child needs is prepared before fork: after it, only async-signal-safe calls.
    std::vector<std::string> args{launch.binary};
    args.insert(args.end(), launch.args.begin(), launch.args.end());
    // argv and envp point into the strings of args and env_text, so both lists are complete before
    // pointers are taken and stay unchanged until execve.
    std::vector<char*> argv;
    for (auto& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);

    std::vector<std::string> env_text;
    for (char** e = environ; *e; ++e) {
        bool replaced = false;
        // The comparison includes the equals sign: an override of HOME replaces "HOME=/x" but
        // keeps "HOMEDIR=/x".
        for (const auto& [name, value] : launch.env)
            replaced = replaced || std::strncmp(*e, (name + "=").c_str(), name.size() + 1) == 0;
        if (!replaced)
            env_text.emplace_back(*e);
    }
    for (const auto& [name, value] : launch.env)
        env_text.push_back(name + "=" + value);
    std::vector<char*> envp;
    for (auto& e : env_text)
        envp.push_back(e.data());
    envp.push_back(nullptr);

    // The originals close on exec, but the copies dup2 makes as 0, 1 and 2 do not carry that flag
    // and reach the tunnel.
    const int out = ::open(out_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    const int err = ::open(err_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    const int null_in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (out < 0 || err < 0 || null_in < 0)
        throw std::runtime_error("tunnel_process: cannot open output files in " + launch.workdir);

    pid_ = ::fork();
    if (pid_ == 0) {
        // Because the folder changes first, a relative binary path is resolved from the working
        // folder. A failed chdir or execve shows up as status 127; _exit avoids running the test
        // process's exit handlers and flushing its buffers a second time.
        if (::chdir(launch.workdir.c_str()) != 0)
            ::_exit(127);
        ::dup2(null_in, 0);
        ::dup2(out, 1);
        ::dup2(err, 2);
        // Nothing of the test process (its servers' sockets) leaks into the tunnel.
        ::close_range(3, ~0U, 0);
        // Setting soft and hard limit alike keeps an unprivileged tunnel from raising its own.
        // Zero leaves the inherited limit.
        if (launch.descriptor_limit > 0) {
            rlimit limit{static_cast<rlim_t>(launch.descriptor_limit), static_cast<rlim_t>(launch.descriptor_limit)};
            ::setrlimit(RLIMIT_NOFILE, &limit);
        }
        ::execve(argv[0], argv.data(), envp.data());
        ::_exit(127);
    }
    ::close(out);
    ::close(err);
    ::close(null_in);
    // Checked after the closes, so the parent gives up its three descriptors on failure too.
    if (pid_ < 0)
        throw std::runtime_error("tunnel_process: fork failed");
}

tunnel_process::~tunnel_process()
{
    if (!running())
        return;
    ::kill(pid_, SIGTERM);
    // The running check also reaps the child, so an early return leaves no zombie.
    if (eventually([this] { return !running(); }, std::chrono::seconds(5)))
        return;
    ::kill(pid_, SIGKILL);
    // SIGKILL cannot be caught, so this blocking wait comes to an end.
    reap(true);
}

void tunnel_process::reap(bool wait)
{
    // Once reaped, the process id may be given to another process, so it must not be waited for
    // again.
    if (ended_)
        return;
    int status = 0;
    // Without waiting, waitpid returns 0 while the child runs, and nothing is recorded.
    if (::waitpid(pid_, &status, wait ? 0 : WNOHANG) == pid_) {
        ended_ = true;
        wait_status_ = status;
    }
}

bool tunnel_process::running()
{
    reap(false);
    return !ended_;
}

int tunnel_process::exit_status()
{
    reap(false);
    // -1 stands for both a child still running and one killed by a signal; describe_end tells them
    // apart.
    return ended_ && WIFEXITED(wait_status_) ? WEXITSTATUS(wait_status_) : -1;
}

std::string tunnel_process::describe_end()
{
    reap(false);
    if (!ended_)
        return "still running";
    if (WIFSIGNALED(wait_status_))
        return std::string("killed by signal ") + std::to_string(WTERMSIG(wait_status_)) + " (" +
               strsignal(WTERMSIG(wait_status_)) + ")";
    return "exited with status " + std::to_string(WEXITSTATUS(wait_status_));
}

bool tunnel_process::wait_listening(unsigned short port, std::chrono::milliseconds limit)
{
    // Looking at the socket table instead of connecting: a probe connection would be a client.
    char wanted[32];
    // The table shows ports as four hex digits: 8080 becomes ":1F90 ".
    std::snprintf(wanted, sizeof wanted, ":%04X ", port);
    return eventually(
        [&] {
            // Ends the wait early when the child is gone; the running check after the wait turns
            // that into false.
            if (!running())
                return true;
            std::ifstream table("/proc/" + std::to_string(pid_) + "/net/tcp");
            std::string line;
            while (std::getline(table, line)) {
                std::istringstream fields(line);
                std::string slot, local, remote, state;
                fields >> slot >> local >> remote >> state;
                // State 0A is a listening socket. Only the last five characters of the local
                // address, the colon and port, are compared; this table lists IPv4 sockets.
                if (state == "0A" && local.size() > 5 && local.substr(local.size() - 5) + " " == wanted)
                    return true;
            }
            return false;
        },
        limit) && running();
}

int tunnel_process::open_descriptors() const
{
    int count = 0;
    DIR* dir = ::opendir(("/proc/" + std::to_string(pid_) + "/fd").c_str());
    if (!dir)
        return -1;
    // Skips the "." and ".." entries. The directory handle opened here belongs to the test
    // process, so it does not add to the tunnel's count.
    while (dirent* e = ::readdir(dir))
        if (e->d_name[0] != '.')
            ++count;
    ::closedir(dir);
    return count;
}

long tunnel_process::cpu_milliseconds() const
{
    const std::string stat = read_file("/proc/" + std::to_string(pid_) + "/stat");
    // The program name stands in parentheses and may itself contain blanks or parentheses, so
    // fields are counted from the last one. Skipping it and the blank leads to field 3.
    const auto after_name = stat.rfind(')');
    if (after_name == std::string::npos)
        return -1;
    std::istringstream fields(stat.substr(after_name + 2));
    std::string field;
    long utime = 0, stime = 0;
    // Fields 3..13 come before utime (14) and stime (15).
    for (int i = 3; i <= 13; ++i)
        fields >> field;
    fields >> utime >> stime;
    // Converts clock ticks: at 100 per second, 250 ticks are 2500 ms.
    return (utime + stime) * 1000 / ::sysconf(_SC_CLK_TCK);
}

long tunnel_process::resident_kib() const
{
    std::ifstream status("/proc/" + std::to_string(pid_) + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.compare(0, 6, "VmRSS:") == 0)
            return std::stol(line.substr(6));
    return -1;
}

std::string tunnel_process::standard_output() const
{
    return read_file(out_path_);
}

std::string tunnel_process::standard_error() const
{
    return read_file(err_path_);
}
