#pragma once

#include <boost/asio/io_context.hpp>

#include <atomic>
#include <thread>

class acceptor;
class status_reporter;

// SIGINT/SIGTERM: the first stops accepting and closes every open connection (the upstream side with
// its close-notify) on the I/O thread, so the loop runs out of work and main flushes the log. A second
// signal ends the process at once.
//
// The signals are taken by a thread of their own with sigwait, not by a pending wait on the I/O
// service: a pending wait would be work of its own, and the loop must still end by itself when
// accepting has stopped and the last connection has closed.
class orderly_stop
{
public:
    // Call before any other thread exists, so that every thread inherits the blocked signals.
    orderly_stop(boost::asio::io_context& context, acceptor& accepting, status_reporter& reporter);
    ~orderly_stop();

    orderly_stop(const orderly_stop&) = delete;
    orderly_stop& operator=(const orderly_stop&) = delete;

private:
    void wait_for_signals();
    void stop_on_io_thread(int signal_number);

    boost::asio::io_context& io;
    acceptor& listener;
    status_reporter& status;
    std::atomic<bool> finished{false};
    std::thread waiter;
};
