/*
 * Writes a tunnel's profile into a fresh temporary folder and later describes the process that
 * serves it. The constructor picks the port, writes the file and keeps what the process start
 * needs; launch() turns that into a tunnel_launch, so it can be called as soon as this base is
 * built. The destructor removes the folder, so the process should have ended by then.
 */
#include "profile_directory.h"

#include "loopback_port.h"

#include <stdlib.h>

#include <filesystem>
#include <fstream>

namespace veltrak::test {

profile_directory::profile_directory(const tunnel_profile& profile)
{
    // mkdtemp replaces the X's in place, so the pattern has to be a writable array.
    char pattern[] = "/tmp/veltrak-e2e-XXXXXX";
    dir = mkdtemp(pattern);
    local_port = free_loopback_port();
    std::ofstream(dir + "/veltrak.conf") << "[Test]\n"
                                         << "log-file = " << dir << (profile.log_file_exists ? "" : "/missing")
                                         << "/tunnel.log\n"
                                         << "remote-host = " << profile.remote_host << "\n"
                                         << "remote-port = " << profile.remote_port << "\n"
                                         << "local-host = " << profile.local_host << "\n"
                                         << "local-port = " << local_port << "\n"
                                         << "cn = " << profile.cn << "\n"
                                         << "cert-filename = " << profile.cert << "\n"
                                         << "key-filename = " << profile.key << "\n"
                                         << "dh-filename = " << profile.dh << "\n"
                                         << "log-level = " << profile.log_level << "\n"
                                         << profile.more_keys;
    {
        // These keys follow more_keys, whose last line must end in a newline, or the first key
        // here would be joined to it.
        std::ofstream more(dir + "/veltrak.conf", std::ios::app);
        for (const auto& [key, value] : profile.keys)
            more << key << " = " << value << "\n";
    }
    // Owner-only, as a profile that holds a secret must be.
    std::filesystem::permissions(dir + "/veltrak.conf",
                                 std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    if (profile.log_file_exists)
        std::ofstream(dir + "/tunnel.log").flush();
    store = profile.store;
    extra_args = profile.extra_args;
    env = profile.env;
    descriptor_limit = profile.descriptor_limit;
}

profile_directory::~profile_directory()
{
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
}

tunnel_launch profile_directory::launch() const
{
    tunnel_launch launch;
    launch.binary = VELTRAK_BINARY;
    // The relative name resolves because workdir is the profile's folder.
    launch.args = {"--config", "veltrak.conf", "-s", "Test"};
    launch.args.insert(launch.args.end(), extra_args.begin(), extra_args.end());
    launch.workdir = dir;
    launch.env = {{"VELTRAK_CERT_STORE", store}};
    launch.env.insert(launch.env.end(), env.begin(), env.end());
    launch.descriptor_limit = descriptor_limit;
    return launch;
}

} // namespace veltrak::test
