// The local side of a bridge, in process: the probe and the local TLS handshake wait asynchronously
// and within a time bound, so silent or stalled clients hold up nobody.
#include "acceptor.h"
#include "bridge.h"

#include "test_certs.h"

#include <boost/asio/post.hpp>
#include <boost/log/core.hpp>
#include <boost/log/expressions.hpp>
#include <boost/log/trivial.hpp>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

namespace {

using clock_type = std::chrono::steady_clock;

// A raw loopback client that sends exactly the given bytes.
class raw_client
{
public:
    raw_client(unsigned short port, const std::string& first_bytes)
    {
        fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(port);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0)
            throw std::runtime_error("connect");
        if (!first_bytes.empty())
            ::send(fd, first_bytes.data(), first_bytes.size(), MSG_NOSIGNAL);
    }
    ~raw_client() { ::close(fd); }

    // How long until the tunnel ends the connection (reads and drops whatever it sends); max() when
    // it stays open for `limit`.
    clock_type::duration time_to_end(clock_type::time_point since, std::chrono::milliseconds limit)
    {
        const auto deadline = clock_type::now() + limit;
        char buffer[4096];
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock_type::now());
            pollfd p{fd, POLLIN, 0};
            if (left.count() <= 0 || ::poll(&p, 1, int(left.count())) <= 0)
                return clock_type::duration::max();
            if (::recv(fd, buffer, sizeof(buffer), 0) <= 0)
                return clock_type::now() - since;
        }
    }

private:
    int fd = -1;
};

class LocalSide : public ::testing::Test
{
protected:
    void SetUp() override
    {
        boost::log::core::get()->set_filter(boost::log::trivial::severity >= boost::log::trivial::fatal);
        const auto& certs = veltrak::test::generated_test_certs();
        certs_path paths(const_cast<std::string&>(certs.localhost_crt), const_cast<std::string&>(certs.localhost_key),
                         const_cast<std::string&>(certs.dh_pem));
        // Upstream: a port where nothing listens, so a served client ends quickly.
        bridge_limits limits;
        limits.downstream_handshake = std::chrono::seconds(2);
        limits.greeting_wait = std::chrono::seconds(1);
        listener =
            std::make_unique<acceptor>(threads, status, "127.0.0.1", 0, "127.0.0.1", 1, "localhost", paths, limits);
        listener->accept_connections();
        loop = std::thread([this] { threads.run(); });
    }

    void TearDown() override
    {
        boost::asio::post(threads.main_context(), [this] {
            listener->stop();
            bridge::close_all();
        });
        loop.join();
        listener.reset();
    }

    unsigned short port() const { return listener->local_endpoint().port(); }

    // Two threads: the listener's and its connections' are not the same.
    io_threads threads{2};
    status_reporter status{threads.main_context()};
    std::unique_ptr<acceptor> listener;
    std::thread loop;
};

TEST_F(LocalSide, SilentAndStalledClientsAreClosedAfterTheBoundWithoutHoldingUpOthers)
{
    const auto start = clock_type::now();
    raw_client silent(port(), "");
    raw_client stalled_tls(port(), std::string("\x16\x03\x01", 3)); // a handshake record that never completes
    raw_client plain(port(), "GET / HTTP/1.0\r\n\r\n");

    // The plain client is served at once (its upstream is refused), not after the others' bound.
    EXPECT_LT(plain.time_to_end(start, std::chrono::seconds(8)), std::chrono::milliseconds(900));
    // The silent one is served as plain after the greeting wait, for a server that speaks first
    // (its upstream is refused too), long before the bound.
    const auto silent_end = silent.time_to_end(start, std::chrono::seconds(8));
    const auto stalled_end = stalled_tls.time_to_end(start, std::chrono::seconds(8));
    EXPECT_GE(silent_end, std::chrono::milliseconds(900));
    EXPECT_LT(silent_end, std::chrono::milliseconds(1900));
    EXPECT_GE(stalled_end, std::chrono::milliseconds(1900));
    EXPECT_LT(stalled_end, std::chrono::seconds(6));
}

TEST_F(LocalSide, SslVersion2HelloIsRefused)
{
    // An SSL 2.0 CLIENT-HELLO offering only SSL 2.0 (version 0x0002) and one SSL 2 cipher kind.
    const std::string hello("\x80\x1c\x01\x00\x02\x00\x03\x00\x00\x00\x10\x07\x00\xc0"
                            "\x0f\x0e\x0d\x0c\x0b\x0a\x09\x08\x07\x06\x05\x04\x03\x02\x01\x00",
                            30);
    const auto start = clock_type::now();
    raw_client old(port(), hello);
    EXPECT_LT(old.time_to_end(start, std::chrono::seconds(8)), std::chrono::milliseconds(1800));
}

} // namespace
