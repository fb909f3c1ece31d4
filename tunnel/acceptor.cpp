#include "acceptor.h"
#include "descriptor_headroom.h"
#include "error_kind.h"

#include "journal_stream.h"

#include <boost/asio/post.hpp>
#include <boost/log/trivial.hpp>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>
#include <chrono>
#include <iostream>

namespace {

// Accept errors that pass once other connections close: the listener must outlive them.
bool is_exhaustion(const boost::system::error_code& error)
{
    return error == boost::asio::error::no_descriptors || error == boost::asio::error::no_buffer_space ||
           error == boost::asio::error::no_memory ||
           (error.category() == boost::system::system_category() && error.value() == ENFILE);
}

const std::chrono::milliseconds exhaustion_retry_delay{250};
// The cut connection closes on its own thread: a moment for its descriptors to come back.
const std::chrono::milliseconds freed_retry_delay{10};

// "operation: reason (file)"; a file that cannot be opened is named by the system's reason (OpenSSL 3
// gives such errors no text of its own, and the network library would say only "asio.ssl error").
void throw_on_failure(const char* operation, const boost::system::error_code& error, const std::string& file)
{
    if (!error)
        return;
    std::string reason = error.message();
    if (error.category() == boost::asio::error::get_ssl_category()) {
        const auto code = static_cast<unsigned long>(static_cast<unsigned int>(error.value()));
        if (ERR_SYSTEM_ERROR(code))
            reason = std::strerror(static_cast<int>(ERR_GET_REASON(code)));
    }
    throw std::runtime_error(std::string(operation) + ": " + reason + " (" + file + ")");
}

} // namespace

acceptor::acceptor(io_threads& pool, status_reporter& reporter, const std::string& listen_host,
                   unsigned short listen_port, const std::string& server_host, unsigned short server_port,
                   const std::string& server_name, certs_path paths, const bridge_limits& bounds, bool local_tls_legacy)
    : threads(pool), io(pool.main_context()), status(reporter), resolver(io), local_host(listen_host),
      local_port(listen_port), remote_host(server_host), remote_port(server_port), cn(server_name), limits(bounds),
      retry_timer(io)
{
    BOOST_LOG_TRIVIAL(info) << "starting veltrak...";

    boost::asio::ip::tcp::resolver::results_type endpoints;
    try {
        endpoints = resolver.resolve(local_host, std::to_string(local_port), boost::asio::ip::resolver_base::flags());
    } catch (const std::exception&) {
        BOOST_LOG_TRIVIAL(error) << "error resolve " << local_host;
        throw;
    }
    const boost::asio::ip::tcp::endpoint endpoint = *endpoints.begin();
    // For a person at a terminal; a pipe carries the status events or goes to the journal, where a bare
    // address says nothing (the log and the listening event say where the tunnel listens).
    if (!status.enabled() && ::isatty(STDOUT_FILENO) == 1)
        std::cout << endpoint.address().to_string() << std::endl;

    socket_acceptor = std::make_shared<boost::asio::ip::tcp::acceptor>(io);
    socket_acceptor->open(endpoint.protocol());
    socket_acceptor->set_option(boost::asio::ip::tcp::acceptor::reuse_address(true));
    boost::system::error_code error;
    socket_acceptor->bind(endpoint, error);
    if (!error)
        socket_acceptor->listen(boost::asio::socket_base::max_listen_connections, error);
    // The address says which tunnel or other program holds it.
    if (error) {
        const std::string address = local_host + ":" + std::to_string(local_port);
        const std::string text = "bind: " + error.message() + " (" + address + ")";
        if (error == boost::asio::error::address_in_use)
            throw error_kind::error(text, error_kind::port_in_use(address));
        throw std::runtime_error(text);
    }

    legacy_local_tls = local_tls_legacy || endpoint.address().is_loopback();
    init_context(paths);
}

