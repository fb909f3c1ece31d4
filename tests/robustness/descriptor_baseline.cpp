#include "descriptor_baseline.h"

#include "loopback_client.h"

#include "eventually.h"

#include <stdexcept>

using veltrak::test::eventually;

descriptor_baseline::descriptor_baseline(veltrak::test::profile_tunnel& tunnel) : tunnel_(tunnel)
{
    const std::string warm_up = echo_failure(tunnel.port(), plain_payload(64, 1), std::chrono::seconds(20));
    if (!warm_up.empty())
        throw std::runtime_error("warm-up echo through the tunnel failed: " + warm_up + "\n" + tunnel.diagnostics());
    int last = -1;
    eventually(
        [&] {
            const int now = tunnel.open_descriptors();
            const bool stable = now == last;
            last = now;
            return stable;
        },
        std::chrono::seconds(3));
    count_ = last;
}

testing::AssertionResult descriptor_baseline::settles(std::chrono::milliseconds limit) const
{
    int now = -1;
    const bool settled = eventually(
        [&] {
            now = tunnel_.open_descriptors();
            return tunnel_.running() && now <= count_;
        },
        limit);
    if (settled)
        return testing::AssertionSuccess();
    if (!tunnel_.running())
        return testing::AssertionFailure() << "the tunnel died: " << tunnel_.describe_end() << "\n"
                                           << tunnel_.diagnostics();
    return testing::AssertionFailure() << "the tunnel holds " << now << " descriptors, " << count_
                                       << " with no connection open\n"
                                       << tunnel_.diagnostics();
}
