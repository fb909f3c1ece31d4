/*
 * Opens a tunnel through an HTTP proxy with CONNECT, on a socket that the caller owns. start()
 * resolves the proxy, tries its addresses in turn, writes the request, then reads the answer's
 * header and judges it. Each step is an asynchronous handler that starts the next one or calls
 * finish(), which reports just once, with an empty text for success. One timer bounds the whole
 * run and a second one each connect attempt. The handlers hold a shared pointer to the object, so
 * it must be owned by a shared_ptr before start(). On success the socket stands exactly at the
 * first byte from the target.
 */
#include "http_proxy_connect.h"

#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/log/trivial.hpp>

#include <openssl/evp.h>

#include <algorithm>
#include <cctype>
#include <vector>

// Covers everything from resolving to the final answer, all addresses and interim answers
// included, and is shared by all instances.
std::chrono::steady_clock::duration http_proxy_connect::time_limit = std::chrono::seconds(30);

namespace {

std::string base64(const std::string& bytes)
{
    // Four characters for every three bytes begun, plus the zero that EVP_EncodeBlock appends: 5
    // bytes need 8 + 1. The returned length leaves that zero out.
    std::vector<unsigned char> out(4 * ((bytes.size() + 2) / 3) + 1);
    const int length = EVP_EncodeBlock(out.data(), reinterpret_cast<const unsigned char*>(bytes.data()),
                                       static_cast<int>(bytes.size()));
    return std::string(reinterpret_cast<const char*>(out.data()), static_cast<std::size_t>(length));
}

std::string duration_text(std::chrono::steady_clock::duration d)
{
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
    // Whole seconds are shown as such, the rest in milliseconds: 30000 gives "30 s", 1500 gives
    // "1500 ms".
    return ms % 1000 == 0 ? std::to_string(ms / 1000) + " s" : std::to_string(ms) + " ms";
}

// The proxy's words as they may stand in a log line: printable ASCII, a bounded length.
std::string printable(const std::string& text)
{
    std::string out;
    // Control characters, line breaks among them, and bytes from 0x7f up become '?', so an answer
    // cannot forge log lines. Text beyond 200 characters is cut.
    for (char c : text.substr(0, 200))
        out += c >= 0x20 && c < 0x7f ? c : '?';
    return out;
}

// Position just after the empty line that ends the header (CRLF or a bare LF, RFC 9112 section 2.2),
// searching from `from`; npos while it has not come.
std::size_t header_end(const std::string& text, std::size_t from)
{
    // Looks at what follows each line feed. In "HTTP/1.1 200 OK\r\n\r\n" the first is at 16,
    // followed by CR LF, so the result is 19, the full length. An end that is only partly there
    // gives npos.
    for (std::size_t i = text.find('\n', from); i != std::string::npos; i = text.find('\n', i + 1)) {
        if (i + 1 < text.size() && text[i + 1] == '\n')
            return i + 2;
        if (i + 2 < text.size() && text[i + 1] == '\r' && text[i + 2] == '\n')
            return i + 3;
    }
    return std::string::npos;
}

struct status_line
{
    bool valid = false;
    int code = 0;
    std::string reason;
};

// "HTTP/1.1 200 Connection established": the version, three digits, an optional reason phrase.
status_line parse_status_line(std::string line)
{
    status_line s;
    if (!line.empty() && line.back() == '\r')
        line.pop_back();
    // Fixed positions: "HTTP/" at 0 to 4, the version's digit, dot and digit at 5 to 7, a blank at
    // 8 and the code at 9 to 11. The length test comes first, so that the indexes below are in
    // range.
    if (line.size() < 12 || line.compare(0, 5, "HTTP/") != 0 || !std::isdigit(static_cast<unsigned char>(line[5])) ||
        line[6] != '.' || !std::isdigit(static_cast<unsigned char>(line[7])) || line[8] != ' ')
        return s;
    for (std::size_t i = 9; i < 12; ++i)
        if (!std::isdigit(static_cast<unsigned char>(line[i])))
            return s;
    // Rejects a fourth digit, as in "2000"; a line that ends right after the code is accepted.
    if (line.size() > 12 && line[12] != ' ')
        return s;
    // Exactly three digits were checked above, so the conversion can neither throw nor overflow.
    s.code = std::stoi(line.substr(9, 3));
    s.reason = line.size() > 13 ? printable(line.substr(13)) : std::string();
    // Three digits below 100, such as "099", are no status.
    s.valid = s.code >= 100;
    return s;
}

bool is_token_text(const std::string& text)
{
    // Refuses blanks, control characters and an empty host, any of which would spoil the request
    // line; bytes from 0x80 up pass.
    return !text.empty() && std::none_of(text.begin(), text.end(),
                                         [](char c) { return static_cast<unsigned char>(c) <= 0x20 || c == 0x7f; });
}

} // namespace