bool acceptor::accept_connections()
{
    BOOST_LOG_TRIVIAL(trace) << "bool acceptor::accept_connections()";
    try {
        std::shared_ptr<boost::asio::ssl::context> shared_context = context;
        new_connection = std::make_shared<bridge>(threads.next_context(), status, cn, shared_context, limits);
        new_connection->use_proxy(proxy);
        socket_acceptor->async_accept(new_connection->downstream_socket(),
                                      [this](const boost::system::error_code& error) { handle_accept(error); });
    } catch (const std::exception& e) {
        BOOST_LOG_TRIVIAL(error) << "acceptor exception: " << e.what();
        return false;
    }
    return true;
}

void acceptor::handle_accept(const boost::system::error_code& error)
{
    BOOST_LOG_TRIVIAL(trace) << "void acceptor::handle_accept(const boost::system::error_code&)";
    if (stopping)
        return;
    if (error && is_exhaustion(error)) {
        if (error.category() == boost::system::system_category() && descriptor_headroom::is_shortage(error.value()))
            report_shortage(error.message());
        else if (!exhausted)
            BOOST_LOG_TRIVIAL(error) << "Error: " << error.message();
        exhausted = true;
        // A connection that only waits for its server after the client's end gives its descriptors
        // first; otherwise the clients wait in the backlog until descriptors come back.
        const bool freed = bridge::cut_oldest_lingering();
        retry_timer.expires_after(freed ? freed_retry_delay : exhaustion_retry_delay);
        retry_timer.async_wait([this](const boost::system::error_code& cancelled) {
            if (cancelled || stopping)
                return;
            socket_acceptor->async_accept(new_connection->downstream_socket(),
                                          [this](const boost::system::error_code& e) { handle_accept(e); });
        });
        return;
    }
    if (error) {
        BOOST_LOG_TRIVIAL(error) << "Error: " << error.message();
        return;
    }
    serve_accepted();
}

void acceptor::serve_accepted()
{
    if (stopping)
        return;
    if (!hold_room_for(*new_connection)) {
        // A lingering connection gives its descriptors first; otherwise the accepted client waits, and
        // the others in the backlog behind it, until descriptors come back. A shortage that lasts
        // turns clients away at once, so that none waits for nothing.
        const bool freed = bridge::cut_oldest_lingering();
        const auto now = std::chrono::steady_clock::now();
        if (!short_of_room) {
            short_of_room = true;
            short_since = now;
            report_shortage("");
        }
        if (!freed && now - short_since >= room_wait_limit) {
            refuse(new_connection);
            ++refused_for_descriptors;
            // Its socket, closed, takes the next client: the bridge was never started.
            socket_acceptor->async_accept(new_connection->downstream_socket(),
                                          [this](const boost::system::error_code& e) { handle_accept(e); });
            return;
        }
        retry_timer.expires_after(freed ? freed_retry_delay : exhaustion_retry_delay);
        retry_timer.async_wait([this](const boost::system::error_code& cancelled) {
            if (!cancelled)
                serve_accepted();
        });
        return;
    }
    if (exhausted && refused_for_descriptors > 0)
        BOOST_LOG_TRIVIAL(info) << "descriptors are free again; " << refused_for_descriptors
                                << " connections were refused meanwhile";
    exhausted = false;
    short_of_room = false;
    refused_for_descriptors = 0;
    // The connection's whole life is on its own thread, from the start on.
    std::shared_ptr<bridge> accepted = new_connection;
    boost::asio::post(accepted->downstream_socket().get_executor(),
                      [accepted, host = remote_host, port = remote_port] { accepted->start(host, port); });
    if (!accept_connections())
        BOOST_LOG_TRIVIAL(error) << "Failure during call to accept.";
}

bool acceptor::hold_room_for(bridge& accepted)
{
    // One descriptor held for its upstream socket until that opens (so that connections accepted
    // meanwhile cannot take it), and room for a few passing ones besides.
    const int listening = socket_acceptor->native_handle();
    const int held = ::fcntl(listening, F_DUPFD_CLOEXEC, 0);
    if (held < 0)
        return false;
    if (!descriptor_headroom::free_descriptors(listening, descriptor_headroom::per_connection)) {
        ::close(held);
        return false;
    }
    accepted.hold_upstream_descriptor(held);
    return true;
}

