#pragma once

// Runs a program to completion with its output captured, for tests that check what a user sees.
#include <string>
#include <vector>

struct process_result
{
    int status = -1;      // exit status, or -1 when killed by a signal or timed out
    std::string out;      // standard output
    std::string err;      // standard error
};

// Runs `program` with `args` in `workdir`; standard input is /dev/null. Kills it after timeout_s.
// With stop_after_ms > 0 it is sent SIGTERM that long after the start (a tunnel runs until stopped).
process_result run_process(const std::string& program, const std::vector<std::string>& args,
                           const std::string& workdir, int timeout_s = 20, int stop_after_ms = 0);
