#pragma once

// One relayed connection.
//
// Directions are named from the tunnel: downstream is the local client's side (the accepted socket,
// with or without TLS), upstream the remote server's side (the GOST TLS session).
//
//   local client                      bridge                              remote server
//   (plain or TLS)                                                        (GOST TLS)
//
//   downstream ──read 9009──▶ outgoing ──encrypt_message──▶ one record ──write──▶ upstream_socket
//              (per slot)     (behind header room)  (in place)  (per chunk)
//   downstream ◀──write────── plaintext in place ◀──open_records── incoming ◀──read 9009── upstream_socket
//
// Each direction alternates strictly: read, write what was read, read again. A slow receiver therefore
// holds back its sender and nothing is queued beyond one read. Records are sealed and opened where
// they lie, and the plaintext is written from there: no copies on the way.
//
// A plain client is read into up to relay_slots chunks of 9009 bytes with one call, and their
// records leave with one call: the records are those that one 9009-byte read after another would
// give, with a fraction of the system calls.
//
// A turn of one direction is bounded: one record sealed (the chunks of one read are sealed in turns
// of their own, then written with one call), or one read of at most relay_size bytes of records
// opened and the start of its write. Between two turns a direction waits until the handlers and
// socket events ready at that moment have run, so the other connections of the thread get their
// turns between any two of a bulk transfer's.
//
// The two buffers come from buffer_pool when bytes arrive and go back when a side has nothing more
// to give (a plain local client, or the server between records), so an idle connection holds none.
//
// A bridge lives on one I/O thread (io_threads.h) from its start to its end: every wait is
// asynchronous on that thread's context and no two of its handlers run at once. Every pending
// handler holds shared_from_this(), so the bridge dies after its last handler. What bridges share
// across threads (the process's credentials, the lists of live and lingering bridges, the status
// counters) is behind its own lock or atomic, none of it on the relay path.

#include "bridge_limits.h"
#include "buffer_pool.h"
#include "error_kind.h"
#include "status_reporter.h"
#include "platform/sspi.h"
#include "proxy_address.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <cstdint>
#include <cstddef>
#include <exception>
#include <array>
#include <atomic>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

class bridge : public std::enable_shared_from_this<bridge>
{
public:
    // Thrown by the upstream session set-up; its text goes to the log and to standard error.
    class exception : public std::exception
    {
    public:
        explicit exception(std::string text, error_kind::failure why = error_kind::failure());
        const char* what() const noexcept override;
        const error_kind::failure& why() const { return kind; }

    private:
        std::string message;
        error_kind::failure kind;
    };

    using iterator = boost::asio::ip::tcp::resolver::results_type::const_iterator;

    // Largest chunk read from either side.
    static constexpr std::size_t relay_size = 9009;
    // Chunks of a plain client read and written upstream with one call each.
    static constexpr std::size_t relay_slots = 4;
    bridge(boost::asio::io_context& io, status_reporter& reporter, const std::string& server_name,
           std::shared_ptr<boost::asio::ssl::context> context, const bridge_limits& bounds = {});
    ~bridge();

    bridge(const bridge&) = delete;
    bridge& operator=(const bridge&) = delete;

    // The local TCP socket: the target of the listener's accept. A TLS client gets its TLS stream
    // (downstream) around this socket once the probe has seen its first byte.
    boost::asio::ip::tcp::socket& downstream_socket();

    // Probes the accepted client, runs its TLS handshake when it speaks TLS, then connects upstream.
    // Called on the bridge's own thread (the context it was made on).
    void start(const std::string& host, unsigned short port);

    // The upstream goes through this HTTP proxy (bridge_proxy.cpp); without one it is direct.
    void use_proxy(std::shared_ptr<const proxy_address> proxy);

    // A descriptor held for the upstream socket from the accept on (the listener's reserve,
    // descriptor_headroom.h); the bridge owns and closes it. -1: none.
    void hold_upstream_descriptor(int descriptor);

    // Closes both sides, once; the upstream session ends with a close-notify when it is established.
    void close();

    // Closes every bridge that is still alive (orderly stop of the process); their clients can tell
    // that the tunnel ended them. Callable from any thread: each is cut on its own.
    static void close_all();
    // Cuts the connection that has waited longest for its server after the local end, on its own
    // thread; false when none waits. Frees descriptors when the listener has run out.
    static bool cut_oldest_lingering();

