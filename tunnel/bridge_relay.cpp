// The two relay pumps. Each direction has one operation in flight and alternates read → write.
//
// A read is tried at once on the non-blocking socket; only when nothing is there does the pump give
// its buffer back and wait for readability. A busy direction thus keeps its buffer and never waits
// on the reactor between chunks, and a quiet one holds no memory.
#include "bridge.h"
#include "logging.h"

#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/write.hpp>
#include <boost/log/sources/record_ostream.hpp>
#include <boost/log/trivial.hpp>
#include <boost/utility/string_view.hpp>
#include <openssl/ssl.h>
#include <sys/resource.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <string>

namespace {
// Client bytes in the log: a line end or an escape sequence from a client must not forge a record or
// drive the terminal that shows the log.
std::string escape_controls(boost::string_view bytes)
{
    static const char digits[] = "0123456789abcdef";
    std::string text;
    text.reserve(bytes.size());
    for (char c : bytes) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7f || byte == '\\') {
            text += "\\x";
            text += digits[byte >> 4];
            text += digits[byte & 0xf];
        } else
            text += c;
    }
    return text;
}

// The local client ended its sending side: plainly, with a TLS close-notify, or with a TCP end
// under TLS.
bool is_end_of_stream(const boost::system::error_code& error)
{
    return error == boost::asio::error::eof || error == boost::asio::ssl::error::stream_truncated;
}

bool nothing_to_read(const boost::system::error_code& error)
{
    return error == boost::asio::error::would_block || error == boost::asio::error::try_again ||
           error == boost::asio::error::interrupted;
}
} // namespace

void bridge::start_relay()
{
    boost::system::error_code ignored;
    upstream_socket.non_blocking(true, ignored);
    if (!isDownstreamTls)
        downstream_tcp.non_blocking(true, ignored);
    // Bytes that came with the last handshake flight are opened before the first upstream read.
    continue_upstream();
    read_downstream();
}

char* bridge::outgoing_chunk(std::size_t slot) const
{
    // The chunk goes behind the header's room so that it is sealed where it lies.
    return outgoing.data() + slot * outgoing_slot + streamSizes.cbHeader;
}

void bridge::read_downstream()
{
    if (isClosed)
        return;
    auto self = shared_from_this();
    if (isDownstreamTls) {
        if (!outgoing)
            outgoing = buffer_pool::take(outgoing_slot);
        // The TLS stream may hold opened bytes already, which a readability wait would not see.
        downstream->async_read_some(boost::asio::buffer(outgoing_chunk(0), downstream_read_size),
                                    [self](const boost::system::error_code& error, std::size_t bytes) {
                                        self->handle_downstream_read(error, bytes);
                                    });
        return;
    }
    if (!outgoing)
        outgoing = buffer_pool::take(relay_slots * outgoing_slot);
    std::array<boost::asio::mutable_buffer, relay_slots> chunks;
    for (std::size_t slot = 0; slot < relay_slots; ++slot)
        chunks[slot] = boost::asio::buffer(outgoing_chunk(slot), downstream_read_size);
    boost::system::error_code error;
    const std::size_t bytes = downstream_tcp.read_some(chunks, error);
    if (nothing_to_read(error)) {
        outgoing.release();
        downstream_tcp.async_wait(boost::asio::ip::tcp::socket::wait_read,
                                  [self](const boost::system::error_code& e) { self->handle_downstream_readable(e); });
        return;
    }
    handle_downstream_read(error, bytes);
}

void bridge::handle_downstream_readable(const boost::system::error_code& error)
{
    if (isClosed)
        return;
    if (error) {
        close();
        return;
    }
    read_downstream();
}

