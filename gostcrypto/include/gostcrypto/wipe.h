// Clearing key material. Every context holds a key schedule (and the MACs a
// running state); clear it with wipe(ctx) when done. Temporary copies inside
// the library are cleared the same way.
#pragma once

#include <cstddef>
#include <type_traits>

namespace gostcrypto {

// Zeroes n bytes at p with stores the compiler does not remove.
void wipe(void* p, size_t n);

template <class Context>
void wipe(Context& ctx)
{
    static_assert(std::is_trivially_copyable<Context>::value, "contexts are plain data");
    wipe(&ctx, sizeof ctx);
}

} // namespace gostcrypto