void acceptor::report_shortage(const std::string& detail)
{
    // Once per shortage, and at most once a minute while shortages come and go: the log and the
    // panel hear of it, not of every client it holds up.
    if (exhausted)
        return;
    exhausted = true;
    const auto now = std::chrono::steady_clock::now();
    if (shortage_told && now - last_shortage_told < shortage_report_interval)
        return;
    shortage_told = true;
    last_shortage_told = now;
    const std::string text = descriptor_headroom::shortage_text();
    BOOST_LOG_TRIVIAL(error) << "Error: " << (detail.empty() ? "" : detail + ": ") << text;
    status.error(0, text, error_kind::descriptor_limit());
}

void acceptor::refuse(const std::shared_ptr<bridge>& accepted)
{
    // A reset: the client can tell that it was not served. The bridge never started, so no handler
    // of its thread touches the socket.
    boost::system::error_code ignored;
    accepted->downstream_socket().set_option(boost::asio::socket_base::linger(true, 0), ignored);
    accepted->downstream_socket().close(ignored);
}

bool acceptor::init_context(certs_path& paths)
{
    BOOST_LOG_TRIVIAL(trace) << "bool acceptor::init_context(certs_path&)";
    try {
        // TLS_method: the version-flexible method, negotiating the highest version both sides share.
        context = std::make_shared<boost::asio::ssl::context>(boost::asio::ssl::context::sslv23);
        context->set_options(boost::asio::ssl::context::default_workarounds | boost::asio::ssl::context::no_sslv2 |
                             boost::asio::ssl::context::single_dh_use);
        // No console to ask: an encrypted key fails to load instead of prompting.
        context->set_password_callback(
            [](std::size_t, boost::asio::ssl::context::password_purpose) { return std::string(); });
        if (legacy_local_tls) {
            // Old local clients (TLS 1.0 and 1.1) sign with SHA-1 or MD5+SHA-1, which OpenSSL 3 refuses
            // above security level 0.
            SSL_CTX_set_min_proto_version(context->native_handle(), TLS1_VERSION);
            SSL_CTX_set_security_level(context->native_handle(), 0);
        } else {
            // Reachable from the network: only suites whose recorded traffic stays secret when the
            // key leaks (ephemeral key exchange) and that authenticate every record (AEAD).
            SSL_CTX_set_min_proto_version(context->native_handle(), TLS1_2_VERSION);
            SSL_CTX_set_cipher_list(context->native_handle(),
                                    "ECDHE+AESGCM:ECDHE+CHACHA20:DHE+AESGCM:DHE+CHACHA20:!aNULL");
        }
        boost::system::error_code error;
        context->use_certificate_chain_file(paths.cert, error);
        throw_on_failure("use_certificate_chain_file", error, paths.cert);
        context->use_private_key_file(paths.key, boost::asio::ssl::context::pem, error);
        throw_on_failure("use_private_key_file", error, paths.key);
        context->use_tmp_dh_file(paths.dh, error);
        throw_on_failure("use_tmp_dh_file", error, paths.dh);
    } catch (const std::exception& e) {
        BOOST_LOG_TRIVIAL(error) << e.what();
        report_to_stderr(e.what());
        status.error(0, e.what());
        return false;
    }
    return true;
}

void acceptor::use_proxy(const std::optional<proxy_address>& through)
{
    proxy = through ? std::make_shared<const proxy_address>(*through) : nullptr;
}

void acceptor::stop()
{
    stopping = true;
    retry_timer.cancel();
    boost::system::error_code ignored;
    // new_connection stays: the aborted accept still refers to its socket.
    socket_acceptor->close(ignored);
}

boost::asio::ip::tcp::endpoint acceptor::local_endpoint() const
{
    return socket_acceptor->local_endpoint();
}
