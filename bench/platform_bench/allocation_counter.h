#pragma once

// Counts heap allocations of the whole process: C++ operator new and OpenSSL's allocator.

#include <cstdint>

namespace platform_bench {

// Routes OpenSSL's allocations through the counter; call first thing in main.
void count_openssl_allocations();
std::uint64_t allocations();

} // namespace platform_bench
