/*
 * Reads the resource use of a process from text files under /proc, and that of the calling process
 * from getrusage. Each call takes a fresh snapshot and keeps no state, so use over a period is the
 * difference between two calls. The functions that take a pid return -1 when their /proc entry
 * cannot be read, for instance after the process has ended.
 */
#include "proc_stats.h"

#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

namespace bench {
namespace {

std::string proc_path(pid_t pid, const char* what)
{
    return "/proc/" + std::to_string(pid) + "/" + what;
}

long status_field(pid_t pid, const std::string& name)
{
    std::ifstream in(proc_path(pid, "status"));
    std::string line;
    while (std::getline(in, line))
        if (line.compare(0, name.size() + 1, name + ":") == 0)
            return std::stol(line.substr(name.size() + 1));
    return -1;
}

} // namespace

double cpu_seconds(pid_t pid)
{
    std::ifstream in(proc_path(pid, "stat"));
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The command name stands in parentheses and may itself contain blanks or parentheses, so
    // counting fields is reliable only after the last one.
    std::size_t after_name = text.rfind(')');
    if (after_name == std::string::npos)
        return -1;
    std::istringstream fields(text.substr(after_name + 2));
    std::string field;
    unsigned long long user = 0, system = 0;
    // Fields from the state (3rd) on; utime and stime are the 14th and 15th.
    for (int index = 3; index <= 15 && fields >> field; ++index) {
        if (index == 14)
            user = std::stoull(field);
        if (index == 15)
            system = std::stoull(field);
    }
    // Both values are in clock ticks: 250 ticks at 100 per second give 2.5 s.
    return static_cast<double>(user + system) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

double own_cpu_seconds()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) * 1e-6;
}

long resident_kib(pid_t pid)
{
    return status_field(pid, "VmRSS");
}

int thread_count(pid_t pid)
{
    return static_cast<int>(status_field(pid, "Threads"));
}

int open_descriptors(pid_t pid)
{
    DIR* dir = opendir(proc_path(pid, "fd").c_str());
    if (!dir)
        return -1;
    int count = 0;
    // Skips the entries "." and ".."; the others are named by descriptor number.
    while (dirent* entry = readdir(dir))
        if (entry->d_name[0] != '.')
            ++count;
    closedir(dir);
    return count;
}

} // namespace bench
