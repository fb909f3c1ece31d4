#pragma once

// A loopback TCP peer for the cases no real TLS server produces on demand: one that takes the
// client's first bytes and then hangs up, and one that accepts and never answers.
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <array>
#include <thread>

class scripted_peer {
public:
    enum class behaviour { close_after_first_read, stay_silent };

    explicit scripted_peer(behaviour b);
    ~scripted_peer();
    scripted_peer(const scripted_peer&) = delete;
    scripted_peer& operator=(const scripted_peer&) = delete;

    unsigned short port() const { return port_; }

private:
    void read();

    behaviour behaviour_;
    boost::asio::io_context io_;
    boost::asio::ip::tcp::acceptor acceptor_;
    boost::asio::ip::tcp::socket peer_;
    std::array<char, 4096> buffer_{};
    unsigned short port_ = 0;
    std::thread thread_;
};
