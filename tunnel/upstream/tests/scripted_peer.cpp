/*
 * Plays a TCP server on a free loopback port that accepts one connection and discards what it
 * reads, either until an error or, as scripted, closing after the first read. All socket work runs
 * on its own thread.
 */
#include "scripted_peer.h"

#include <boost/asio/post.hpp>

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;

scripted_peer::scripted_peer(behaviour b)
    : behaviour_(b), acceptor_(io_, tcp::endpoint(asio::ip::address_v4::loopback(), 0)), peer_(io_)
{
    port_ = acceptor_.local_endpoint().port();
    acceptor_.async_accept(peer_, [this](error_code ec) {
        if (!ec)
            read();
    });
    thread_ = std::thread([this] { io_.run(); });
}

scripted_peer::~scripted_peer()
{
    // Posted so that the sockets are touched only on their own thread. Closing them cancels the
    // pending accept or read, which leaves run() without work and lets the join return.
    asio::post(io_, [this] {
        error_code ignored;
        acceptor_.close(ignored);
        peer_.close(ignored);
    });
    thread_.join();
}

void scripted_peer::read()
{
    peer_.async_read_some(asio::buffer(buffer_), [this](error_code ec, std::size_t) {
        if (ec)
            return;
        if (behaviour_ == behaviour::close_after_first_read) {
            error_code ignored;
            peer_.shutdown(tcp::socket::shutdown_both, ignored);
            peer_.close(ignored);
            return;
        }
        read();
    });
}