// An unfit host leaves request_text empty, which start() takes as the sign to fail without
// contacting the proxy.
http_proxy_connect::http_proxy_connect(boost::asio::ip::tcp::socket& upstream, boost::asio::ip::tcp::resolver& lookup,
                                       const proxy_address& proxy, const std::string& target_host,
                                       unsigned short target_port, std::string suffix,
                                       std::chrono::steady_clock::duration connect_bound)
    : socket(upstream), resolver(lookup), timer(upstream.get_executor()), connect_timer(upstream.get_executor()),
      connect_limit(connect_bound), proxy_name(proxy.endpoint()), proxy_host(proxy.host), proxy_port(proxy.port),
      target(host_and_port(target_host, target_port)),
      request_text(is_token_text(target_host) ? request(proxy, target_host, target_port) : std::string()),
      log_suffix(std::move(suffix))
{}

std::string http_proxy_connect::request(const proxy_address& proxy, const std::string& target_host,
                                        unsigned short target_port)
{
    const std::string target = host_and_port(target_host, target_port);
    std::string text = "CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\n";
    // The blank line that ends the request is added on return, so further header fields belong
    // before that point.
    if (proxy.has_credentials)
        text += "Proxy-Authorization: Basic " + base64(proxy.user + ":" + proxy.password) + "\r\n";
    return text + "\r\n";
}

void http_proxy_connect::start(completion on_done)
{
    done = std::move(on_done);
    auto self = shared_from_this();
    // Posted and not called directly, so that the completion does not run while the caller is
    // still inside start().
    if (request_text.empty()) {
        // A host with blanks or control characters would break the request line.
        boost::asio::post(socket.get_executor(), [self] {
            self->finish("the remote host " + printable(self->target) + " cannot be asked of proxy " +
                         self->proxy_name);
        });
        return;
    }
    // Armed before resolving, so that a slow lookup counts against the limit too.
    timer.expires_after(time_limit);
    timer.async_wait([self](const boost::system::error_code& error) { self->handle_timeout(error); });
    BOOST_LOG_TRIVIAL(debug) << "connect to " << target << " through proxy " << proxy_name << log_suffix;
    resolver.async_resolve(
        proxy_host, std::to_string(proxy_port), boost::asio::ip::resolver_base::flags(),
        [self](const boost::system::error_code& error, const results& found) { self->handle_resolve(error, found); });
}

void http_proxy_connect::handle_resolve(const boost::system::error_code& error, const results& found)
{
    // Cancelling does not recall a handler that is already queued, so each one checks whether the
    // outcome has been reported.
    if (finished)
        return;
    if (error) {
        finish("proxy " + proxy_name + " cannot be resolved: " + error.message(), "proxy_unreachable");
        return;
    }
    // Kept as a member because next_endpoint walks through it across several handlers.
    endpoints = found;
    next_endpoint = endpoints.begin();
    connect_next();
}

void http_proxy_connect::connect_next()
{
    // All addresses failed; the text gives the reason of the last one only.
    if (next_endpoint == endpoints.end()) {
        finish("proxy " + proxy_name + " is not reachable: " + last_connect_error, "proxy_unreachable");
        return;
    }
    const boost::asio::ip::tcp::endpoint endpoint = *next_endpoint++;
    // A socket whose connect failed is not reused: the next address may be of another family.
    boost::system::error_code ignored;
    socket.close(ignored);
    auto self = shared_from_this();
    connecting = true;
    connect_timed_out = false;
    // Each address gets the full connect limit anew, while the overall timer keeps running.
    connect_timer.expires_after(connect_limit);
    connect_timer.async_wait([self](const boost::system::error_code& error) {
        // The wait ends with an error when it is cancelled. An expiry that was already queued
        // arrives without one, which is why the flags are tested as well.
        if (error || self->finished || !self->connecting)
            return;
        // The pending connect ends with operation_aborted, taken in handle_connect for the bound it is.
        self->connect_timed_out = true;
        boost::system::error_code not_needed;
        self->socket.close(not_needed);
    });
    socket.async_connect(endpoint, [self](const boost::system::error_code& error) { self->handle_connect(error); });
}

