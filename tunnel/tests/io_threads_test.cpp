// The I/O threads: each context on one thread of its own, the listener's on the caller's, the count
// from the cores or VELTRAK_IO_THREADS.
#include "io_threads.h"

#include <boost/asio/post.hpp>
#include <gtest/gtest.h>

#include <sched.h>
#include <stdlib.h>

#include <functional>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

std::size_t usable_cores()
{
    cpu_set_t cores;
    CPU_ZERO(&cores);
    EXPECT_EQ(::sched_getaffinity(0, sizeof cores, &cores), 0);
    return std::size_t(CPU_COUNT(&cores));
}

TEST(IoThreads, CountFromTheEnvironmentOrOnePerUsableCore)
{
    const std::size_t cores = usable_cores();
    const struct
    {
        const char* value;
        std::size_t expected;
    } cases[] = {
        {"1", 1},
        {"3", 3},
        {"64", 64},
        // Not a count from 1 to 64: one per core, as without the variable.
        {"0", cores},
        {"65", cores},
        {"-2", cores},
        {"four", cores},
        {"3x", cores},
        {"", cores},
    };
    for (const auto& c : cases) {
        ::setenv("VELTRAK_IO_THREADS", c.value, 1);
        EXPECT_EQ(io_threads::per_core(), c.expected) << "VELTRAK_IO_THREADS=\"" << c.value << "\"";
    }
    ::unsetenv("VELTRAK_IO_THREADS");
    EXPECT_EQ(io_threads::per_core(), cores);
}

// A chain of handlers per context, each posting the next to the same context, as a connection's
// do: every handler of one context runs on one thread, and no two contexts share a thread.
TEST(IoThreads, EachContextRunsOnOneThreadOfItsOwnAndRunEndsWhenAllWorkIsDone)
{
    constexpr std::size_t count = 3;
    constexpr int chain_length = 200;
    io_threads threads(count);
    std::mutex guard;
    std::vector<std::set<std::thread::id>> seen(count);

    std::vector<boost::asio::io_context*> contexts;
    for (std::size_t i = 0; i < count; ++i)
        contexts.push_back(&threads.next_context());
    EXPECT_EQ(contexts[0], &threads.main_context()) << "the turn starts at the listener's context";
    EXPECT_EQ(&threads.next_context(), contexts[0]) << "and comes round again";

    std::function<void(std::size_t, int)> step = [&](std::size_t which, int left) {
        {
            std::lock_guard<std::mutex> lock(guard);
            seen[which].insert(std::this_thread::get_id());
        }
        if (left > 0)
            boost::asio::post(*contexts[which], [&step, which, left] { step(which, left - 1); });
    };
    for (std::size_t i = 0; i < count; ++i)
        boost::asio::post(*contexts[i], [&step, i] { step(i, chain_length); });

    threads.run(); // returns only once every chain has ended

    std::set<std::thread::id> all;
    for (std::size_t i = 0; i < count; ++i) {
        ASSERT_EQ(seen[i].size(), 1u) << "context " << i << " ran on more than one thread";
        all.insert(*seen[i].begin());
    }
    EXPECT_EQ(all.size(), count) << "two contexts shared a thread";
    EXPECT_EQ(*seen[0].begin(), std::this_thread::get_id()) << "the main context runs on the caller";
}

TEST(IoThreads, AThrowingHandlerOnAnotherThreadLeavesItsThreadRunning)
{
    io_threads threads(2);
    boost::asio::io_context& main = threads.next_context();
    boost::asio::io_context& other = threads.next_context();
    ASSERT_NE(&main, &other);
    bool later_ran = false;
    boost::asio::post(other, [] { throw std::runtime_error("one connection's fault"); });
    boost::asio::post(other, [&later_ran] { later_ran = true; });
    threads.run();
    EXPECT_TRUE(later_ran);
}

TEST(IoThreads, AThrowingHandlerOnTheMainContextStopsEveryThreadAndIsThrownOn)
{
    io_threads threads(2);
    boost::asio::io_context& main = threads.next_context();
    boost::asio::io_context& other = threads.next_context();
    // Work that would keep the other thread busy for good, were it not stopped.
    std::function<void()> forever = [&] { boost::asio::post(other, forever); };
    boost::asio::post(other, forever);
    boost::asio::post(main, [] { throw std::runtime_error("the listener's fault"); });
    EXPECT_THROW(threads.run(), std::runtime_error);
    threads.discard();
}

} // namespace
