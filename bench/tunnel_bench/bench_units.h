// Units and the plain wait shared by the parts of a run.
#pragma once

#include <chrono>
#include <thread>

namespace bench {

constexpr double mib = 1024.0 * 1024.0;
constexpr double gib = 1024.0 * mib;

inline void sleep_seconds(double seconds)
{
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
}

} // namespace bench
