#pragma once

// A running tunnel for one test: veltrak serving a profile from a folder of its own, listening.
#include "profile_directory.h"
#include "tunnel_process.h"

#include <string>

namespace veltrak::test {

// The folder is a base so that it is there before the process starts and outlives its stop.
class profile_tunnel : private profile_directory, public tunnel_process
{
public:
    // Starts the program and waits until it listens (throws when it exits or does not listen in time).
    explicit profile_tunnel(const tunnel_profile& profile);
    // Stops the tunnel; when the test has failed, shows the end of its log and standard error.
    ~profile_tunnel();

    unsigned short port() const { return local_port; }
    // The log file; complete only after the process has ended.
    std::string log() const;
    const std::string& directory() const { return dir; }
    // The end of the log file and of standard error, for failure messages.
    std::string diagnostics() const;
};

} // namespace veltrak::test
