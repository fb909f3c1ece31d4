#include "io_threads.h"

#include <boost/log/trivial.hpp>

#include <sched.h>

#include <cstdlib>
#include <exception>
#include <string>

namespace {
constexpr std::size_t most_threads = 64;

// A connection's handler that throws must not end the other connections of its thread.
void run_to_the_end(boost::asio::io_context& context)
{
    for (;;) {
        try {
            context.run();
            return;
        } catch (const std::exception& e) {
            BOOST_LOG_TRIVIAL(error) << "Error: " << e.what();
        }
    }
}
} // namespace

io_threads::io_threads(std::size_t count)
{
    if (count == 0)
        count = 1;
    for (std::size_t i = 0; i < count; ++i)
        // A hint of 1: each context is run by one thread only, so Asio may skip its locking.
        contexts.push_back(std::make_unique<boost::asio::io_context>(1));
}

io_threads::~io_threads()
{
    join_all();
}

boost::asio::io_context& io_threads::next_context()
{
    return *contexts[turn.fetch_add(1, std::memory_order_relaxed) % contexts.size()];
}

void io_threads::run()
{
    for (std::size_t i = 1; i < contexts.size(); ++i) {
        guards.push_back(boost::asio::make_work_guard(*contexts[i]));
        threads.emplace_back([context = contexts[i].get()] { run_to_the_end(*context); });
    }
    try {
        main_context().run();
    } catch (...) {
        for (auto& context : contexts)
            context->stop();
        join_all();
        throw;
    }
    // No more accepts: each other thread ends when its last connection has.
    for (auto& guard : guards)
        guard.reset();
    join_all();
}

void io_threads::discard()
{
    for (auto& context : contexts)
        context->stop();
    join_all();
    contexts.clear();
}

void io_threads::join_all()
{
    for (auto& thread : threads)
        if (thread.joinable())
            thread.join();
    threads.clear();
    guards.clear();
}

std::size_t io_threads::per_core()
{
    if (const char* forced = std::getenv("VELTRAK_IO_THREADS")) {
        char* end = nullptr;
        const long wanted = std::strtol(forced, &end, 10);
        if (end != forced && *end == '\0' && wanted >= 1 && wanted <= long(most_threads))
            return std::size_t(wanted);
        BOOST_LOG_TRIVIAL(warning) << "VELTRAK_IO_THREADS=" << forced << " is not a number from 1 to " << most_threads
                                   << ": one thread per core";
    }
    cpu_set_t cores;
    CPU_ZERO(&cores);
    // The cores this process may use (taskset, a service's CPUAffinity), not all of the machine's.
    if (::sched_getaffinity(0, sizeof cores, &cores) == 0) {
        const int usable = CPU_COUNT(&cores);
        if (usable > 0)
            return std::min<std::size_t>(std::size_t(usable), most_threads);
    }
    const unsigned known = std::thread::hardware_concurrency();
    return known > 0 ? std::min<std::size_t>(known, most_threads) : 1;
}
