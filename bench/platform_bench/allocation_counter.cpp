/*
 * Replaces the global operator new and, on request, OpenSSL's allocator with malloc wrappers that
 * raise one shared atomic counter. Callers read it before and after a stretch and subtract.
 */
#include "allocation_counter.h"

#include <openssl/crypto.h>

#include <atomic>
#include <cstdlib>
#include <new>

namespace {
std::atomic<std::uint64_t> counter{0};

void* counted_malloc(size_t size, const char*, int)
{
    ++counter;
    return std::malloc(size);
}

void* counted_realloc(void* p, size_t size, const char*, int)
{
    ++counter;
    return std::realloc(p, size);
}

void plain_free(void* p, const char*, int)
{
    std::free(p);
}
} // namespace

void* operator new(std::size_t size)
{
    ++counter;
    // malloc(0) may return null, which would look like a failure here.
    if (void* p = std::malloc(size ? size : 1))
        return p;
    throw std::bad_alloc();
}

void operator delete(void* p) noexcept
{
    std::free(p);
}

void operator delete(void* p, std::size_t) noexcept
{
    std::free(p);
}

namespace platform_bench {

void count_openssl_allocations()
{
    // OpenSSL refuses new functions once it has allocated.
    CRYPTO_set_mem_functions(counted_malloc, counted_realloc, plain_free);
}

std::uint64_t allocations()
{
    return counter.load();
}

} // namespace platform_bench
