#pragma once

// Machine-readable state for the control panel: with --status, one JSON object per line on
// standard output. Off by default; every call below then only keeps the counters.
//
// One reporter per process, owned by main beside the I/O threads (it holds a timer on the listener's
// context, so it must be destroyed before it) and handed to the listener and every bridge. Every I/O
// thread reports to it: the relay adds to the byte counters without a lock; the events of a
// connection's life, and the counters' lines, written by a timer that runs only while connections
// are open or a change is still to be told, take the reporter's lock.

#include "error_kind.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>

class status_reporter
{
public:
    // Totals since the start.
    struct counters
    {
        std::uint64_t active = 0;
        std::uint64_t total = 0;
        std::uint64_t failed = 0;
        std::uint64_t bytes_up = 0;
        std::uint64_t bytes_down = 0;
    };

    // The stats timer runs on `io`.
    explicit status_reporter(boost::asio::io_context& io, bool enabled = false);
    status_reporter(const status_reporter&) = delete;
    status_reporter& operator=(const status_reporter&) = delete;

    // Turns the events on (the command line asked for them).
    void enable();
    bool enabled() const;

    void listening(const std::string& local, const std::string& remote);
    // A connection was accepted from `peer`.
    void open(int conn, const std::string& peer);
    // A connection ended; it counts as failed when an error was told for it.
    void close(int conn, std::uint64_t bytes_up, std::uint64_t bytes_down);
    // conn 0: an error of the process itself (settings, listener, local TLS context). `why` gives the
    // event its "kind" and the kind's fields.
    void error(int conn, const std::string& text, const error_kind::failure& why = error_kind::failure());
    // Plaintext relayed, from any I/O thread, without a lock.
    void add_bytes_up(std::uint64_t bytes) { bytes_up.fetch_add(bytes, std::memory_order_relaxed); }
    void add_bytes_down(std::uint64_t bytes) { bytes_down.fetch_add(bytes, std::memory_order_relaxed); }
    // Stops the timer for good, so that an orderly stop does not wait for it; the timer is gone
    // afterwards, so that its context may go first.
    void stop();
    // The last stats line, before the process ends.
    void finish();

    counters totals() const;

private:
    counters totals_locked() const;
    void write_stats();
    void arm_timer();
    void handle_stats_timer(const boost::system::error_code& error);

    bool on;
    mutable std::mutex mutex;
    std::unique_ptr<boost::asio::steady_timer> timer;
    bool timer_armed = false;
    bool stopped = false;
    counters counted; // all but the byte counts, which are below
    std::atomic<std::uint64_t> bytes_up{0};
    std::atomic<std::uint64_t> bytes_down{0};
    counters told;
    // Connections with an error told and not yet closed.
    std::set<int> failing;
};

// The JSON string literal of `text` (quotes included); bytes that are not valid UTF-8 become U+FFFD.
std::string json_string(const std::string& text);
