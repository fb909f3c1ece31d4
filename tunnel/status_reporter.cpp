/*
 * Turns connection events into JSON lines on standard output and keeps the totals behind them. An
 * open raises the active and total counts, an error marks its connection, and the close that
 * follows counts a marked one as failed; byte counts come in through atomics outside the lock.
 * With output on, an open also arms a two-second timer, whose handler writes a stats line when the
 * totals differ from the last ones written. Event and stats lines are written with the mutex held,
 * so they cannot interleave.
 */
#include "status_reporter.h"

#include <chrono>
#include <cstdio>
#include <iostream>
#include <sstream>

namespace {

const std::chrono::seconds stats_interval{2};

void write_line(const std::string& line)
{
    // Flushed at once: a pipe would otherwise hold the line until its buffer fills.
    std::cout << line << std::endl;
}

// Length of the valid UTF-8 sequence at `s`, 0 when it is not one.
std::size_t utf8_sequence(const unsigned char* s, std::size_t left)
{
    std::size_t length = 0;
    unsigned min = 0;
    unsigned code = 0;
    if (s[0] >= 0xC2 && s[0] <= 0xDF) {
        length = 2;
        code = s[0] & 0x1F;
        min = 0x80;
    } else if (s[0] >= 0xE0 && s[0] <= 0xEF) {
        length = 3;
        code = s[0] & 0x0F;
        min = 0x800;
    } else if (s[0] >= 0xF0 && s[0] <= 0xF4) {
        length = 4;
        code = s[0] & 0x07;
        min = 0x10000;
    } else
        return 0;
    if (left < length)
        return 0;
    for (std::size_t i = 1; i < length; ++i) {
        if ((s[i] & 0xC0) != 0x80)
            return 0;
        // Each continuation byte adds six bits: C3 A9 starts as 3 and ends as 0xE9.
        code = (code << 6) | (s[i] & 0x3F);
    }
    // Refuses overlong forms, surrogates and values beyond U+10FFFF: E0 80 80 decodes to 0, below
    // the 0x800 that a three-byte form must reach.
    if (code < min || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF))
        return 0;
    return length;
}

} // namespace

std::string json_string(const std::string& text)
{
    std::string out = "\"";
    const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
    for (std::size_t i = 0; i < text.size();) {
        const unsigned char c = bytes[i];
        if (c == '"' || c == '\\') {
            out += '\\';
            out += char(c);
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c == '\t') {
            out += "\\t";
        } else if (c < 0x20 || c == 0x7F) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
            out += escaped;
        } else if (c >= 0x80) {
            const std::size_t length = utf8_sequence(bytes + i, text.size() - i);
            if (length == 0) {
                out += "\xEF\xBF\xBD";
                // Skips one byte only, so that a good character after a broken sequence survives:
                // E2 82 41 becomes two replacement characters and then A.
                ++i;
                continue;
            }
            out.append(text, i, length);
            i += length;
            continue;
        } else {
            out += char(c);
        }
        ++i;
    }
    out += '"';
    return out;
}

status_reporter::status_reporter(boost::asio::io_context& io, bool enabled)
    : on(enabled), timer(std::make_unique<boost::asio::steady_timer>(io))
{}

void status_reporter::enable()
{
    std::lock_guard<std::mutex> lock(mutex);
    on = true;
}

bool status_reporter::enabled() const
{
    std::lock_guard<std::mutex> lock(mutex);
    return on;
}

status_reporter::counters status_reporter::totals() const
{
    std::lock_guard<std::mutex> lock(mutex);
    return totals_locked();
}

// The caller holds the mutex, which is not recursive. The relaxed loads may trail a relay that is
// still adding; a later call picks up the rest.
status_reporter::counters status_reporter::totals_locked() const
{
    counters now = counted;
    now.bytes_up = bytes_up.load(std::memory_order_relaxed);
    now.bytes_down = bytes_down.load(std::memory_order_relaxed);
    return now;
}

namespace {

bool same(const status_reporter::counters& a, const status_reporter::counters& b)
{
    return a.active == b.active && a.total == b.total && a.failed == b.failed && a.bytes_up == b.bytes_up &&
           a.bytes_down == b.bytes_down;
}

} // namespace

void status_reporter::write_stats()
{
    const counters now = totals_locked();
    std::ostringstream line;
    line << "{\"event\":\"stats\",\"active\":" << now.active << ",\"total\":" << now.total
         << ",\"failed\":" << now.failed << ",\"bytes_up\":" << now.bytes_up << ",\"bytes_down\":" << now.bytes_down
         << "}";
    write_line(line.str());
    told = now;
}

// Called with the mutex held. The armed flag keeps a single wait pending however many connections
// open, and the stopped check comes first because the timer pointer is null after stop.
void status_reporter::arm_timer()
{
    if (timer_armed || stopped)
        return;
    timer_armed = true;
    timer->expires_after(stats_interval);
    timer->async_wait([this](const boost::system::error_code& error) { handle_stats_timer(error); });
}

void status_reporter::handle_stats_timer(const boost::system::error_code& error)
{
    std::lock_guard<std::mutex> lock(mutex);
    timer_armed = false;
    if (error)
        return;
    // A tick that finds no connection left still tells what the last close changed before the
    // timer rests.
    if (!same(totals_locked(), told))
        write_stats();
    // Idle: no connection can change a counter until the next open arms the timer again.
    if (counted.active > 0)
        arm_timer();
}

void status_reporter::listening(const std::string& local, const std::string& remote)
{
    std::lock_guard<std::mutex> lock(mutex);
    if (!on)
        return;
    write_line("{\"event\":\"listening\",\"local\":" + json_string(local) + ",\"remote\":" + json_string(remote) + "}");
}

void status_reporter::open(int conn, const std::string& peer)
{
    std::lock_guard<std::mutex> lock(mutex);
    ++counted.active;
    ++counted.total;
    if (!on)
        return;
    write_line("{\"event\":\"open\",\"conn\":" + std::to_string(conn) + ",\"peer\":" + json_string(peer) + "}");
    arm_timer();
}

void status_reporter::close(int conn, std::uint64_t up, std::uint64_t down)
{
    std::lock_guard<std::mutex> lock(mutex);
    // The count is unsigned: a close without an open would wrap it round to a huge number.
    if (counted.active > 0)
        --counted.active;
    // The set holds a connection once, so three errors on it still make one failure.
    if (failing.erase(conn) > 0)
        ++counted.failed;
    if (!on)
        return;
    write_line("{\"event\":\"close\",\"conn\":" + std::to_string(conn) + ",\"bytes_up\":" + std::to_string(up) +
               ",\"bytes_down\":" + std::to_string(down) + "}");
}

void status_reporter::error(int conn, const std::string& text, const error_kind::failure& why)
{
    std::lock_guard<std::mutex> lock(mutex);
    if (conn > 0)
        failing.insert(conn);
    if (!on)
        return;
    // The members of `why` follow the text's closing quote directly, so a non-empty string has to
    // bring its own leading comma.
    write_line("{\"event\":\"error\",\"conn\":" + std::to_string(conn) + ",\"text\":" + json_string(text) +
               why.json_members() + "}");
}

void status_reporter::stop()
{
    std::lock_guard<std::mutex> lock(mutex);
    // A wait in flight ends with operation_aborted; its handler touches only the flag and returns.
    stopped = true;
    timer.reset();
}

void status_reporter::finish()
{
    // Comes before the lock below because stop takes the same mutex itself.
    stop();
    std::lock_guard<std::mutex> lock(mutex);
    if (!on)
        return;
    // Written even when nothing changed since the last stats line.
    write_stats();
}
