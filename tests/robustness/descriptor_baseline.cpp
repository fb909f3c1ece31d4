/*
 * Samples the tunnel's open descriptors until the number holds still, then lets a test wait for
 * the tunnel to come back down to it. The tunnel is kept by reference and must outlive this
 * object.
 */
#include "descriptor_baseline.h"

#include "loopback_client.h"

#include "eventually.h"

#include <stdexcept>

using veltrak::test::eventually;

descriptor_baseline::descriptor_baseline(veltrak::test::profile_tunnel& tunnel) : watched_tunnel(tunnel)
{
    const std::string warm_up = echo_failure(tunnel.port(), plain_payload(64, 1), std::chrono::seconds(20));
    if (!warm_up.empty())
        throw std::runtime_error("warm-up echo through the tunnel failed: " + warm_up + "\n" + tunnel.diagnostics());
    // No real count is -1, so at least two samples are needed: 9, 8, 8 ends with 8. If they keep
    // changing for 3 s, the last one stands.
    int last = -1;
    eventually(
        [&] {
            const int now = tunnel.open_descriptors();
            const bool stable = now == last;
            last = now;
            return stable;
        },
        std::chrono::seconds(3));
    descriptor_count = last;
}

testing::AssertionResult descriptor_baseline::settles(std::chrono::milliseconds limit) const
{
    int now = -1;
    const bool settled = eventually(
        [&] {
            now = watched_tunnel.open_descriptors();
            // Fewer descriptors than the baseline also pass, so a dead tunnel has to be ruled out
            // separately.
            return watched_tunnel.running() && now <= descriptor_count;
        },
        limit);
    if (settled)
        return testing::AssertionSuccess();
    if (!watched_tunnel.running())
        return testing::AssertionFailure() << "the tunnel died: " << watched_tunnel.describe_end() << "\n"
                                           << watched_tunnel.diagnostics();
    return testing::AssertionFailure() << "the tunnel holds " << now << " descriptors, " << descriptor_count
                                       << " with no connection open\n"
                                       << watched_tunnel.diagnostics();
}
