// Bridge lifecycle: construction, start, resolving and connecting upstream, closing.
#include "bridge.h"

#include "descriptor_headroom.h"
#include "journal_stream.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/post.hpp>
#include <boost/log/trivial.hpp>

#include <unistd.h>

#include <iostream>
#include <vector>

// Carries one client connection from its accepted socket to the upstream server and takes it down
// again. start() registers the bridge and begins the downstream handshake; resolve_upstream()
// leads into handle_resolve() and connect_upstream(), which call each other once per address until
// one connects and the upstream handshake begins. Failures are reported and end in close(), which
// closes the client side first. The static registry lets close_all() and cut_oldest_lingering()
// reach bridges from other threads; they only post work to a bridge's own executor. Pending
// handlers hold a shared_ptr, so the destructor runs after the last of them.
std::atomic<int> bridge::count{0};
bool bridge::isCredInit = false;
CredHandle bridge::hClientCreds{};
std::mutex bridge::credentials_guard;
// Guards live, lingering and every bridge's lingering_place. It is not recursive and the
// destructor takes it through leave_registry(), so the last shared_ptr to a bridge must never be
// dropped while it is held.
std::mutex bridge::registry_guard;
// Weak pointers, so that being registered does not keep a finished bridge alive.
std::map<bridge*, std::weak_ptr<bridge>> bridge::live;
// Oldest at the front. A list, because each bridge keeps an iterator to its own entry, which must
// stay valid while other entries come and go.
std::list<std::pair<bridge*, std::weak_ptr<bridge>>> bridge::lingering;

bridge::exception::exception(std::string text, error_kind::failure why) : message(std::move(text)), kind(std::move(why))
{}

const char* bridge::exception::what() const noexcept
{
    return message.c_str();
}

bridge::bridge(boost::asio::io_context& io, status_reporter& reporter, const std::string& server_name,
               std::shared_ptr<boost::asio::ssl::context> context, const bridge_limits& bounds)
    : status(reporter), common_name(server_name), resolver(io), downstream_tcp(io), upstream_socket(io), limits(bounds),
      downstream_context(std::move(context)), downstream_timer(io), greeting_timer(io), connect_timer(io),
      end_timer(io)
{
    // Counting starts at 1, and the number is taken at construction, before a client is accepted.
    // Bridge 7 gets the suffix " (7)" on its log lines.
    number = ++count;
    name_suffix = " (" + std::to_string(number) + ")";
}

bridge::~bridge()
{
    BOOST_LOG_TRIVIAL(trace) << "bridge::~bridge()";
    // A bridge that ends before it opens its upstream socket still owns the reserved descriptor.
    release_upstream_descriptor();
    leave_registry();
    // Pairs with status.open() in start(): a bridge that was still waiting for a client, or was
    // refused, reports no close.
    if (started)
        status.close(number, bytes_up, bytes_down);
    // Released whenever one exists: after the close-notify exchange or a failed authentication too.
    if (hasContext) {
        DeleteSecurityContext(&hContext);
        hasContext = false;
        isContextInit = false;
    }
    // Only the bridge's own handle is freed; hClientCreds is static, shared between bridges, and
    // stays.
    if (hasCreds)
        FreeCredentialsHandle(&creds);
}

void bridge::enter_registry()
{
    std::lock_guard<std::mutex> lock(registry_guard);
    // weak_from_this() is empty until a shared_ptr owns the bridge, so this cannot move into the
    // constructor.
    live.emplace(this, weak_from_this());
}

void bridge::leave_registry()
{
    std::lock_guard<std::mutex> lock(registry_guard);
    live.erase(this);
    // end() means that the bridge is not lingering. The iterator is reset after each erase, since
    // erasing through it a second time would be undefined.
    if (lingering_place != lingering.end()) {
        lingering.erase(lingering_place);
        lingering_place = lingering.end();
    }
}

// Takes ownership of the descriptor: the bridge closes it, and a second call closes the one held
// before.
void bridge::hold_upstream_descriptor(int descriptor)
{
    release_upstream_descriptor();
    upstream_reservation = descriptor;
}

void bridge::release_upstream_descriptor()
{
    if (upstream_reservation >= 0)
        ::close(upstream_reservation);
    // Back to -1, so that a later call cannot close a number the system has since given to another
    // file or socket.
    upstream_reservation = -1;
}

// Opens with the reservation still held, and gives it up for a second try only when descriptors
// have run out. With descriptor 57 held and the process at its limit, the first open fails, 57 is
// closed, and the second open can use the freed slot.
void bridge::open_upstream_socket(const boost::asio::ip::tcp& protocol, boost::system::error_code& error)
{
    upstream_socket.open(protocol, error);
    // The held descriptor makes room for exactly this socket.
    if (error && error.category() == boost::system::system_category() &&
        descriptor_headroom::is_shortage(error.value()) && upstream_reservation >= 0) {
        release_upstream_descriptor();
        error.clear();
        upstream_socket.open(protocol, error);
    }
    // Released on success and on failure alike: the reservation serves one open, so later
    // addresses are tried without it.
    release_upstream_descriptor();
}

