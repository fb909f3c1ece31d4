#pragma once

#include "bridge.h"
#include "io_threads.h"
#include "settings.h"
#include "status_reporter.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <string>

// The listener: binds the local endpoint, owns the local TLS server context, and hands every
// accepted client to a new bridge on the next I/O thread. It runs on the main context; its handlers
// hold a plain pointer: it outlives the I/O loop.
class acceptor
{
public:
    // Resolves, binds and listens (throws on failure), then loads the TLS server context. Every
    // bridge gets `bounds`. Beyond loopback the local TLS side speaks only TLS 1.2 and 1.3 with
    // forward secrecy and AEAD, unless `local_tls_legacy`.
    acceptor(io_threads& pool, status_reporter& reporter, const std::string& listen_host, unsigned short listen_port,
             const std::string& server_host, unsigned short server_port, const std::string& server_name,
             certs_path paths, const bridge_limits& bounds = {}, bool local_tls_legacy = false);

    // Creates the next bridge and posts the accept into it; false when that failed.
    bool accept_connections();
    // Starts the accepted bridge and posts the next accept; an accept error stops the listener,
    // except running out of descriptors or memory, after which it waits and accepts again.
    void handle_accept(const boost::system::error_code& error);
    // Builds the TLS server context from the certificate chain, private key and DH files.
    bool init_context(certs_path& paths);

    // Every bridge from now on reaches the remote host through this HTTP proxy; none: directly.
    void use_proxy(const std::optional<proxy_address>& proxy);

    // Orderly stop: no further accepts, the listening socket closes.
    void stop();
    // The endpoint actually listened on (its port when the profile asked for port 0).
    boost::asio::ip::tcp::endpoint local_endpoint() const;

private:
    io_threads& threads;
    boost::asio::io_context& io;
    status_reporter& status;
    boost::asio::ip::tcp::resolver resolver;
    std::shared_ptr<boost::asio::ip::tcp::acceptor> socket_acceptor;
    std::shared_ptr<bridge> new_connection;
    std::string local_host;
    unsigned short local_port;
    std::string remote_host;
    unsigned short remote_port;
    std::string cn;
    std::shared_ptr<boost::asio::ssl::context> context;
    const bridge_limits limits;
    // Old local clients (TLS 1.0/1.1, static RSA, CBC) are served: on loopback, or when the profile asks.
    bool legacy_local_tls = true;
    bool stopping = false;
    // Starts the accepted bridge once the descriptors it needs are there (waits for them, within
    // room_wait_limit of the shortage's start), then posts the next accept.
    void serve_accepted();
    // Holds a descriptor for the bridge's upstream socket when the process has room for it.
    bool hold_room_for(bridge& accepted);
    // Tells of a shortage of descriptors (or memory), once until connections are served again.
    void report_shortage(const std::string& detail);
    // Closes an accepted connection that cannot be served, with a reset.
    void refuse(const std::shared_ptr<bridge>& accepted);

    // Paces the accept again after descriptors or memory ran out, so that no busy loop starts.
    boost::asio::steady_timer retry_timer;
    bool exhausted = false;
    // Connections accepted and refused for want of descriptors in the current shortage.
    long refused_for_descriptors = 0;
    // An accepted client waits for descriptors (since short_since); past this a shortage refuses.
    bool short_of_room = false;
    std::chrono::steady_clock::time_point short_since;
    static constexpr std::chrono::seconds room_wait_limit{5};
    // When a shortage was last told.
    bool shortage_told = false;
    std::chrono::steady_clock::time_point last_shortage_told;
    static constexpr std::chrono::seconds shortage_report_interval{60};
    std::shared_ptr<const proxy_address> proxy;
};
