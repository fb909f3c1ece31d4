#pragma once

// The descriptors a running tunnel holds with no connection open, and whether it comes back to
// them: what clients and servers leave behind must all be closed.
#include "profile_tunnel.h"

#include <gtest/gtest.h>

#include <chrono>

class descriptor_baseline
{
public:
    // Taken after one warm-up echo through the tunnel (throws when that fails): the first
    // connection loads what the process keeps for later ones (credentials, engine state).
    explicit descriptor_baseline(veltrak::test::profile_tunnel& tunnel);

    int count() const { return descriptor_count; }
    // The tunnel is running and holds no more than the baseline within `limit`.
    testing::AssertionResult settles(std::chrono::milliseconds limit) const;

private:
    veltrak::test::profile_tunnel& watched_tunnel;
    int descriptor_count = -1;
};
