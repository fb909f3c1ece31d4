#pragma once

// An allocator whose resize() leaves new chars uninitialised: buffers about to be overwritten by a
// read need not be zero-filled first (a handshake buffer is 64 KiB per connection).
#include <memory>
#include <utility>

template <class T>
struct uninitialized_allocator : std::allocator<T>
{
    template <class U>
    struct rebind
    {
        using other = uninitialized_allocator<U>;
    };

    uninitialized_allocator() = default;
    template <class U>
    uninitialized_allocator(const uninitialized_allocator<U>&) noexcept
    {}

    // Value-initialisation (what resize() asks for) becomes default-initialisation.
    template <class U>
    void construct(U* place) noexcept
    {
        ::new (static_cast<void*>(place)) U;
    }
    template <class U, class... Args>
    void construct(U* place, Args&&... args)
    {
        ::new (static_cast<void*>(place)) U(std::forward<Args>(args)...);
    }
};
