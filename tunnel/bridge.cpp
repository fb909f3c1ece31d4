// Bridge lifecycle: construction, start, resolving and connecting upstream, closing.
#include "bridge.h"

#include "status_events.h"

#include <boost/asio/connect.hpp>
#include <boost/log/trivial.hpp>

#include <iostream>
#include <vector>

int bridge::count = 0;
bool bridge::isCredInit = false;
CredHandle bridge::hClientCreds{};
std::set<bridge*> bridge::live;
std::chrono::steady_clock::duration bridge::local_handshake_time_limit = std::chrono::seconds(60);
std::chrono::steady_clock::duration bridge::reply_idle_limit = std::chrono::seconds(60);
std::chrono::steady_clock::duration bridge::reply_pause_limit = std::chrono::seconds(2);
std::chrono::steady_clock::duration bridge::local_close_time_limit = std::chrono::seconds(5);

bridge::exception::exception(std::string message, error_kind::failure why)
    : message(std::move(message)),
      kind(std::move(why))
{
}

const char* bridge::exception::what() const noexcept
{
    return message.c_str();
}

bridge::bridge(boost::asio::io_context& io, const std::string& common_name,
               std::shared_ptr<boost::asio::ssl::context> context)
    : common_name(common_name),
      resolver(io),
      local_socket(io),
      upstream_socket(io),
      local_context(std::move(context)),
      local_timer(io),
      end_timer(io)
{
    number = ++count;
    name_suffix = " (" + std::to_string(number) + ")";
    live.insert(this);
}

bridge::~bridge()
{
    BOOST_LOG_TRIVIAL(trace) << "bridge::~bridge()";
    live.erase(this);
    if (started)
        status_events::close(number, bytes_up, bytes_down);
    // Released whenever one exists: after the close-notify exchange or a failed authentication too.
    if (hasContext)
    {
        DeleteSecurityContext(&hContext);
        hasContext = false;
        isContextInit = false;
    }
}

boost::asio::ip::tcp::socket& bridge::downstream_socket()
{
    return local_socket;
}

void bridge::start(const std::string& remote_host, unsigned short remote_port)
{
    BOOST_LOG_TRIVIAL(trace) << "void bridge::start(const string&, short unsigned int)" << name_suffix;
    BOOST_LOG_TRIVIAL(info) << "start new connection with number " << number << name_suffix;
    this->remote_host = remote_host;
    this->remote_port = remote_port;
    boost::system::error_code ignored;
    started = true;
    const auto peer = downstream_socket().remote_endpoint(ignored);
    status_events::open(number, peer.address().to_string() + ":" + std::to_string(peer.port()));
    downstream_socket().set_option(boost::asio::ip::tcp::no_delay(true), ignored);
    downstream_handshake();
}

void bridge::resolve_upstream()
{
    auto self = shared_from_this();
    resolver.async_resolve(remote_host, std::to_string(remote_port),
                           boost::asio::ip::resolver_base::flags(),
                           [self](const boost::system::error_code& error,
                                  boost::asio::ip::tcp::resolver::results_type results) {
                               self->handle_resolve(error, results.begin(), true);
                           });
}

void bridge::handle_resolve(const boost::system::error_code& error, iterator endpoint, bool first_time)
{
    BOOST_LOG_TRIVIAL(trace) << "void bridge::handle_resolve(const boost::system::error_code&, "
                                "boost::asio::ip::basic_resolver<boost::asio::ip::tcp>::iterator, bool)"
                             << name_suffix;
    if (isClosed)
        return;
    if (!error && !first_time)
    {
        handle_upstream_connect(error);
        return;
    }
    if (endpoint != iterator())
    {
        BOOST_LOG_TRIVIAL(trace) << "handle connect first_time" << name_suffix;
        boost::asio::ip::tcp::endpoint target = *endpoint;
        BOOST_LOG_TRIVIAL(debug) << "start connect to " << target.address().to_string() << name_suffix;
        ++endpoint;
        // A socket whose connect failed is not reused: the next address may even be of another family.
        boost::system::error_code ignored;
        upstream_socket.close(ignored);
        auto self = shared_from_this();
        upstream_socket.async_connect(target, [self, endpoint](const boost::system::error_code& e) {
            self->handle_resolve(e, endpoint, false);
        });
        return;
    }
    BOOST_LOG_TRIVIAL(error) << "error to resolve " << remote_host << ": " << error.message() << name_suffix;
    std::cerr << error.message() << std::flush;
    status_events::error(number, remote_host + ":" + std::to_string(remote_port) + ": " + error.message(),
                         error_kind::of_connect(error, remote_host, remote_port));
    close();
}

void bridge::handle_upstream_connect(const boost::system::error_code& error)
{
    BOOST_LOG_TRIVIAL(trace) << "void bridge::handle_upstream_connect(const boost::system::error_code&)"
                             << name_suffix;
    if (error)
    {
        close();
        return;
    }
    boost::system::error_code ignored;
    upstream_socket.set_option(boost::asio::ip::tcp::no_delay(true), ignored);
    try
    {
        upstream_handshake();
    }
    catch (const bridge::exception& e)
    {
        report_setup_failure(e);
    }
}

void bridge::report_setup_failure(const bridge::exception& e)
{
    BOOST_LOG_TRIVIAL(error) << e.what() << name_suffix;
    std::cerr << e.what() << std::flush;
    status_events::error(number, e.what(), e.why());
    close();
}

void bridge::close()
{
    BOOST_LOG_TRIVIAL(trace) << "void bridge::close()" << name_suffix;
    if (isClosed)
        return;
    isClosed = true;
    boost::system::error_code ignored;
    local_timer.cancel();
    end_timer.cancel();
    resolver.cancel();

    BOOST_LOG_TRIVIAL(warning) << "close downstream" << name_suffix;
    downstream_socket().close(ignored);

    BOOST_LOG_TRIVIAL(warning) << "close upstream" << name_suffix;
    upstream_shutdown();
    upstream_socket.close(ignored);
}

void bridge::close_all()
{
    // close() never destroys a bridge on the spot (its handlers still hold it), but copy anyway.
    std::vector<bridge*> open(live.begin(), live.end());
    for (bridge* b : open)
        b->close();
}
