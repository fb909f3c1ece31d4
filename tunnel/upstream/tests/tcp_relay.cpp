#include "tcp_relay.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>

#include <array>
#include <deque>
#include <future>
#include <limits>

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;

class tcp_relay::session : public std::enable_shared_from_this<tcp_relay::session>
{
public:
    session(tcp_relay& owner, tcp::socket client, std::size_t chunk, std::chrono::milliseconds pause, bool coalesce)
        : owner_(owner), client_(std::move(client)), server_(client_.get_executor()), timer_(client_.get_executor()),
          chunk_(chunk), pause_(pause), coalesce_(coalesce)
    {}

    void start(unsigned short server_port)
    {
        error_code ec;
        server_.connect({asio::ip::address_v4::loopback(), server_port}, ec);
        if (ec) {
            stop();
            return;
        }
        client_.set_option(tcp::no_delay(true), ec);
        read_client();
        read_server();
    }

    void abort()
    {
        error_code ignored;
        client_.set_option(asio::socket_base::linger(true, 0), ignored);
        server_.set_option(asio::socket_base::linger(true, 0), ignored);
        stop();
    }

    void stop()
    {
        error_code ignored;
        timer_.cancel();
        client_.close(ignored);
        server_.close(ignored);
    }

private:
    void read_client()
    {
        auto self = shared_from_this();
        client_.async_read_some(asio::buffer(up_), [this, self](error_code ec, std::size_t n) {
            if (ec) {
                error_code ignored;
                server_.shutdown(tcp::socket::shutdown_send, ignored);
                return;
            }
            asio::async_write(server_, asio::buffer(up_, n), [this, self](error_code write_error, std::size_t) {
                if (!write_error)
                    read_client();
            });
        });
    }

    void read_server()
    {
        auto self = shared_from_this();
        server_.async_read_some(asio::buffer(down_), [this, self](error_code ec, std::size_t n) {
            if (ec) {
                server_done_ = true;
                flush_when_due();
                return;
            }
            pending_.insert(pending_.end(), down_.begin(), down_.begin() + n);
            if (coalesce_)
                restart_quiet_period();
            else
                flush_when_due();
            read_server();
        });
    }

    void restart_quiet_period()
    {
        auto self = shared_from_this();
        timer_.expires_after(pause_);
        timer_.async_wait([this, self](error_code ec) {
            if (!ec)
                flush_when_due();
        });
    }

    // Writes the next segment unless one is in flight or (in coalescing mode) the server is still talking.
    void flush_when_due()
    {
        if (writing_ || pausing_)
            return;
        if (pending_.empty()) {
            if (server_done_) {
                error_code ignored;
                client_.shutdown(tcp::socket::shutdown_send, ignored);
            }
            return;
        }
        std::size_t count = coalesce_ ? pending_.size() : std::min(chunk_, pending_.size());
        segment_.assign(pending_.begin(), pending_.begin() + count);
        pending_.erase(pending_.begin(), pending_.begin() + count);
        {
            std::lock_guard<std::mutex> lock(owner_.mutex_);
            owner_.segments_.push_back(segment_);
        }
        writing_ = true;
        auto self = shared_from_this();
        asio::async_write(client_, asio::buffer(segment_), [this, self](error_code ec, std::size_t) {
            writing_ = false;
            if (ec)
                return;
            if (coalesce_) {
                flush_when_due();
                return;
            }
            // The pause lets each chunk reach the client as a read of its own.
            pausing_ = true;
            timer_.expires_after(pause_);
            timer_.async_wait([this, self](error_code wait_error) {
                pausing_ = false;
                if (!wait_error)
                    flush_when_due();
            });
        });
    }

    tcp_relay& owner_;
    tcp::socket client_;
    tcp::socket server_;
    asio::steady_timer timer_;
    std::size_t chunk_;
    std::chrono::milliseconds pause_;
    bool coalesce_;
    bool writing_ = false;
    bool pausing_ = false;
    bool server_done_ = false;
    std::array<unsigned char, 16384> up_{};
    std::array<unsigned char, 16384> down_{};
    std::deque<unsigned char> pending_;
    std::vector<unsigned char> segment_;
};

tcp_relay::tcp_relay(unsigned short server_port)
    : tcp_relay(server_port, std::numeric_limits<std::size_t>::max(), std::chrono::milliseconds(0), false)
{}

tcp_relay::tcp_relay(unsigned short server_port, chunked shape) : tcp_relay(server_port, shape.size, shape.pause, false)
{}

tcp_relay::tcp_relay(unsigned short server_port, coalesced shape) : tcp_relay(server_port, 0, shape.quiet, true) {}

tcp_relay::tcp_relay(unsigned short server_port, std::size_t chunk, std::chrono::milliseconds pause, bool coalesce)
    : acceptor_(io_, tcp::endpoint(asio::ip::address_v4::loopback(), 0))
{
    port_ = acceptor_.local_endpoint().port();
    acceptor_.async_accept([this, server_port, chunk, pause, coalesce](error_code ec, tcp::socket client) {
        if (ec)
            return;
        session_ = std::make_shared<session>(*this, std::move(client), chunk, pause, coalesce);
        session_->start(server_port);
    });
    thread_ = std::thread([this] { io_.run(); });
}

tcp_relay::~tcp_relay()
{
    asio::post(io_, [this] {
        error_code ignored;
        acceptor_.close(ignored);
        if (session_)
            session_->stop();
        session_.reset();
    });
    thread_.join();
}

void tcp_relay::abort()
{
    std::promise<void> done;
    asio::post(io_, [this, &done] {
        if (session_)
            session_->abort();
        done.set_value();
    });
    done.get_future().wait();
}

std::vector<std::vector<unsigned char>> tcp_relay::segments_to_client() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return segments_;
}