void http_proxy_connect::handle_connect(const boost::system::error_code& error)
{
    // Cleared first, so that an expiry still queued does not close a socket that has just
    // connected.
    connecting = false;
    connect_timer.cancel();
    if (finished)
        return;
    // The bound closed the socket, even if the connect completed in the same turn.
    if (connect_timed_out) {
        last_connect_error = "no connection within " + duration_text(connect_limit) + " (connect-timeout)";
        connect_next();
        return;
    }
    // An abort not caused by the connect bound came from elsewhere, so no further address is tried
    // and no kind is given.
    if (error == boost::asio::error::operation_aborted) {
        finish("the connection to proxy " + proxy_name + " was cancelled");
        return;
    }
    if (error) {
        last_connect_error = error.message();
        connect_next();
        return;
    }
    // From here on the overall timer reports a proxy that does not answer instead of one that
    // cannot be reached.
    connected = true;
    boost::system::error_code ignored;
    socket.set_option(boost::asio::ip::tcp::no_delay(true), ignored);
    auto self = shared_from_this();
    // The buffer only refers to request_text, a member, which `self` keeps alive until the write
    // ends.
    boost::asio::async_write(
        socket, boost::asio::buffer(request_text),
        [self](const boost::system::error_code& e, std::size_t) { self->handle_request_written(e); });
}

void http_proxy_connect::handle_request_written(const boost::system::error_code& error)
{
    if (finished)
        return;
    if (error) {
        finish("proxy " + proxy_name + " ended the connection: " + error.message(), "proxy_bad_answer");
        return;
    }
    wait_for_answer();
}

void http_proxy_connect::wait_for_answer()
{
    auto self = shared_from_this();
    // Waits for readability without reading, so that the handler can peek before it takes
    // anything.
    socket.async_wait(boost::asio::ip::tcp::socket::wait_read,
                      [self](const boost::system::error_code& error) { self->handle_answer_readable(error); });
}

void http_proxy_connect::handle_answer_readable(const boost::system::error_code& error)
{
    if (finished)
        return;
    if (error) {
        finish("proxy " + proxy_name + " ended the connection: " + error.message(), "proxy_bad_answer");
        return;
    }
    // Peek first: what follows the header belongs to the target's stream and stays in the socket.
    std::vector<char> peeked(header_limit + 1 - header.size());
    boost::system::error_code peek_error;
    // The buffer has room for one byte beyond the limit, which is how an overlong header shows. It
    // is never empty, since waiting goes on only while the header is within the limit; an empty
    // one would return 0 and look like a closed connection.
    const std::size_t count =
        socket.receive(boost::asio::buffer(peeked), boost::asio::socket_base::message_peek, peek_error);
    // Readiness can be reported with nothing to read; that is no failure, so the wait is repeated.
    if (peek_error == boost::asio::error::would_block || peek_error == boost::asio::error::try_again) {
        wait_for_answer();
        return;
    }
    if (peek_error == boost::asio::error::eof || (!peek_error && count == 0)) {
        finish(header.empty() ? "proxy " + proxy_name + " closed the connection without an answer"
                              : "proxy " + proxy_name +
                                    " gave a malformed answer: it closed the connection in the middle of its header",
               "proxy_bad_answer");
        return;
    }
    if (peek_error) {
        finish("proxy " + proxy_name + " ended the connection: " + peek_error.message(), "proxy_bad_answer");
        return;
    }
    const std::size_t before = header.size();
    std::string seen = header;
    seen.append(peeked.data(), count);
    // The end mark is at most three bytes long (LF CR LF), so up to two of them may have come
    // earlier. With "\n\r" already held and "\n" peeked, the search from before - 2 finds the end
    // at before + 1.
    const std::size_t end = header_end(seen, before >= 2 ? before - 2 : 0);
    // Without an end all peeked bytes belong to the header; with one, only those up to it are
    // taken, and the rest stays for the tunnel.
    const std::size_t take = end == std::string::npos ? count : end - before;
    // These bytes are in the socket already: the read returns at once.
    std::vector<char> taken(take);
    boost::system::error_code read_error;
    boost::asio::read(socket, boost::asio::buffer(taken), read_error);
    if (read_error) {
        finish("proxy " + proxy_name + " ended the connection: " + read_error.message(), "proxy_bad_answer");
        return;
    }
    header.append(taken.data(), take);

    // Anything but an HTTP status line is refused as soon as it shows, not at the time limit.
    const auto first_line_end = header.find('\n');
    std::string first_line = header.substr(0, first_line_end);
    if (!first_line.empty() && first_line.back() == '\r')
        first_line.pop_back();
    // A complete first line must parse. An incomplete one is compared with as much of "HTTP/" as
    // has come: "HT" may go on, "SSH" is refused at once.
    if (first_line_end != std::string::npos
            ? !parse_status_line(first_line).valid
            : header.compare(0, 5, std::string("HTTP/").substr(0, header.size())) != 0) {
        finish("proxy " + proxy_name + " gave a malformed answer: \"" + printable(first_line) +
                   "\" is not an HTTP status line",
               "proxy_bad_answer");
        return;
    }
    if (end != std::string::npos) {
        judge_answer();
        return;
    }
    // Reached only while the end is missing, so a header that ends within the peeked bytes is
    // judged and not refused for its length.
    if (header.size() > header_limit) {
        finish("proxy " + proxy_name + " gave a malformed answer: its header is longer than " +
                   std::to_string(header_limit) + " bytes",
               "proxy_bad_answer");
        return;
    }
    wait_for_answer();
}