void bridge::handle_downstream_read(const boost::system::error_code& error, const size_t& bytes)
{
    RELAY_LOG(trace) << "void bridge::handle_downstream_read(const boost::system::error_code&, const size_t&)"
                     << name_suffix;
    if (downstream_phase == downstream_state::closing)
        return;
    if (error) {
        // A client that sent its request and shut down its sending side still waits for the reply;
        // one that sent nothing at all has nothing to wait for, and a TLS 1.2 close-notify closes
        // the whole connection.
        const bool whole_close = isDownstreamTls && error == boost::asio::error::eof &&
                                 SSL_version(downstream->native_handle()) < TLS1_3_VERSION;
        if (downstream_sent_any && is_end_of_stream(error) && !whole_close && !isClosed) {
            downstream_input_ended();
            return;
        }
        close();
        return;
    }
    bytes_up += bytes;
    status.add_bytes_up(bytes);
    downstream_sent_any = true;
    // Sealed records advance the session's sequence: from the first one on, a close-notify could
    // only follow them once they are written.
    upstream_write_pending = true;
    outgoing_bytes = bytes;
    sealed_records = {};
    seal_outgoing(0);
}

// The bytes fill the slots in order, each up to one chunk: one record per chunk. One record per
// turn: the next is posted, so that a bulk upload lets the other connections of its thread in
// between; the last sends them all with one call.
void bridge::seal_outgoing(std::size_t slot)
{
    if (isClosed)
        return;
    const std::size_t offset = slot * downstream_read_size;
    const std::size_t chunk = std::min(outgoing_bytes - offset, downstream_read_size);
    log_first_line(outgoing_chunk(slot), chunk);
    char* record_start = outgoing_chunk(slot) - streamSizes.cbHeader;
    std::size_t record = 0;
    try {
        record = encrypt_message(record_start, chunk);
    } catch (const std::exception&) {
        // No valid record exists; writing anything now would corrupt the session.
        BOOST_LOG_TRIVIAL(error) << "Error encryption data" << name_suffix;
        close();
        return;
    }
    RELAY_LOG(debug) << "Encrypt " << chunk << " to " << record;
    sealed_records[slot] = boost::asio::buffer(record_start, record);

    auto self = shared_from_this();
    if (offset + chunk < outgoing_bytes && slot + 1 < relay_slots) {
        after_events_ready_now([this, slot] { seal_outgoing(slot + 1); });
        return;
    }
    upstream_write_in_flight = true;
    boost::asio::async_write(upstream_socket, sealed_records, [self](const boost::system::error_code& e, std::size_t) {
        self->upstream_write_in_flight = false;
        // Written whole: a close-notify may follow, even when the bridge closed meanwhile.
        self->upstream_write_pending = static_cast<bool>(e);
        self->handle_upstream_write(e);
    });
}

void bridge::log_first_line(const char* chunk, std::size_t bytes)
{
    // The search costs a pass over every chunk; it is only worth it when the line is recorded.
    if (!log_wanted(boost::log::trivial::debug))
        return;
    auto& logger = boost::log::trivial::logger::get();
    boost::log::record line = logger.open_record(boost::log::keywords::severity = boost::log::trivial::debug);
    if (!line)
        return;
    const char* line_end = std::search(chunk, chunk + bytes, "\r\n", "\r\n" + 2);
    if (line_end == chunk + bytes)
        return;
    boost::log::record_ostream text(line);
    text << escape_controls(boost::string_view(chunk, std::size_t(line_end - chunk))) << name_suffix;
    text.flush();
    logger.push_record(std::move(line));
}

void bridge::handle_upstream_write(const boost::system::error_code& error)
{
    if (error) {
        close();
        return;
    }
    RELAY_LOG(trace) << "void bridge::handle_upstream_write(const boost::system::error_code&)" << name_suffix;
    after_events_ready_now([this] { read_downstream(); });
}

