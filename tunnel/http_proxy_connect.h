#pragma once

// The upstream's TCP connection through an HTTP proxy:
//
//   resolve the proxy ──▶ connect to it ──▶ "CONNECT host:port HTTP/1.1" ──▶ its answer header
//
// The answer is taken from the socket by peeking and then reading exactly the bytes up to the empty
// line that ends it, so that after a 2xx the socket stands at the first byte of the target's stream
// and the TLS session runs over it as over a direct connection. The whole step is bounded by one timer,
// and each connect to one of the proxy's addresses by the profile's connect-timeout.
// Nothing is ever sent to the target itself: only the proxy is resolved and connected to.
//
// The object owns itself through its pending handlers. The socket and the resolver are its owner's;
// closing the one or cancelling the other ends the step (its completion then reports a failure).

#include "proxy_address.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <string>

class http_proxy_connect : public std::enable_shared_from_this<http_proxy_connect>
{
public:
    // Empty: the tunnel to the target is open. Otherwise a sentence that names the proxy and what it
    // said; it never holds the password.
    using completion = std::function<void(const std::string& failure)>;

    // From the start of the resolve to the end of the proxy's answer.
    static std::chrono::steady_clock::duration time_limit;
    // A longer answer header is taken for a malformed answer.
    static constexpr std::size_t header_limit = 16384;
    // Interim (1xx) answers taken before the final one; more is no proxy's doing.
    static constexpr int max_interim_answers = 8;

    http_proxy_connect(boost::asio::ip::tcp::socket& upstream, boost::asio::ip::tcp::resolver& lookup,
                       const proxy_address& proxy, const std::string& target_host, unsigned short target_port,
                       std::string suffix,
                       std::chrono::steady_clock::duration connect_limit = std::chrono::seconds(10));

    void start(completion done);

    // What a failure was, for the error event's kind: read in the completion.
    struct failure_detail
    {
        std::string kind;   // "proxy_auth", "proxy_refused", ...; empty when none fits
        int code = 0;       // the proxy's status code, 0 before an answer
        std::string reason; // its reason phrase
        bool credentials_sent = false;
    };
    const failure_detail& failure_details() const { return answer; }

    // "CONNECT ..." with its header lines: the bytes sent to the proxy.
    static std::string request(const proxy_address& proxy, const std::string& target_host, unsigned short target_port);

private:
    using results = boost::asio::ip::tcp::resolver::results_type;

    void handle_resolve(const boost::system::error_code& error, const results& found);
    void connect_next();
    void handle_connect(const boost::system::error_code& error);
    void handle_request_written(const boost::system::error_code& error);
    void wait_for_answer();
    void handle_answer_readable(const boost::system::error_code& error);
    void judge_answer();
    void handle_timeout(const boost::system::error_code& error);
    void finish(const std::string& failure, const std::string& kind = std::string());

    boost::asio::ip::tcp::socket& socket;
    boost::asio::ip::tcp::resolver& resolver;
    boost::asio::steady_timer timer;
    // Bounds the connect to one address of the proxy.
    boost::asio::steady_timer connect_timer;
    std::chrono::steady_clock::duration connect_limit;
    bool connecting = false;
    bool connect_timed_out = false;
    std::string proxy_name; // host:port, for messages
    std::string proxy_host;
    unsigned short proxy_port;
    std::string target; // host:port asked for
    std::string request_text;
    std::string log_suffix;
    results endpoints;
    results::const_iterator next_endpoint;
    std::string last_connect_error; // why the last address took no connection
    bool connected = false;
    bool finished = false;
    std::string header; // the answer so far, all of it taken from the socket
    int interim_answers = 0;
    completion done;
    failure_detail answer;
};