boost::asio::ip::tcp::socket& bridge::downstream_socket()
{
    return downstream_tcp;
}

void bridge::start(const std::string& host, unsigned short port)
{
    BOOST_LOG_TRIVIAL(trace) << "void bridge::start(const string&, short unsigned int)" << name_suffix;
    BOOST_LOG_TRIVIAL(info) << "start new connection with number " << number << name_suffix;
    remote_host = host;
    remote_port = port;
    boost::system::error_code ignored;
    started = true;
    enter_registry();
    const auto peer = downstream_socket().remote_endpoint(ignored);
    status.open(number, peer.address().to_string() + ":" + std::to_string(peer.port()));
    downstream_socket().set_option(boost::asio::ip::tcp::no_delay(true), ignored);
    downstream_handshake();
}

void bridge::resolve_upstream()
{
    // With a proxy set, the remote host's name is not looked up here.
    if (proxy) {
        connect_through_proxy();
        return;
    }
    auto self = shared_from_this();
    // An address needs no resolver: its one endpoint goes straight to the connect step.
    boost::system::error_code not_numeric;
    const auto address = boost::asio::ip::make_address(remote_host, not_numeric);
    if (!not_numeric) {
        auto results = boost::asio::ip::tcp::resolver::results_type::create(
            boost::asio::ip::tcp::endpoint(address, remote_port), remote_host, std::to_string(remote_port));
        // Posted rather than called, so that handle_resolve() runs from the event loop, as it does
        // after a real lookup, and not inside the caller.
        boost::asio::post(upstream_socket.get_executor(), [self, results] {
            self->handle_resolve(boost::system::error_code(), results.begin(), true);
        });
        return;
    }
    resolver.async_resolve(
        remote_host, std::to_string(remote_port), boost::asio::ip::resolver_base::flags(),
        [self](const boost::system::error_code& error, boost::asio::ip::tcp::resolver::results_type results) {
            self->handle_resolve(error, results.begin(), true);
        });
}

// Takes both the resolver's result (first_time) and the result of each connect. For a name with
// addresses A and B: the first call connects to A with B as next; if A refuses, the call with that
// error connects to B; if B accepts, the call without error goes on to the handshake. If B fails
// too, the iterator is at its end and B's error is the one reported.
void bridge::handle_resolve(const boost::system::error_code& error, iterator endpoint, bool first_time)
{
    BOOST_LOG_TRIVIAL(trace) << "void bridge::handle_resolve(const boost::system::error_code&, "
                                "boost::asio::ip::basic_resolver<boost::asio::ip::tcp>::iterator, bool)"
                             << name_suffix;
    // close() cancels the lookup and closes the socket, yet their handlers still arrive, with an
    // aborted error. Without this check they would report a failure for a connection already
    // ended.
    if (isClosed)
        return;
    if (!error && !first_time) {
        handle_upstream_connect(error);
        return;
    }
    if (endpoint != iterator()) {
        BOOST_LOG_TRIVIAL(trace) << "handle connect first_time" << name_suffix;
        boost::asio::ip::tcp::endpoint target = *endpoint;
        BOOST_LOG_TRIVIAL(debug) << "start connect to " << target.address().to_string() << name_suffix;
        // Advanced before the connect, so that the handler receives the address to try if this one
        // fails.
        ++endpoint;
        if (downstream_gone())
            return;
        connect_upstream(target, endpoint);
        return;
    }
    // The tunnel's own shortage is no fault of the server's, nor of the name's.
    if (error.category() == boost::system::system_category() && descriptor_headroom::is_shortage(error.value())) {
        const std::string text = descriptor_headroom::shortage_text();
        BOOST_LOG_TRIVIAL(error) << "Error: " << text << name_suffix;
        report_to_stderr(text);
        status.error(number, text, error_kind::descriptor_limit());
        close();
        return;
    }
    // Past the first call the name was resolved: every address refused or failed the connection.
    const long long seconds = std::chrono::duration_cast<std::chrono::seconds>(limits.upstream_connect).count();
    // The flag is reset for each attempt, so it speaks of the last address tried: an earlier
    // timeout followed by a refusal is reported as the refusal.
    const bool timed_out = !first_time && connect_timed_out;
    const std::string why =
        timed_out ? "no connection within " + std::to_string(seconds) + " s (connect-timeout)" : error.message();
    BOOST_LOG_TRIVIAL(error) << "error to resolve " << remote_host << ": " << why
                             << (first_time
                                     ? std::string()
                                     : "; connect to " + remote_host + ":" + std::to_string(remote_port) + " failed")
                             << name_suffix;
    report_to_stderr(why);
    const std::string address = remote_host + ":" + std::to_string(remote_port);
    status.error(number, address + ": " + why,
                 timed_out ? error_kind::connect_timeout(address, seconds)
                           : error_kind::of_connect(error, remote_host, remote_port));
    close();
}

