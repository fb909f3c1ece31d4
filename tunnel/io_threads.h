#pragma once

// The tunnel's I/O threads: one io_context per thread, one thread per core. A connection is given
// one context when it is accepted and keeps it for its whole life, so its handlers never run at the
// same time and the relay needs no lock; a bulk transfer on one thread leaves the others free.
//
// The first context is the listener's and runs on the thread that calls run(). The others are kept
// running until the first has no work left (the listener has stopped); then they run out with their
// last connections and run() returns.

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <atomic>
#include <cstddef>
#include <memory>
#include <thread>
#include <vector>

class io_threads
{
public:
    // count: at least 1.
    explicit io_threads(std::size_t count);
    ~io_threads();

    io_threads(const io_threads&) = delete;
    io_threads& operator=(const io_threads&) = delete;

    std::size_t size() const { return contexts.size(); }
    // The listener's context, run by run() on the calling thread.
    boost::asio::io_context& main_context() { return *contexts.front(); }
    // The context of the next accepted connection: each in turn.
    boost::asio::io_context& next_context();

    // Starts the other threads and runs the main context until it has no work left, then waits for
    // the others to finish their connections. A handler's exception on another thread is logged and
    // that thread runs on; on the main context it stops every thread and is thrown on.
    void run();
    // After run() threw: stops and joins every thread and destroys what is still queued, so that the
    // connections left go now, while what they report to still exists.
    void discard();

    // One per core the process may run on; VELTRAK_IO_THREADS (1-64) overrides.
    static std::size_t per_core();

private:
    void join_all();

    using work_guard = boost::asio::executor_work_guard<boost::asio::io_context::executor_type>;
    std::vector<std::unique_ptr<boost::asio::io_context>> contexts;
    std::vector<work_guard> guards;
    std::vector<std::thread> threads;
    std::atomic<std::size_t> turn{0};
};
