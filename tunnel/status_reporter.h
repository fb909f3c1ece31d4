#pragma once

// Machine-readable state for the control panel: with --status, one JSON object per line on
// standard output. Off by default; every call below then only keeps the counters.
//
// One reporter per process, owned by main beside its io_context (it holds a timer on that context,
// so it must be destroyed before it) and handed to the listener and every bridge. The relay adds to
// the byte counters directly; lines are written on the events of a connection's life and, for the
// counters, by a timer that runs only while connections are open or a change is still to be told.

#include "error_kind.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include <cstdint>
#include <set>
#include <string>

class status_reporter
{
public:
    // Totals since the start; the relay adds to the byte counts directly.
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
    // Stops the timer, so that an orderly stop does not wait for it.
    void stop();
    // The last stats line, before the process ends.
    void finish();

    counters totals;

private:
    void write_stats();
    bool changed_since_told() const;
    void arm_timer();
    void handle_stats_timer(const boost::system::error_code& error);

    bool on;
    boost::asio::steady_timer timer;
    bool timer_armed = false;
    counters told;
    // Connections with an error told and not yet closed.
    std::set<int> failing;
};

// The JSON string literal of `text` (quotes included); bytes that are not valid UTF-8 become U+FFFD.
std::string json_string(const std::string& text);
