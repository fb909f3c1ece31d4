#include "all_cores_scope.h"

#include "child_process.h"

namespace bench {

all_cores_scope::all_cores_scope(pid_t server, std::vector<int> own_cores)
    : server_(server), own_cores_(std::move(own_cores))
{
    pin_process(server_, {});
    pin_current_thread({});
}

all_cores_scope::~all_cores_scope()
{
    pin_process(server_, own_cores_);
    pin_current_thread(own_cores_);
}

} // namespace bench
