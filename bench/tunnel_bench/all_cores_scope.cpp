/*
 * Lifts the core pinning of the server process and the current thread on construction and restores
 * it on destruction.
 */
#include "all_cores_scope.h"

#include "child_process.h"

namespace bench {

all_cores_scope::all_cores_scope(pid_t server, std::vector<int> own_cores)
    : server_pid(server), home_cores(std::move(own_cores))
{
    pin_process(server_pid, {});
    pin_current_thread({});
}

all_cores_scope::~all_cores_scope()
{
    pin_process(server_pid, home_cores);
    pin_current_thread(home_cores);
}

} // namespace bench
