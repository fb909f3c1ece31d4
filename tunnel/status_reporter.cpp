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
    if (s[0] >= 0xC2 && s[0] <= 0xDF) { length = 2; code = s[0] & 0x1F; min = 0x80; }
    else if (s[0] >= 0xE0 && s[0] <= 0xEF) { length = 3; code = s[0] & 0x0F; min = 0x800; }
    else if (s[0] >= 0xF0 && s[0] <= 0xF4) { length = 4; code = s[0] & 0x07; min = 0x10000; }
    else return 0;
    if (left < length)
        return 0;
    for (std::size_t i = 1; i < length; ++i) {
        if ((s[i] & 0xC0) != 0x80)
            return 0;
        code = (code << 6) | (s[i] & 0x3F);
    }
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

status_reporter::status_reporter(boost::asio::io_context& io, bool enabled) : on(enabled), timer(io)
{
}

void status_reporter::enable()
{
    on = true;
}

bool status_reporter::enabled() const
{
    return on;
}

bool status_reporter::changed_since_told() const
{
    return totals.active != told.active || totals.total != told.total || totals.failed != told.failed ||
           totals.bytes_up != told.bytes_up || totals.bytes_down != told.bytes_down;
}

void status_reporter::write_stats()
{
    std::ostringstream line;
    line << "{\"event\":\"stats\",\"active\":" << totals.active << ",\"total\":" << totals.total
         << ",\"failed\":" << totals.failed << ",\"bytes_up\":" << totals.bytes_up
         << ",\"bytes_down\":" << totals.bytes_down << "}";
    write_line(line.str());
    told = totals;
}

void status_reporter::arm_timer()
{
    if (timer_armed)
        return;
    timer_armed = true;
    timer.expires_after(stats_interval);
    timer.async_wait([this](const boost::system::error_code& error) { handle_stats_timer(error); });
}

void status_reporter::handle_stats_timer(const boost::system::error_code& error)
{
    timer_armed = false;
    if (error)
        return;
    if (changed_since_told())
        write_stats();
    // Idle: no connection can change a counter until the next open arms the timer again.
    if (totals.active > 0)
        arm_timer();
}

void status_reporter::listening(const std::string& local, const std::string& remote)
{
    if (!on)
        return;
    write_line("{\"event\":\"listening\",\"local\":" + json_string(local) + ",\"remote\":" + json_string(remote) +
               "}");
}

void status_reporter::open(int conn, const std::string& peer)
{
    ++totals.active;
    ++totals.total;
    if (!on)
        return;
    write_line("{\"event\":\"open\",\"conn\":" + std::to_string(conn) + ",\"peer\":" + json_string(peer) + "}");
    arm_timer();
}

void status_reporter::close(int conn, std::uint64_t bytes_up, std::uint64_t bytes_down)
{
    if (totals.active > 0)
        --totals.active;
    if (failing.erase(conn) > 0)
        ++totals.failed;
    if (!on)
        return;
    write_line("{\"event\":\"close\",\"conn\":" + std::to_string(conn) + ",\"bytes_up\":" +
               std::to_string(bytes_up) + ",\"bytes_down\":" + std::to_string(bytes_down) + "}");
}

void status_reporter::error(int conn, const std::string& text, const error_kind::failure& why)
{
    if (conn > 0)
        failing.insert(conn);
    if (!on)
        return;
    write_line("{\"event\":\"error\",\"conn\":" + std::to_string(conn) + ",\"text\":" + json_string(text) +
               why.json_members() + "}");
}

void status_reporter::stop()
{
    timer.cancel();
}

void status_reporter::finish()
{
    if (!on)
        return;
    stop();
    write_stats();
}