void bridge::read_upstream()
{
    if (isClosed)
        return;
    if (!incoming)
        take_incoming(decrypt_capacity);
    // The unopened rest of a record moves to the front; the next read goes behind it.
    char* base = incoming.data();
    if (held_offset > 0) {
        if (held_length > 0)
            std::memmove(base, base + held_offset, held_length);
        held_offset = 0;
    }
    const std::size_t room = std::min(relay_size, incoming.size() - held_length);
    auto target = boost::asio::buffer(base + held_length, room);
    auto self = shared_from_this();
    if (held_length > 0) {
        // Part of a record is held: the buffer stays until the rest of it arrives.
        upstream_socket.async_read_some(target, [self](const boost::system::error_code& error, std::size_t bytes) {
            self->handle_upstream_read(error, bytes);
        });
        return;
    }
    boost::system::error_code error;
    const std::size_t bytes = upstream_socket.read_some(target, error);
    if (nothing_to_read(error)) {
        incoming.release();
        upstream_socket.async_wait(boost::asio::ip::tcp::socket::wait_read,
                                   [self](const boost::system::error_code& e) { self->handle_upstream_readable(e); });
        return;
    }
    handle_upstream_read(error, bytes);
}

void bridge::handle_upstream_readable(const boost::system::error_code& error)
{
    if (isClosed)
        return;
    if (error) {
        BOOST_LOG_TRIVIAL(error) << error.message() << name_suffix;
        close();
        return;
    }
    read_upstream();
}

void bridge::handle_upstream_read(const boost::system::error_code& error, const size_t& bytes)
{
    RELAY_LOG(trace) << "void bridge::handle_upstream_read(const boost::system::error_code&, const size_t&)"
                     << name_suffix;
    if (error) {
        BOOST_LOG_TRIVIAL(error) << error.message() << name_suffix;
        // The server's end after whole records is an end; inside a record it is a cut.
        end_downstream(error == boost::asio::error::eof && held_length == 0);
        return;
    }
    if (downstream_phase == downstream_state::input_ended)
        last_reply = std::chrono::steady_clock::now();
    held_length += bytes;
    held_incomplete = false;
    continue_upstream(bytes);
}

void bridge::handle_downstream_write(const boost::system::error_code& error)
{
    RELAY_LOG(trace) << "void bridge::handle_downstream_write(const boost::system::error_code&)" << name_suffix;
    plaintext.clear();
    if (error) {
        close();
        return;
    }
    after_events_ready_now([this] { continue_upstream(); });
}

// Two hops through the handler queue: the first goes behind the handlers ready now, and by the
// time the second runs the loop has polled the sockets. A busy direction thus lets every other
// connection of the thread that became ready meanwhile go first, once per record it moves.
template <class Step>
void bridge::after_events_ready_now(Step step)
{
    auto self = shared_from_this();
    const auto executor = downstream_tcp.get_executor();
    boost::asio::post(executor, [self, executor, step] { boost::asio::post(executor, [self, step] { step(); }); });
}

template <class Buffers>
void bridge::write_plaintext(const Buffers& buffers)
{
    auto self = shared_from_this();
    auto done = [self](const boost::system::error_code& error, std::size_t) { self->handle_downstream_write(error); };
    if (isDownstreamTls)
        boost::asio::async_write(*downstream, buffers, std::move(done));
    else
        boost::asio::async_write(downstream_tcp, buffers, std::move(done));
}

// Next step of the remote → local direction: records held are opened and their plaintext written
// first; after the server's close-notify (or a record that cannot be opened) the bridge closes;
// otherwise read on.
void bridge::continue_upstream(std::size_t bytes_read)
{
    if (isClosed)
        return;
    const std::size_t opened = open_records();
    if (bytes_read > 0 || opened > 0)
        RELAY_LOG(debug) << "Decrypt " << bytes_read << " bytes to " << opened << name_suffix;
    if (opened > 0) {
        bytes_down += opened;
        status.add_bytes_down(opened);
        // One record, the usual case, needs no sequence to be copied into the operation.
        if (plaintext.size() == 1)
            write_plaintext(plaintext.front());
        else
            write_plaintext(plaintext);
        return;
    }
    if (upstream_phase != upstream_state::relaying) {
        end_downstream(upstream_phase == upstream_state::ended);
        return;
    }
    read_upstream();
}

