#pragma once

// Relay buffers for the chunks and records in flight.
//
// A bridge takes a buffer when bytes arrive and gives it back once they are written, so an idle
// connection holds none. Given-back buffers are kept for the next taker (up to a few per size),
// so a busy connection does not allocate per chunk either. Each I/O thread keeps its own spares:
// taking and giving back take no lock.

#include <cstddef>
#include <map>
#include <memory>
#include <vector>

class buffer_pool
{
public:
    // One buffer taken from the pool; goes back to it when released or destroyed.
    class buffer
    {
    public:
        buffer() = default;
        buffer(buffer&& other) noexcept;
        buffer& operator=(buffer&& other) noexcept;
        buffer(const buffer&) = delete;
        buffer& operator=(const buffer&) = delete;
        ~buffer();

        char* data() const { return bytes.get(); }
        std::size_t size() const { return length; }
        explicit operator bool() const { return bool(bytes); }
        void release();

    private:
        friend class buffer_pool;
        buffer(std::unique_ptr<char[]> storage, std::size_t size);

        std::unique_ptr<char[]> bytes;
        std::size_t length = 0;
    };

    // A buffer of exactly `size` bytes, with undefined contents.
    static buffer take(std::size_t size);

    // How many given-back buffers of one size each thread keeps; the rest are freed.
    static constexpr std::size_t spares_per_size = 32;

private:
    struct shelf
    {
        std::map<std::size_t, std::vector<std::unique_ptr<char[]>>> spares;
    };
    // The calling thread's. Never destroyed: a bridge may still give a buffer back while its
    // thread or the process exits.
    static shelf& this_threads_shelf();
    static void give_back(std::unique_ptr<char[]> bytes, std::size_t size);
};