void bridge::connect_upstream(const boost::asio::ip::tcp::endpoint& target, iterator next)
{
    // A socket whose connect failed is not reused: the next address may even be of another family.
    boost::system::error_code ignored;
    upstream_socket.close(ignored);
    boost::system::error_code not_opened;
    open_upstream_socket(target.protocol(), not_opened);
    if (not_opened) {
        // The end iterator stops the walk: no further address is tried, and handle_resolve() goes
        // straight to reporting the error.
        handle_resolve(not_opened, iterator(), false);
        return;
    }
    auto self = shared_from_this();
    connecting = true;
    connect_timed_out = false;
    // The bound is per address, not for the whole walk: with 10 s and three silent addresses, the
    // failure is reported after about 30 s.
    connect_timer.expires_after(limits.upstream_connect);
    connect_timer.async_wait([self](const boost::system::error_code& error) {
        if (error || !self->connecting)
            return;
        // The pending connect ends with operation_aborted, taken below for the bound it is.
        self->connect_timed_out = true;
        boost::system::error_code not_needed;
        self->upstream_socket.close(not_needed);
    });
    upstream_socket.async_connect(target, [self, next](boost::system::error_code error) {
        self->connecting = false;
        self->connect_timer.cancel();
        // The bound closed the socket, even if the connect completed in the same turn.
        if (self->connect_timed_out)
            error = boost::asio::error::timed_out;
        self->handle_resolve(error, next, false);
    });
}

void bridge::handle_upstream_connect(const boost::system::error_code& error)
{
    BOOST_LOG_TRIVIAL(trace) << "void bridge::handle_upstream_connect(const boost::system::error_code&)" << name_suffix;
    if (error) {
        close();
        return;
    }
    if (downstream_gone())
        return;
    boost::system::error_code ignored;
    upstream_socket.set_option(boost::asio::ip::tcp::no_delay(true), ignored);
    try {
        upstream_handshake();
    } catch (const bridge::exception& e) {
        report_setup_failure(e);
    }
}

// Common end for a failed upstream setup: the exception supplies both the text and the failure
// kind for the status event.
void bridge::report_setup_failure(const bridge::exception& e)
{
    BOOST_LOG_TRIVIAL(error) << e.what() << name_suffix;
    report_to_stderr(e.what());
    status.error(number, e.what(), e.why());
    close();
}

void bridge::close()
{
    BOOST_LOG_TRIVIAL(trace) << "void bridge::close()" << name_suffix;
    if (isClosed)
        return;
    // Set before anything is cancelled or closed, so that later calls and late handlers find the
    // bridge already ended.
    isClosed = true;
    stop_lingering();
    boost::system::error_code ignored;
    downstream_timer.cancel();
    greeting_timer.cancel();
    connect_timer.cancel();
    end_timer.cancel();
    resolver.cancel();

    // Every connection ends so: no warning.
    BOOST_LOG_TRIVIAL(debug) << "close downstream" << name_suffix;
    downstream_socket().close(ignored);

    BOOST_LOG_TRIVIAL(debug) << "close upstream" << name_suffix;
    if (upstream_write_in_flight) {
        // A write that has just finished has its handler queued: after it the close-notify still
        // fits. One still waiting for the server is cut (the server sees a truncated stream).
        auto self = shared_from_this();
        boost::asio::post(upstream_socket.get_executor(), [self] { self->close_upstream(); });
        return;
    }
    close_upstream();
}

void bridge::close_upstream()
{
    boost::system::error_code ignored;
    // Has to come before the close: the close-notify needs the socket still open.
    upstream_shutdown();
    upstream_socket.close(ignored);
}

// Returns once the cuts are posted; the connections end later, each on its own executor.
void bridge::close_all()
{
    // Declared outside the locked block, so that these references are dropped after the mutex is
    // released: one of them may be the last, and the destructor locks it again.
    std::vector<std::shared_ptr<bridge>> open;
    {
        std::lock_guard<std::mutex> lock(registry_guard);
        for (const auto& entry : live)
            if (auto alive = entry.second.lock())
                open.push_back(std::move(alive));
    }
    for (auto& b : open)
        boost::asio::post(b->downstream_tcp.get_executor(), [b] { b->cut_downstream(); });
}

bool bridge::cut_oldest_lingering()
{
    std::shared_ptr<bridge> oldest;
    {
        std::lock_guard<std::mutex> lock(registry_guard);
        while (!oldest && !lingering.empty()) {
            auto entry = lingering.front();
            lingering.pop_front();
            // The plain pointer is still valid: a bridge under destruction must first take this
            // mutex to remove its entry, so an entry found here belongs to an object not yet gone.
            // Resetting its iterator keeps leave_registry() from erasing the popped entry again.
            entry.first->lingering_place = lingering.end();
            // One whose last owner is gone is being destroyed: nothing to cut.
            oldest = entry.second.lock();
        }
    }
    if (!oldest)
        return false;
    BOOST_LOG_TRIVIAL(debug) << "too many connections wait for their server after the local end" << oldest->name_suffix;
    boost::asio::post(oldest->downstream_tcp.get_executor(), [oldest] { oldest->cut_downstream(); });
    // True means that a cut is on its way, not that descriptors are free yet; the acceptor then
    // retries after 10 ms instead of 250 ms.
    return true;
}
