#pragma once

// A folder of its own for one tunnel: its profile (pointed at the test's upstream server, listening
// on a free loopback port) and an empty log file; removed with all it holds.
#include "tunnel_process.h"

#include <string>
#include <utility>
#include <vector>

namespace veltrak::test {

struct tunnel_profile
{
    std::string remote_host = "127.0.0.1";
    unsigned short remote_port = 0;
    std::string cn = "localhost";
    std::string cert; // local TLS side files
    std::string key;
    std::string dh;
    int log_level = 4;
    std::string store;                   // VELTRAK_CERT_STORE
    std::vector<std::string> extra_args; // after the profile's own options
    std::string local_host = "127.0.0.1";
    // false: the profile's log file lies in a folder that does not exist, so the tunnel logs to
    // logs/Test.log in its own folder
    bool log_file_exists = true;
    std::vector<std::pair<std::string, std::string>> env;  // more environment for the tunnel
    std::vector<std::pair<std::string, std::string>> keys; // more profile keys
    std::string more_keys;                                 // further "key = value" lines of the profile
    long descriptor_limit = 0;                             // the tunnel's RLIMIT_NOFILE; 0 keeps the test's
};

class profile_directory
{
public:
    explicit profile_directory(const tunnel_profile& profile);
    ~profile_directory();
    profile_directory(const profile_directory&) = delete;
    profile_directory& operator=(const profile_directory&) = delete;

    // veltrak serving the profile, run in the folder.
    tunnel_launch launch() const;

protected:
    std::string dir;
    unsigned short local_port = 0;
    std::string store;
    std::vector<std::string> extra_args;
    std::vector<std::pair<std::string, std::string>> env;
    long descriptor_limit = 0;
};

} // namespace veltrak::test
