#pragma once

// One relayed connection.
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
// The two buffers come from buffer_pool when bytes arrive and go back when a side has nothing more
// to give (a plain local client, or the server between records), so an idle connection holds none.
//
// Every wait is asynchronous on the one I/O thread; every pending handler holds shared_from_this(),
// so the bridge dies after its last handler.

#include "buffer_pool.h"
#include "error_kind.h"
#include "platform/sspi.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <cstdint>
#include <cstddef>
#include <exception>
#include <memory>
#include <set>
#include <string>
#include <vector>

class bridge : public std::enable_shared_from_this<bridge>
{
public:
    // Thrown by the upstream session set-up; its text goes to the log and to standard error.
    class exception : public std::exception
    {
    public:
        explicit exception(std::string message, error_kind::failure why = error_kind::failure());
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
    // A local client must send its first bytes and finish its TLS handshake within this time.
    static std::chrono::steady_clock::duration local_handshake_time_limit;
    // After the local client's end of stream the server's data still goes to it, until the server
    // is quiet for reply_idle_limit when the client's last bytes are unanswered (a request whose
    // sender shut down its sending side), or for reply_pause_limit when the server has answered them
    // already (a client that is done and has closed).
    static std::chrono::steady_clock::duration reply_idle_limit;
    static std::chrono::steady_clock::duration reply_pause_limit;
    // The local TLS client has this long to take the close-notify.
    static std::chrono::steady_clock::duration local_close_time_limit;

    bridge(boost::asio::io_context& io, const std::string& common_name,
           std::shared_ptr<boost::asio::ssl::context> context);
    ~bridge();

    bridge(const bridge&) = delete;
    bridge& operator=(const bridge&) = delete;

    // The local TCP socket: the target of the listener's accept. A TLS client gets its TLS stream
    // (downstream) around this socket once the probe has seen its first byte.
    boost::asio::ip::tcp::socket& downstream_socket();

    // Probes the accepted client, runs its TLS handshake when it speaks TLS, then connects upstream.
    void start(const std::string& remote_host, unsigned short remote_port);

    // Closes both sides, once; the upstream session ends with a close-notify when it is established.
    void close();

    // Closes every bridge that is still alive (orderly stop of the process).
    static void close_all();

    // Bridges constructed so far in this process.
    static int count;
    // The process-wide client credentials exist.
    static bool isCredInit;
    // Client credentials shared by every bridge of the process.
    static CredHandle hClientCreds;

private:
    // Lifecycle and upstream connection (bridge.cpp).
    void handle_resolve(const boost::system::error_code& error, iterator endpoint, bool first_time);
    void handle_upstream_connect(const boost::system::error_code& error);
    void resolve_upstream();
    void report_setup_failure(const bridge::exception& e);

    // Local side (bridge_local.cpp).
    void downstream_handshake();
    void handle_downstream_probe(const boost::system::error_code& error);
    void handle_downstream_handshake(const boost::system::error_code& error);
    void handle_local_timeout(const boost::system::error_code& error);
    void downstream_ready(bool tls);

    // Relay pumps (bridge_relay.cpp).
    void start_relay();
    void read_downstream();
    void handle_downstream_readable(const boost::system::error_code& error);
    void handle_downstream_read(const boost::system::error_code& error, const size_t& bytes);
    char* outgoing_chunk(std::size_t slot) const;
    void handle_upstream_write(const boost::system::error_code& error);
    void log_first_line(const char* chunk, std::size_t bytes);
    void read_upstream();
    void handle_upstream_readable(const boost::system::error_code& error);
    void handle_upstream_read(const boost::system::error_code& error, const size_t& bytes);
    void handle_downstream_write(const boost::system::error_code& error);
    void continue_upstream(std::size_t bytes_read = 0);
    template <class Buffers> void write_plaintext(const Buffers& buffers);
    // The local client ended its sending side: the server's data still goes to it.
    void local_input_ended();
    // Arms end_timer for the server's next data after the local end.
    void wait_for_server();
    void watch_local_reset();
    void handle_end_timer(const boost::system::error_code& error);
    // The server has ended: a local TLS client gets its close-notify after the last byte, then the
    // bridge closes. `clean` is false after an unreadable or cut record, which must not look complete.
    void end_downstream(bool clean);

    // Upstream session (bridge_upstream.cpp).
    void upstream_handshake();
    void handle_upstream_handshake(SECURITY_STATUS status, std::vector<char> extra);
    void upstream_shutdown();
    // The negotiated protocol and cipher suite, at info.
    void log_session();

    // Record protection (bridge_records.cpp).
    void setBuffers();
    std::size_t encrypt_message(char* data, std::size_t length);
    std::size_t open_records();
    void hold_ciphertext(const char* data, std::size_t length);
    void take_incoming(std::size_t size);

    std::string common_name;
    bool isClosed = false;
    std::string remote_host;
    boost::asio::ip::tcp::resolver resolver;
    bool isDownstreamTls = true;
    boost::asio::ip::tcp::socket local_socket;
    // Built only for a TLS client: a plain client does not carry the TLS engine and its buffers.
    std::unique_ptr<boost::asio::ssl::stream<boost::asio::ip::tcp::socket&>> downstream;
    boost::asio::ip::tcp::socket upstream_socket;
    bool isContextInit = false;
    CtxtHandle hContext{};
    SecPkgContext_StreamSizes streamSizes{};
    // The local chunks in flight, each in a slot of header room, the chunk and trailer room, and
    // sealed where it lies.
    buffer_pool::buffer outgoing;
    std::size_t outgoing_slot = 0;
    // Upstream bytes: records are opened where they lie and their plaintext is written from there.
    buffer_pool::buffer incoming;
    // Opened plaintext inside incoming, being written to the local client.
    std::vector<boost::asio::const_buffer> plaintext;
    int number = 0;
    std::string name_suffix;
    // Plaintext relayed in each direction, for the state events.
    std::uint64_t bytes_up = 0;
    std::uint64_t bytes_down = 0;
    bool started = false;

    // The local TLS server context, shared with the listener and every bridge.
    std::shared_ptr<boost::asio::ssl::context> local_context;
    unsigned short remote_port = 0;
    // Bounds the local probe and TLS handshake.
    boost::asio::steady_timer local_timer;
    // A security context exists (established, possibly not authenticated or already shut down).
    bool hasContext = false;
    // An upstream write is in flight: a close-notify now would land inside a record.
    bool upstream_write_pending = false;

    // Upstream record state, all inside incoming.
    std::size_t decrypt_capacity = 0;   // size of incoming: one largest record and one read behind it
    std::size_t record_capacity = 0;    // largest legal record: header + maximum message + trailer
    std::size_t held_offset = 0;        // ciphertext not yet opened
    std::size_t held_length = 0;
    bool held_incomplete = false;       // the held bytes are less than one record: read before trying again
    bool upstream_finished = false;     // close-notify or an unreadable record: close after the last plaintext
    std::size_t local_read_size = relay_size;

    // Ends of stream.
    bool local_sent_any = false;        // the local client has sent at least one byte
    bool reply_pending = false;         // its latest bytes have had no server data after them
    bool local_ended = false;           // its end of stream came: no more local reads
    bool upstream_notified = false;     // the server's close-notify came
    bool downstream_closing = false;    // the close-notify to the local TLS client is under way
    std::chrono::steady_clock::time_point last_reply;
    // Bounds the wait for the server after local_ended, and the local close-notify.
    boost::asio::steady_timer end_timer;

    static std::set<bridge*> live;
};
