// While it lives, the upstream server and the harness (with the threads both start meanwhile)
// may run on every core, the tunnel's too; afterwards they are back on their own cores.
#pragma once

#include <sys/types.h>

#include <vector>

namespace bench {

class all_cores_scope
{
public:
    all_cores_scope(pid_t server, std::vector<int> own_cores);
    ~all_cores_scope();
    all_cores_scope(const all_cores_scope&) = delete;
    all_cores_scope& operator=(const all_cores_scope&) = delete;

private:
    pid_t server_pid;
    std::vector<int> home_cores;
};

} // namespace bench