void bridge::downstream_input_ended()
{
    RELAY_LOG(debug) << "local end of stream, the server's data still goes to the client" << name_suffix;
    downstream_phase = downstream_state::input_ended;
    outgoing.release();
    last_reply = std::chrono::steady_clock::now();
    wait_for_server();
    watch_downstream_reset();
    bool too_many = false;
    {
        std::lock_guard<std::mutex> lock(registry_guard);
        lingering_place = lingering.insert(lingering.end(), {this, weak_from_this()});
        too_many = lingering.size() > lingering_bound();
    }
    if (too_many)
        cut_oldest_lingering();
}

std::size_t bridge::lingering_bound() const
{
    if (limits.max_lingering > 0)
        return limits.max_lingering;
    static const std::size_t from_descriptors = [] {
        rlimit descriptors{};
        if (::getrlimit(RLIMIT_NOFILE, &descriptors) != 0 || descriptors.rlim_cur == RLIM_INFINITY)
            return std::size_t(4096);
        return std::max<std::size_t>(1, std::size_t(descriptors.rlim_cur) / 4);
    }();
    return from_descriptors;
}

void bridge::stop_lingering()
{
    std::lock_guard<std::mutex> lock(registry_guard);
    if (lingering_place == lingering.end())
        return;
    lingering.erase(lingering_place);
    lingering_place = lingering.end();
}

// A client that closed, rather than only shut down its sending side, answers the server's next
// bytes with a reset: then nobody is left to wait for the server for.
void bridge::watch_downstream_reset()
{
    auto self = shared_from_this();
    downstream_tcp.async_wait(boost::asio::socket_base::wait_error,
                              [self](const boost::system::error_code& error) { self->handle_downstream_reset(error); });
}

void bridge::handle_downstream_reset(const boost::system::error_code& error)
{
    if (error || isClosed)
        return;
    RELAY_LOG(debug) << "the local client is gone" << name_suffix;
    close();
}

void bridge::wait_for_server()
{
    auto self = shared_from_this();
    end_timer.expires_at(last_reply + limits.reply_idle);
    end_timer.async_wait([self](const boost::system::error_code& e) { self->handle_end_timer(e); });
}

void bridge::handle_end_timer(const boost::system::error_code& error)
{
    if (error || isClosed)
        return;
    if (downstream_phase == downstream_state::closing) {
        // The local client did not take the close-notify in time.
        close();
        return;
    }
    if (std::chrono::steady_clock::now() < last_reply + limits.reply_idle) {
        wait_for_server(); // data came meanwhile
        return;
    }
    RELAY_LOG(debug) << "no data from the server for "
                     << std::chrono::duration_cast<std::chrono::milliseconds>(limits.reply_idle).count()
                     << " ms after the local end of stream" << name_suffix;
    cut_downstream();
}

void bridge::end_downstream(bool clean)
{
    if (isClosed || downstream_phase == downstream_state::closing)
        return;
    if (!clean) {
        cut_downstream();
        return;
    }
    if (!isDownstreamTls || !downstream) {
        close();
        return;
    }
    stop_lingering();
    downstream_phase = downstream_state::closing;
    // The local read in flight ends now; its handler sees the closing state and starts nothing.
    boost::system::error_code ignored;
    downstream_tcp.cancel(ignored);
    auto self = shared_from_this();
    end_timer.expires_after(limits.downstream_close);
    end_timer.async_wait([self](const boost::system::error_code& e) { self->handle_end_timer(e); });
    downstream->async_shutdown(
        [self](const boost::system::error_code& error) { self->handle_downstream_shutdown(error); });
}

void bridge::cut_downstream()
{
    if (isClosed)
        return;
    // A TLS client is closed without its close-notify anyway; a plain client has only the reset.
    // Bytes already received stay readable for the client before it sees the reset.
    boost::system::error_code ignored;
    if (!isDownstreamTls)
        downstream_tcp.set_option(boost::asio::socket_base::linger(true, 0), ignored);
    close();
}

void bridge::handle_downstream_shutdown(const boost::system::error_code&)
{
    // Taken or refused, the close-notify was the last thing to send.
    close();
}