    // Bridges constructed so far in this process.
    static std::atomic<int> count;
    // The process-wide client credentials exist.
    static bool isCredInit;
    // Client credentials shared by every bridge of the process; each bridge's handshake uses a
    // handle of its own to them (creds), taken under credentials_guard.
    static CredHandle hClientCreds;

private:
    // The local client's side. relaying: its bytes go to the server. input_ended: it ended its
    // sending side and the server's data still goes to it. closing: the server has ended and the
    // close-notify to a local TLS client is under way; nothing more is read from the client.
    enum class downstream_state { relaying, input_ended, closing };
    // The server's side. relaying; ended: its close-notify came; cut: a record could not be opened.
    // Either end closes the bridge after the last plaintext is written.
    enum class upstream_state { relaying, ended, cut };

    // Lifecycle and upstream connection (bridge.cpp).
    void handle_resolve(const boost::system::error_code& error, iterator endpoint, bool first_time);
    void handle_upstream_connect(const boost::system::error_code& error);
    void resolve_upstream();
    void connect_upstream(const boost::asio::ip::tcp::endpoint& target, iterator next);
    void report_setup_failure(const bridge::exception& e);
    void connect_through_proxy();

    // Downstream side: probe and local TLS handshake (bridge_local.cpp).
    void downstream_handshake();
    void handle_downstream_probe(const boost::system::error_code& error);
    void handle_downstream_handshake(const boost::system::error_code& error);
    void handle_downstream_timeout(const boost::system::error_code& error);
    void downstream_ready(bool tls);
    // The local TLS handshake, after the probe or at once (local-mode tls).
    void start_downstream_tls();
    // No first byte within limits.greeting_wait: the client waits for the server to speak.
    void handle_greeting_wait(const boost::system::error_code& error);
    // A client that reset or closed entirely is gone: no upstream session is started or continued
    // for it. Checked before each set-up step, and watched while the handshake runs.
    bool downstream_gone();
    void watch_downstream_during_setup();
    void handle_downstream_gone(const boost::system::error_code& error);

    // Relay pumps (bridge_relay.cpp).
    void start_relay();
    void read_downstream();
    void handle_downstream_readable(const boost::system::error_code& error);
    void handle_downstream_read(const boost::system::error_code& error, const size_t& bytes);
    char* outgoing_chunk(std::size_t slot) const;
    void seal_outgoing(std::size_t slot);
    // Runs `step` on this bridge's thread once the handlers and socket events ready now have run.
    template <class Step>
    void after_events_ready_now(Step step);
    void handle_upstream_write(const boost::system::error_code& error);
    void log_first_line(const char* chunk, std::size_t bytes);
    void read_upstream();
    void handle_upstream_readable(const boost::system::error_code& error);
    void handle_upstream_read(const boost::system::error_code& error, const size_t& bytes);
    void handle_downstream_write(const boost::system::error_code& error);
    void continue_upstream(std::size_t bytes_read = 0);
    template <class Buffers>
    void write_plaintext(const Buffers& buffers);
    // The local client ended its sending side: the server's data still goes to it.
    void downstream_input_ended();
    // Arms end_timer for the server's next data after the local end.
    void wait_for_server();
    void watch_downstream_reset();
    void handle_downstream_reset(const boost::system::error_code& error);
    void handle_end_timer(const boost::system::error_code& error);
    // The server has ended: a local TLS client gets its close-notify after the last byte, then the
    // bridge closes. `clean` is false after an unreadable or cut record, which must not look complete.
    void end_downstream(bool clean);
    // The tunnel ends a stream that the server had not ended: a plain client gets a reset, a TLS
    // client no close-notify, so that neither takes the cut for a complete reply.
    void cut_downstream();
    void stop_lingering();
    std::size_t lingering_bound() const;
    void handle_downstream_shutdown(const boost::system::error_code& error);

    // Upstream session (bridge_upstream.cpp).
    void upstream_handshake();
    // `choice`: why no client certificate could be chosen for this handshake, if so.
    void handle_upstream_handshake(SECURITY_STATUS result, std::vector<char> extra, std::string choice);
    void upstream_shutdown();
    // This bridge's handle to the process's credentials, made when they are first needed.
    void take_credentials();
    // A handshake that picked other credentials for the server's request makes them the process's.
    void publish_new_credentials();
    // The negotiated protocol and cipher suite, at info.
    void log_session();

    // Record protection (bridge_upstream_records.cpp).
    void setBuffers();
    std::size_t encrypt_message(char* data, std::size_t length);
    std::size_t open_records();
    void hold_ciphertext(const char* data, std::size_t length);
    void take_incoming(std::size_t size);

