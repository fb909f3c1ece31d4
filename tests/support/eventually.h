#pragma once

// Polling for a condition that another process or thread brings about, bounded in time.

#include <chrono>
#include <thread>

namespace veltrak::test {

// Polls `condition` every `every` until it holds or `limit` has passed; its last value.
template <class Condition>
bool eventually(Condition condition, std::chrono::milliseconds limit,
                std::chrono::milliseconds every = std::chrono::milliseconds(50))
{
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
        if (condition())
            return true;
        if (std::chrono::steady_clock::now() >= end)
            return condition();
        std::this_thread::sleep_for(every);
    }
}

} // namespace veltrak::test
