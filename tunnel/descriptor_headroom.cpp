/*
 * Measures descriptor headroom by really duplicating an open descriptor, and words the resulting
 * shortage for the user.
 */
#include "descriptor_headroom.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

namespace descriptor_headroom {

bool free_descriptors(int held, int count)
{
    std::vector<int> copies;
    bool all = true;
    for (int i = 0; i < count && all; ++i) {
        // Close-on-exec keeps a child process started meanwhile from inheriting the probe's
        // copies.
        const int copy = ::fcntl(held, F_DUPFD_CLOEXEC, 0);
        if (copy < 0)
            all = false;
        else
            copies.push_back(copy);
    }
    // Closed only after the loop: the copies must be open together to prove that `count` are free,
    // and they are closed after a failed probe too.
    for (int copy : copies)
        ::close(copy);
    return all;
}

long limit()
{
    rlimit descriptors{};
    // A failed query also gives 0, the same as no limit.
    if (::getrlimit(RLIMIT_NOFILE, &descriptors) != 0 || descriptors.rlim_cur == RLIM_INFINITY)
        return 0;
    return static_cast<long>(descriptors.rlim_cur);
}

bool is_shortage(int error_number)
{
    // EMFILE is the process's own limit, ENFILE the system-wide one.
    return error_number == EMFILE || error_number == ENFILE;
}

std::string shortage_text()
{
    const long most = limit();
    return "the tunnel has run out of descriptors (its limit is " + (most > 0 ? std::to_string(most) : "the system's") +
           " open files); raise it with LimitNOFILE= in the service's unit (systemctl edit veltrak@NAME) or "
           "ulimit -n in the shell that starts it";
}

} // namespace descriptor_headroom
