// The two relay pumps. Each direction has one operation in flight and alternates read → write.
#include "bridge.h"

#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/log/sources/record_ostream.hpp>
#include <boost/log/trivial.hpp>
#include <boost/utility/string_view.hpp>

#include <algorithm>
#include <cstring>

template <class Handler>
void bridge::downstream_async_write(const char* data, std::size_t length, Handler handler)
{
    if (isDownstreamTls)
        boost::asio::async_write(*downstream, boost::asio::buffer(data, length), std::move(handler));
    else
        boost::asio::async_write(downstream_socket(), boost::asio::buffer(data, length), std::move(handler));
}

template <class Handler>
void bridge::downstream_async_read_some(char* buffer, std::size_t size, Handler handler)
{
    if (isDownstreamTls)
        downstream->async_read_some(boost::asio::buffer(buffer, size), std::move(handler));
    else
        downstream_socket().async_read_some(boost::asio::buffer(buffer, size), std::move(handler));
}

void bridge::start_relay()
{
    // Bytes that came with the last handshake flight are opened before the first upstream read.
    continue_upstream();
    read_downstream();
}

void bridge::read_downstream()
{
    auto self = shared_from_this();
    // The chunk goes behind the header's room so that it is sealed where it lies.
    downstream_async_read_some(downstream_buffer.get() + streamSizes.cbHeader, local_read_size,
                               [self](const boost::system::error_code& error, std::size_t bytes) {
                                   self->handle_downstream_read(error, bytes);
                               });
}

void bridge::handle_downstream_read(const boost::system::error_code& error, const size_t& bytes)
{
    BOOST_LOG_TRIVIAL(trace) << "void bridge::handle_downstream_read(const boost::system::error_code&, const size_t&)"
                             << name_suffix;
    if (error)
    {
        close();
        return;
    }
    log_first_line(downstream_buffer.get() + streamSizes.cbHeader, bytes);

    std::size_t record = 0;
    try
    {
        record = encrypt_message(downstream_buffer.get(), bytes);
    }
    catch (const std::exception&)
    {
        // No valid record exists; writing anything now would corrupt the session.
        BOOST_LOG_TRIVIAL(error) << "Error encryption data" << name_suffix;
        close();
        return;
    }
    BOOST_LOG_TRIVIAL(debug) << "Encrypt " << bytes << " to " << record;

    auto self = shared_from_this();
    upstream_write_pending = true;
    boost::asio::async_write(upstream_socket, boost::asio::buffer(downstream_buffer.get(), record),
                             [self](const boost::system::error_code& e, std::size_t) {
                                 self->upstream_write_pending = false;
                                 self->handle_upstream_write(e);
                             });
}

void bridge::log_first_line(const char* chunk, std::size_t bytes)
{
    // The search costs a pass over every chunk; it is only worth it when the line is recorded.
    auto& logger = boost::log::trivial::logger::get();
    boost::log::record line = logger.open_record(boost::log::keywords::severity = boost::log::trivial::debug);
    if (!line)
        return;
    const char* line_end = std::search(chunk, chunk + bytes, "\r\n", "\r\n" + 2);
    if (line_end == chunk + bytes)
        return;
    boost::log::record_ostream text(line);
    text << boost::string_view(chunk, std::size_t(line_end - chunk)) << name_suffix;
    text.flush();
    logger.push_record(std::move(line));
}

void bridge::handle_upstream_write(const boost::system::error_code& error)
{
    if (error)
    {
        close();
        return;
    }
    BOOST_LOG_TRIVIAL(trace) << "void bridge::handle_upstream_write(const boost::system::error_code&)" << name_suffix;
    read_downstream();
}

void bridge::read_upstream()
{
    auto self = shared_from_this();
    upstream_socket.async_read_some(boost::asio::buffer(upstream_buffer.get(), relay_size),
                                    [self](const boost::system::error_code& error, std::size_t bytes) {
                                        self->handle_upstream_read(error, bytes);
                                    });
}

void bridge::handle_upstream_read(const boost::system::error_code& error, const size_t& bytes)
{
    BOOST_LOG_TRIVIAL(trace) << "void bridge::handle_upstream_read(const boost::system::error_code&, const size_t&)"
                             << name_suffix;
    if (error)
    {
        BOOST_LOG_TRIVIAL(error) << error.message() << name_suffix;
        close();
        return;
    }
    relay_plaintext(bytes, decrypt_message(upstream_buffer.get(), bytes));
}

void bridge::relay_plaintext(std::size_t bytes, std::size_t plaintext)
{
    BOOST_LOG_TRIVIAL(debug) << "Decrypt " << bytes << " bytes to " << plaintext << name_suffix;
    if (plaintext == 0)
    {
        continue_upstream();
        return;
    }
    auto self = shared_from_this();
    downstream_async_write(upstream_buffer.get(), plaintext,
                           [self](const boost::system::error_code& error, std::size_t) {
                               self->handle_downstream_write(error);
                           });
}

void bridge::handle_downstream_write(const boost::system::error_code& error)
{
    BOOST_LOG_TRIVIAL(trace) << "void bridge::handle_downstream_write(const boost::system::error_code&)"
                             << name_suffix;
    if (error)
    {
        close();
        return;
    }
    continue_upstream();
}

// Next step of the remote → local direction: plaintext or records still held come first; after the
// server's close-notify (or a record that cannot be opened) the bridge closes; otherwise read on.
void bridge::continue_upstream()
{
    if (isClosed)
        return;
    if (decrypt_pending())
    {
        std::size_t plaintext = decrypt_message(upstream_buffer.get(), 0);
        if (plaintext > 0)
        {
            relay_plaintext(0, plaintext);
            return;
        }
    }
    if (upstream_finished)
    {
        close();
        return;
    }
    read_upstream();
}
