/*
 * Hands out byte buffers and takes them back through spares kept per thread and filed by exact
 * size. A buffer owns its storage alone; releasing, overwriting or destroying it files the storage
 * on the shelf of the thread doing so, which need not be the thread that took it.
 */
#include "buffer_pool.h"

#include <mutex>
#include <utility>

buffer_pool::shelf& buffer_pool::this_threads_shelf()
{
    // Every shelf stays reachable from here, so that none counts as leaked when its thread ends.
    static std::mutex guard;
    static auto* every_shelf = new std::vector<shelf*>;
    thread_local shelf* mine = [] {
        auto* made = new shelf;
        std::lock_guard<std::mutex> lock(guard);
        every_shelf->push_back(made);
        return made;
    }();
    return *mine;
}

buffer_pool::buffer::buffer(std::unique_ptr<char[]> storage, std::size_t size) : bytes(std::move(storage)), length(size)
{}

buffer_pool::buffer::buffer(buffer&& other) noexcept
    : bytes(std::move(other.bytes)), length(std::exchange(other.length, 0))
{}

buffer_pool::buffer& buffer_pool::buffer::operator=(buffer&& other) noexcept
{
    if (this != &other) {
        // The old storage goes back under its own length first; moving over it directly would free
        // it instead of pooling it.
        release();
        bytes = std::move(other.bytes);
        length = std::exchange(other.length, 0);
    }
    return *this;
}

buffer_pool::buffer::~buffer()
{
    release();
}

void buffer_pool::buffer::release()
{
    // Null after a move or an earlier release, so a second release files nothing.
    if (bytes)
        give_back(std::move(bytes), length);
    length = 0;
}

buffer_pool::buffer buffer_pool::take(std::size_t size)
{
    {
        shelf& s = this_threads_shelf();
        // A lookup with find, so that a size never given back adds no map entry.
        auto found = s.spares.find(size);
        if (found != s.spares.end() && !found->second.empty()) {
            std::unique_ptr<char[]> bytes = std::move(found->second.back());
            found->second.pop_back();
            return buffer(std::move(bytes), size);
        }
    }
    // Plain new leaves the bytes uninitialised; std::make_unique would zero them each time.
    return buffer(std::unique_ptr<char[]>(new char[size]), size);
}

void buffer_pool::give_back(std::unique_ptr<char[]> bytes, std::size_t size)
{
    shelf& s = this_threads_shelf();
    auto& kept = s.spares[size];
    if (kept.size() < spares_per_size)
        kept.push_back(std::move(bytes));
    // Otherwise `bytes` is freed here: a burst must not leave its peak behind for good.
}
