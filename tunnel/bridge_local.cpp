// Local side: the probe that tells plain clients from TLS clients, and the local TLS handshake,
// both asynchronous and bounded by downstream_timer.
#include "bridge.h"

#include <boost/asio/error.hpp>
#include <boost/log/trivial.hpp>

#include <poll.h>

namespace {
bool is_ascii_letter(unsigned char c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}
} // namespace

void bridge::downstream_handshake()
{
    if (limits.local == local_side::plain) {
        probe_decided = true;
        downstream_ready(false);
        return;
    }
    auto self = shared_from_this();
    downstream_timer.expires_after(limits.downstream_handshake);
    downstream_timer.async_wait(
        [self](const boost::system::error_code& error) { self->handle_downstream_timeout(error); });
    if (limits.local == local_side::tls) {
        probe_decided = true;
        start_downstream_tls();
        return;
    }
    greeting_timer.expires_after(limits.greeting_wait);
    greeting_timer.async_wait([self](const boost::system::error_code& error) { self->handle_greeting_wait(error); });
    downstream_socket().async_wait(
        boost::asio::ip::tcp::socket::wait_read,
        [self](const boost::system::error_code& error) { self->handle_downstream_probe(error); });
}

void bridge::handle_greeting_wait(const boost::system::error_code& error)
{
    if (error || isClosed || probe_decided)
        return;
    probe_decided = true;
    BOOST_LOG_TRIVIAL(debug) << "the local client sends nothing: plain, for a server that speaks first"
                             << name_suffix;
    // The probe's wait completes as aborted and finds the probe decided.
    boost::system::error_code ignored;
    downstream_tcp.cancel(ignored);
    // The bound on the first bytes stays: a client and a server that both keep silent end by it.
    silent_until_first_bytes = true;
    downstream_ready(false);
}

void bridge::handle_downstream_probe(const boost::system::error_code& error)
{
    if (isClosed || probe_decided)
        return;
    boost::system::error_code peek_error = error;
    std::size_t peeked = 0;
    unsigned char first[1024];
    if (!peek_error) {
        // The bytes stay queued: the TLS handshake or the relay reads them again.
        auto& socket = downstream_socket();
        socket.non_blocking(true, peek_error);
        if (!peek_error)
            peeked = socket.receive(boost::asio::buffer(first), boost::asio::socket_base::message_peek, peek_error);
        boost::system::error_code ignored;
        socket.non_blocking(false, ignored);
        if (peek_error == boost::asio::error::would_block || peek_error == boost::asio::error::interrupted) {
            auto self = shared_from_this();
            socket.async_wait(boost::asio::ip::tcp::socket::wait_read,
                              [self](const boost::system::error_code& e) { self->handle_downstream_probe(e); });
            return;
        }
    }
    probe_decided = true;
    greeting_timer.cancel();
    if (peek_error || peeked == 0) {
        BOOST_LOG_TRIVIAL(warning) << "Error receive message peek" << name_suffix;
        // A reset client (a port scan, a crashed program) is not worth an upstream handshake; one
        // that only ended its sending side may still wait for the server's greeting.
        if (peek_error && peek_error != boost::asio::error::eof) {
            close();
            return;
        }
        downstream_ready(false);
        return;
    }
    if (is_ascii_letter(first[0])) {
        downstream_ready(false);
        return;
    }
    start_downstream_tls();
}

void bridge::start_downstream_tls()
{
    downstream =
        std::make_unique<boost::asio::ssl::stream<boost::asio::ip::tcp::socket&>>(downstream_tcp, *downstream_context);
    auto self = shared_from_this();
    downstream->async_handshake(boost::asio::ssl::stream_base::server,
                                [self](const boost::system::error_code& e) { self->handle_downstream_handshake(e); });
}

void bridge::handle_downstream_handshake(const boost::system::error_code& error)
{
    if (isClosed)
        return;
    if (error) {
        BOOST_LOG_TRIVIAL(error) << "Error handshake downstream";
        BOOST_LOG_TRIVIAL(error) << error.message() << name_suffix;
        close();
        return;
    }
    downstream_ready(true);
}

void bridge::handle_downstream_timeout(const boost::system::error_code& error)
{
    // A timer that was re-armed to "never" by downstream_ready() may still deliver a stale expiry.
    if (error || isClosed || downstream_timer.expiry() > boost::asio::steady_timer::clock_type::now())
        return;
    if (silent_until_first_bytes && (bytes_up > 0 || bytes_down > 0))
        return;
    BOOST_LOG_TRIVIAL(error) << "Error handshake downstream";
    BOOST_LOG_TRIVIAL(error) << boost::system::error_code(boost::asio::error::timed_out).message() << name_suffix;
    close();
}

void bridge::downstream_ready(bool tls)
{
    if (!silent_until_first_bytes)
        downstream_timer.expires_at(boost::asio::steady_timer::time_point::max());
    isDownstreamTls = tls;
    if (downstream_gone())
        return;
    watch_downstream_during_setup();
    resolve_upstream();
}

bool bridge::downstream_gone()
{
    if (isClosed)
        return true;
    pollfd state{downstream_tcp.native_handle(), 0, 0};
    if (::poll(&state, 1, 0) <= 0 || (state.revents & (POLLERR | POLLHUP | POLLNVAL)) == 0)
        return false;
    BOOST_LOG_TRIVIAL(debug) << "the local client is gone" << name_suffix;
    close();
    return true;
}

void bridge::watch_downstream_during_setup()
{
    auto self = shared_from_this();
    downstream_tcp.async_wait(boost::asio::socket_base::wait_error,
                              [self](const boost::system::error_code& error) { self->handle_downstream_gone(error); });
}

void bridge::handle_downstream_gone(const boost::system::error_code& error)
{
    // Once relaying, the pumps see the client's end themselves.
    if (error || isClosed || isContextInit)
        return;
    BOOST_LOG_TRIVIAL(debug) << "the local client is gone" << name_suffix;
    close();
}
