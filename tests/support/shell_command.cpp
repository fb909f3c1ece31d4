/*
 * Runs a command through popen, collects its merged output until end of file, then takes the exit
 * status from pclose.
 */
#include "shell_command.h"

#include <sys/wait.h>

#include <cstdio>

namespace veltrak::test {

command_result run_shell(const std::string& command)
{
    command_result result;
    FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
    if (!pipe)
        return result;
    char buffer[65536];
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;)
        result.output.append(buffer, n);
    const int status = ::pclose(pipe);
    // A shell ended by a signal has no exit code and gives -1.
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

} // namespace veltrak::test
