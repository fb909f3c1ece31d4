#pragma once

// A command line run through the shell to its end, for tests that drive real clients and servers.

#include <string>

namespace veltrak::test {

struct command_result
{
    int status = -1;     // exit status; -1 when the shell could not run or the command was killed
    std::string output;  // standard output and error
};

command_result run_shell(const std::string& command);

} // namespace veltrak::test