void http_proxy_connect::judge_answer()
{
    // The status line was checked before this call, so the code is valid here.
    const status_line status = parse_status_line(header.substr(0, header.find('\n')));
    const std::string said = std::to_string(status.code) + (status.reason.empty() ? "" : " " + status.reason);
    BOOST_LOG_TRIVIAL(debug) << "proxy " << proxy_name << " answered " << said << log_suffix;
    answer.code = status.code;
    answer.reason = status.reason;
    // An interim answer (100 Continue, 102 Processing...) precedes the real one: wait for that, a few times.
    if (status.code < 200) {
        // Counted before comparing, so exactly max_interim_answers are let through and the next
        // one fails. The overall timer is not restarted for them.
        if (++interim_answers > max_interim_answers) {
            finish("proxy " + proxy_name + " gave a malformed answer: more than " +
                       std::to_string(max_interim_answers) + " interim answers",
                   "proxy_bad_answer");
            return;
        }
        // The next answer must be parsed from its own first byte; whatever followed the interim
        // header is still in the socket.
        header.clear();
        wait_for_answer();
        return;
    }
    // Any 2xx opens the tunnel, not only 200.
    if (status.code >= 200 && status.code < 300) {
        finish("");
        return;
    }
    // 407 is the proxy's own refusal; some proxies (tinyproxy) answer wrong credentials with 401.
    if (status.code == 407 || status.code == 401) {
        // Read from the request actually sent; the leading CRLF makes it match only at the start
        // of a header line.
        answer.credentials_sent = request_text.find("\r\nProxy-Authorization: ") != std::string::npos;
        finish(answer.credentials_sent ? "proxy " + proxy_name + " refused the credentials"
                                       : "proxy " + proxy_name + " asks for credentials (" + said +
                                             "): give them as proxy = http://user:password@" + proxy_name,
               "proxy_auth");
        return;
    }
    if (status.code == 403) {
        finish("proxy " + proxy_name + " refused the connection to " + target + ": " + said, "proxy_refused");
        return;
    }
    if (status.code >= 500 && status.code < 600) {
        finish("proxy " + proxy_name + " failed to reach " + target + ": " + said, "proxy_upstream_failed");
        return;
    }
    // What is left, such as a redirect or 404, counts as a refusal, since no tunnel was opened.
    finish("proxy " + proxy_name + " answered " + said + " instead of opening a tunnel to " + target, "proxy_refused");
}

void http_proxy_connect::handle_timeout(const boost::system::error_code& error)
{
    // An expiry queued just as the tunnel succeeded must not go on: it would close the socket that
    // the caller now uses.
    if (error || finished)
        return;
    const std::string limit = duration_text(time_limit);
    // The pending resolve, connect or wait ends now; its handler finds the step finished. Before the
    // completion: that may release the owner of the socket.
    boost::system::error_code ignored;
    resolver.cancel();
    socket.close(ignored);
    if (connected)
        finish("proxy " + proxy_name + " did not answer within " + limit, "proxy_timeout");
    else
        finish("proxy " + proxy_name + " is not reachable: no connection within " + limit, "proxy_unreachable");
}

void http_proxy_connect::finish(const std::string& failure, const std::string& kind)
{
    // The first outcome wins; whatever comes later is dropped.
    if (finished)
        return;
    // Set before the completion runs, so that handlers still pending, or a second call from within
    // it, find the step over.
    finished = true;
    answer.kind = kind;
    // Cancelling also lets the pending waits end soon and drop their hold on this object, instead
    // of keeping it until they expire.
    timer.cancel();
    connect_timer.cancel();
    // Released here: the completion may own what owns this step.
    completion on_done = std::move(done);
    // A moved-from callable need not be empty, so it is cleared explicitly to drop what it
    // captured.
    done = nullptr;
    if (on_done)
        on_done(failure);
}