    // Told of the connection's open, close and errors; owned by main, outlives every bridge.
    status_reporter& status;
    std::string common_name;
    bool isClosed = false;
    std::string remote_host;
    boost::asio::ip::tcp::resolver resolver;
    bool isDownstreamTls = true;
    boost::asio::ip::tcp::socket downstream_tcp;
    // Built only for a TLS client: a plain client does not carry the TLS engine and its buffers.
    std::unique_ptr<boost::asio::ssl::stream<boost::asio::ip::tcp::socket&>> downstream;
    boost::asio::ip::tcp::socket upstream_socket;
    bool isContextInit = false;
    CtxtHandle hContext{};
    // This bridge's handle to the process's credentials (share_credentials); hasCreds: it exists.
    CredHandle creds{};
    CredHandle creds_taken{};
    bool hasCreds = false;
    SecPkgContext_StreamSizes streamSizes{};
    // The local chunks in flight, each in a slot of header room, the chunk and trailer room, and
    // sealed where it lies.
    buffer_pool::buffer outgoing;
    std::size_t outgoing_slot = 0;
    // The local bytes of the last read, and their records as sealed so far (empty past the last).
    std::size_t outgoing_bytes = 0;
    std::array<boost::asio::const_buffer, relay_slots> sealed_records{};
    // Upstream bytes: records are opened where they lie and their plaintext is written from there.
    buffer_pool::buffer incoming;
    // Opened plaintext inside incoming, being written to the local client.
    std::vector<boost::asio::const_buffer> plaintext;
    int number = 0;
    std::string name_suffix;
    const bridge_limits limits;
    // Plaintext relayed in each direction, for the state events.
    std::uint64_t bytes_up = 0;
    std::uint64_t bytes_down = 0;
    bool started = false;

    // The local TLS server context, shared with the listener and every bridge.
    std::shared_ptr<boost::asio::ssl::context> downstream_context;
    unsigned short remote_port = 0;
    // Bounds the local probe and TLS handshake.
    boost::asio::steady_timer downstream_timer;
    // Ends the probe of a client that stays silent (limits.greeting_wait); probe_decided: the probe
    // has chosen plain or TLS, and a late completion of its wait is stale.
    boost::asio::steady_timer greeting_timer;
    bool probe_decided = false;
    // Served as plain after the greeting wait: downstream_timer still bounds the time until the
    // first byte in either direction.
    bool silent_until_first_bytes = false;
    // Bounds each connect upstream (limits.upstream_connect); connecting: one is under way,
    // connect_timed_out: the last one ended by the bound.
    boost::asio::steady_timer connect_timer;
    bool connecting = false;
    bool connect_timed_out = false;
    // A security context exists (established, possibly not authenticated or already shut down).
    bool hasContext = false;
    // Resumption refusals of the process when this bridge's handshake began, and whether the
    // bridge has already retried in full after one.
    std::uint64_t refusals_before_handshake = 0;
    bool resumption_retried = false;
    // An upstream write is in flight: a close-notify now would land inside a record.
    bool upstream_write_pending = false;
    // The sealed records are being written (their handler has not run yet).
    bool upstream_write_in_flight = false;
    // Closes the upstream side: the close-notify when the session is established and no record is
    // cut by it, then the socket.
    void close_upstream();
    // See hold_upstream_descriptor: given up when the upstream socket opens, or would not open.
    int upstream_reservation = -1;
    void release_upstream_descriptor();
    // Opens upstream_socket for `protocol`, using the held descriptor when the process has no other.
    void open_upstream_socket(const boost::asio::ip::tcp& protocol, boost::system::error_code& error);

    // Upstream record state, all inside incoming.
    std::size_t decrypt_capacity = 0; // size of incoming: one largest record and one read behind it
    std::size_t record_capacity = 0;  // largest legal record: header + maximum message + trailer
    std::size_t held_offset = 0;      // ciphertext not yet opened
    std::size_t held_length = 0;
    bool held_incomplete = false; // the held bytes are less than one record: read before trying again
    std::size_t downstream_read_size = relay_size;

    // Ends of stream.
    bool downstream_sent_any = false; // the local client has sent at least one byte
    downstream_state downstream_phase = downstream_state::relaying;
    upstream_state upstream_phase = upstream_state::relaying;
    // The server's latest data after the local end.
    std::chrono::steady_clock::time_point last_reply;
    // Bounds the wait for the server after the local end, and the local close-notify.
    boost::asio::steady_timer end_timer;

    // Registers a started bridge as live, and takes it out; under registry_guard.
    void enter_registry();
    void leave_registry();

    // Guards live, lingering and every bridge's lingering_place: bridges on all threads use them.
    static std::mutex registry_guard;
    // Started bridges that are still alive.
    static std::map<bridge*, std::weak_ptr<bridge>> live;
    // Bridges in the input_ended state, oldest first; lingering_place is end() for the others.
    static std::list<std::pair<bridge*, std::weak_ptr<bridge>>> lingering;
    std::list<std::pair<bridge*, std::weak_ptr<bridge>>>::iterator lingering_place = lingering.end();
    // Guards isCredInit and hClientCreds.
    static std::mutex credentials_guard;

    std::shared_ptr<const proxy_address> proxy;
};
