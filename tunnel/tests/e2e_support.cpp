/*
 * Drives both ends of a tunnel test with data that either side can regenerate from a seed, so
 * transfers are compared by digest rather than by stored copies. A test opens a local_client,
 * sends an exchange_header line and the upload, and reads the download back. At the server end
 * exchange_behaviour parses that line, digests the upload, generates the download and ends the
 * connection in the requested way. What the server saw is left in exchange_server_state under the
 * exchange id, where the test waits for it with a timeout. The header must go first, and the whole
 * upload must arrive before the server sends its payload.
 */
#include "e2e_support.h"

#include <openssl/err.h>
#include <openssl/evp.h>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <sstream>
#include <stdexcept>

namespace e2e {

namespace {

std::uint64_t splitmix(std::uint64_t x)
{
    x += 0x9E3779B97F4A7C15ull;
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
    return x ^ (x >> 31);
}

// One signal covers uploads, notifies and trailing. Waiters re-check their own id after a wake-up,
// and notify_all is needed because a single wake-up could go to a thread waiting for something
// else.
std::condition_variable server_changed;

bool ssl_read_exact(SSL* ssl, char* data, std::size_t size)
{
    std::size_t done = 0;
    while (done < size) {
        int n = SSL_read(ssl, data + done, static_cast<int>(std::min<std::size_t>(size - done, 1 << 20)));
        if (n <= 0)
            return false;
        done += std::size_t(n);
    }
    return true;
}

bool ssl_write_all(SSL* ssl, const char* data, std::size_t size)
{
    std::size_t done = 0;
    while (done < size) {
        int n = SSL_write(ssl, data + done, static_cast<int>(size - done));
        if (n <= 0)
            return false;
        done += std::size_t(n);
    }
    return true;
}

} // namespace

// ----------------------------------------------------------------------------------------- payload

void payload_bytes(std::uint64_t seed, std::uint64_t offset, std::vector<char>& out)
{
    std::uint64_t base = seed * 0x100000001B3ull;
    std::size_t i = 0;
    while (i < out.size()) {
        // The word index comes from the absolute position, so the bytes do not depend on how a
        // stream is cut into calls. With offset 6 and 5 bytes, the first pass takes bytes 6 and 7
        // of word 0 (shift 6, take 2) and the second takes bytes 0 to 2 of word 1 (shift 0, take
        // 3).
        const std::uint64_t position = offset + i;
        const std::uint64_t word = splitmix(base ^ (position / 8));
        const unsigned shift = unsigned(position % 8);
        const std::size_t take = std::min<std::size_t>(8 - shift, out.size() - i);
        for (std::size_t k = 0; k < take; ++k)
            out[i + k] = char((word >> (8 * (shift + k))) & 0xff);
        i += take;
    }
}

std::string payload_digest(std::uint64_t seed, std::uint64_t size)
{
    digest d;
    std::vector<char> chunk;
    for (std::uint64_t offset = 0; offset < size; offset += chunk.size()) {
        chunk.resize(std::size_t(std::min<std::uint64_t>(1 << 20, size - offset)));
        payload_bytes(seed, offset, chunk);
        d.update(chunk.data(), chunk.size());
    }
    return d.hex();
}

struct digest::state
{
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    ~state() { EVP_MD_CTX_free(ctx); }
};

digest::digest() : s(new state)
{
    EVP_DigestInit_ex(s->ctx, EVP_sha256(), nullptr);
}

// Defined here because unique_ptr needs the complete state type to delete it, and the header only
// declares that type.
digest::~digest() = default;

void digest::update(const char* data, std::size_t size)
{
    EVP_DigestUpdate(s->ctx, data, size);
}

// EVP_DigestFinal_ex ends the calculation, so call this once, after the last update.
std::string digest::hex()
{
    unsigned char value[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_DigestFinal_ex(s->ctx, value, &length);
    std::string text;
    char pair[3];
    for (unsigned i = 0; i < length; ++i) {
        std::snprintf(pair, sizeof(pair), "%02x", value[i]);
        text += pair;
    }
    return text;
}

// ---------------------------------------------------------------------------------- upstream server

void exchange_server_state::record_upload(int id, const std::string& digest)
{
    {
        std::lock_guard<std::mutex> lock(mutex);
        uploads[id] = digest;
    }
    server_changed.notify_all();
}

void exchange_server_state::record_close_notify(int id, bool received)
{
    {
        std::lock_guard<std::mutex> lock(mutex);
        notifies[id] = received;
    }
    server_changed.notify_all();
}

void exchange_server_state::record_trailing(int id, std::uint64_t bytes)
{
    {
        std::lock_guard<std::mutex> lock(mutex);
        trailing[id] = bytes;
    }
    server_changed.notify_all();
}

bool exchange_server_state::trailing_reaches(int id, std::uint64_t bytes, std::chrono::milliseconds timeout)
{
    std::unique_lock<std::mutex> lock(mutex);
    // operator[] creates a zero count for an id not seen yet, so asking for 0 bytes succeeds at
    // once.
    return server_changed.wait_for(lock, timeout, [&] { return trailing[id] >= bytes; });
}

std::string exchange_server_state::upload_digest(int id, std::chrono::milliseconds timeout)
{
    std::unique_lock<std::mutex> lock(mutex);
    // count() leaves the map alone; operator[] would insert an empty digest and make a missing
    // upload look recorded. The lookup after the wait decides the result, whether a signal or the
    // timeout ended it.
    server_changed.wait_for(lock, timeout, [&] { return uploads.count(id) > 0; });
    auto found = uploads.find(id);
    return found == uploads.end() ? std::string() : found->second;
}

int exchange_server_state::close_notify(int id, std::chrono::milliseconds timeout)
{
    std::unique_lock<std::mutex> lock(mutex);
    server_changed.wait_for(lock, timeout, [&] { return notifies.count(id) > 0; });
    auto found = notifies.find(id);
    return found == notifies.end() ? -1 : (found->second ? 1 : 0);
}

std::string exchange_header(int id, std::uint64_t up, std::uint64_t down, std::size_t chunk, const std::string& end)
{
    return "XFER " + std::to_string(id) + " " + std::to_string(up) + " " + std::to_string(down) + " " +
           std::to_string(chunk) + " " + end + "\r\n";
}

void exchange_behaviour(SSL* ssl, exchange_server_state& state)
{
    std::string header;
    char c = 0;
    // One byte at a time, because a larger read could swallow the start of the upload. The
    // 200-byte cap ends the loop for a peer that sends no line end.
    while (header.size() < 200 && ssl_read_exact(ssl, &c, 1)) {
        header += c;
        if (header.size() >= 2 && header.compare(header.size() - 2, 2, "\r\n") == 0)
            break;
    }
    std::istringstream fields(header);
    std::string word, end;
    int id = -1;
    std::uint64_t up = 0, down = 0;
    std::size_t chunk = 0;
    fields >> word >> id >> up >> down >> chunk >> end;
    // A number that does not parse leaves chunk at 0, which is refused here; a zero chunk would
    // also keep the download loop from advancing.
    if (word != "XFER" || chunk == 0)
        return;

    digest received;
    std::vector<char> buffer(1 << 16);
    // Reads stop exactly at the upload's end, leaving later bytes for the "wait" ending to count.
    // A connection that ends early records no digest.
    for (std::uint64_t left = up; left > 0;) {
        int n = SSL_read(ssl, buffer.data(), int(std::min<std::uint64_t>(buffer.size(), left)));
        if (n <= 0)
            return;
        received.update(buffer.data(), std::size_t(n));
        left -= std::uint64_t(n);
    }
    state.record_upload(id, received.hex());

    const int fd = SSL_get_fd(ssl);
    std::vector<char> out(chunk);
    for (std::uint64_t offset = 0; offset < down; offset += out.size()) {
        out.resize(std::size_t(std::min<std::uint64_t>(chunk, down - offset)));
        payload_bytes(std::uint64_t(2 * id + 1), offset, out);
        const bool last = offset + out.size() == down;
        // Corking before the last write holds back its unfilled segment until the cork comes off
        // below, after SSL_shutdown has added the close-notify.
        if (last && end == "corked") {
            int on = 1;
            setsockopt(fd, IPPROTO_TCP, TCP_CORK, &on, sizeof(on));
        }
        if (!ssl_write_all(ssl, out.data(), out.size()))
            return;
    }
    if (end == "notify" || end == "corked") {
        SSL_shutdown(ssl);
        int off = 0;
        setsockopt(fd, IPPROTO_TCP, TCP_CORK, &off, sizeof(off));
    } else if (end == "fin") {
        // Marked as sent, never sent: the socket just closes.
        SSL_set_shutdown(ssl, SSL_SENT_SHUTDOWN);
    } else if (end == "corrupt" || end == "oversize") {
        // A record whose protection does not check out, or one longer than TLS allows; then a good
        // record that must never arrive, and the server waits for the tunnel to give up.
        const std::size_t length = end == "corrupt" ? 64 : 0x4800;
        // Sent on the socket directly, past the SSL object, so it is neither encrypted nor counted
        // in the record sequence. The header carries the application data type, the version and a
        // big-endian length: 64 becomes 00 40, 0x4800 becomes 48 00.
        std::vector<char> record(5 + length, '\x5a');
        record[0] = 0x17;
        record[1] = 0x03;
        record[2] = 0x03;
        record[3] = char(length >> 8);
        record[4] = char(length & 0xff);
        if (::send(fd, record.data(), record.size(), MSG_NOSIGNAL) != ssize_t(record.size()))
            return;
        ssl_write_all(ssl, "AFTER", 5);
        while (::recv(fd, buffer.data(), buffer.size(), 0) > 0) {
        }
        SSL_set_shutdown(ssl, SSL_SENT_SHUTDOWN);
    } else if (end == "truncated") {
        // The first bytes of a record, then the connection ends.
        const char part[] = {0x17, 0x03, 0x03, 0x01, 0x00, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
        // The header announces 0x0100 = 256 bytes and only 10 follow, so the receiver is left 246
        // bytes short.
        if (::send(fd, part, sizeof(part), MSG_NOSIGNAL) != ssize_t(sizeof(part)))
            return;
        SSL_set_shutdown(ssl, SSL_SENT_SHUTDOWN);
    } else if (end == "wait") {
        std::uint64_t after = 0;
        // The running total is published after each read, so trailing_reaches can succeed while
        // the connection is still open. The shutdown flag checked afterwards tells a received
        // close-notify from a bare end of the socket.
        for (int n; (n = SSL_read(ssl, buffer.data(), int(buffer.size()))) > 0;) {
            after += std::uint64_t(n);
            state.record_trailing(id, after);
        }
        state.record_close_notify(id, (SSL_get_shutdown(ssl) & SSL_RECEIVED_SHUTDOWN) != 0);
        SSL_set_shutdown(ssl, SSL_SENT_SHUTDOWN);
    }
}

// ------------------------------------------------------------------------------------- local client

const char* to_string(local_mode mode)
{
    switch (mode) {
    case local_mode::plain:
        return "plain";
    case local_mode::tls12:
        return "tls12";
    case local_mode::tls13:
        return "tls13";
    }
    return "?";
}

local_client::local_client(unsigned short port, local_mode mode)
{
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
        // Copied first, because the close in release() may overwrite errno.
        const std::string reason = std::strerror(errno);
        release();
        throw std::runtime_error("connect: " + reason);
    }
    timeval limit{30, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof(limit));
    if (mode == local_mode::plain)
        return;
    ctx = SSL_CTX_new(TLS_client_method());
    const int version = mode == local_mode::tls12 ? TLS1_2_VERSION : TLS1_3_VERSION;
    SSL_CTX_set_min_proto_version(ctx, version);
    SSL_CTX_set_max_proto_version(ctx, version);
    ssl = SSL_new(ctx);
    SSL_set_fd(ssl, fd);
    if (SSL_connect(ssl) != 1) {
        char text[256];
        ERR_error_string_n(ERR_get_error(), text, sizeof(text));
        release();
        throw std::runtime_error(std::string("local TLS handshake: ") + text);
    }
}

local_client::~local_client()
{
    release();
}

// A constructor that throws runs no destructor: its failure paths release what they made here.
void local_client::release()
{
    // The SSL goes before its context and the socket last: SSL_set_fd leaves ownership of the
    // descriptor with this class. Resetting the members makes a second call do nothing.
    if (ssl)
        SSL_free(ssl);
    ssl = nullptr;
    if (ctx)
        SSL_CTX_free(ctx);
    ctx = nullptr;
    if (fd >= 0)
        ::close(fd);
    fd = -1;
}

void local_client::send_all(const char* data, std::size_t size)
{
    std::size_t done = 0;
    while (done < size) {
        long n = ssl ? SSL_write(ssl, data + done, int(std::min<std::size_t>(size - done, 1 << 20)))
                     : ::send(fd, data + done, size - done, MSG_NOSIGNAL);
        if (n <= 0)
            throw std::runtime_error("local send failed");
        done += std::size_t(n);
    }
}

// Errors and an expired socket time limit also come back as 0, so a caller checks completeness by
// the byte count.
std::size_t local_client::receive_some(char* data, std::size_t size)
{
    if (ssl) {
        int n = SSL_read(ssl, data, int(size));
        if (n <= 0) {
            // Entries left in the thread's OpenSSL error queue could otherwise turn up in the
            // message of a later failed handshake, which takes the oldest entry.
            ERR_clear_error();
            return 0;
        }
        return std::size_t(n);
    }
    long n = ::recv(fd, data, size, 0);
    return n <= 0 ? 0 : std::size_t(n);
}

void local_client::send_payload(std::uint64_t seed, std::uint64_t size)
{
    std::vector<char> chunk;
    for (std::uint64_t offset = 0; offset < size; offset += chunk.size()) {
        chunk.resize(std::size_t(std::min<std::uint64_t>(1 << 16, size - offset)));
        payload_bytes(seed, offset, chunk);
        send_all(chunk.data(), chunk.size());
    }
}

std::pair<std::string, std::uint64_t> local_client::receive_digest(std::uint64_t size)
{
    digest d;
    std::vector<char> buffer(1 << 16);
    std::uint64_t got = 0;
    while (got < size) {
        // The cap leaves anything past size unread, so ends_within can still detect surplus bytes.
        std::size_t n = receive_some(buffer.data(), std::size_t(std::min<std::uint64_t>(buffer.size(), size - got)));
        if (n == 0)
            break;
        d.update(buffer.data(), n);
        got += n;
    }
    return {d.hex(), got};
}

bool local_client::ends_within(std::chrono::milliseconds timeout)
{
    pollfd p{fd, POLLIN, 0};
    // Decrypted bytes waiting inside the SSL do not make the socket readable, so they are checked
    // before poll. If data is there instead of the end, the read below consumes one byte of it.
    if (!(ssl && SSL_pending(ssl) > 0) && ::poll(&p, 1, int(timeout.count())) <= 0)
        return false;
    char c;
    return receive_some(&c, 1) == 0;
}

void local_client::close()
{
    if (ssl)
        SSL_shutdown(ssl);
    ::shutdown(fd, SHUT_RDWR);
}

std::string local_client::negotiated_version() const
{
    return ssl ? SSL_get_version(ssl) : "plain";
}

std::size_t occurrences(const std::string& text, const std::string& needle)
{
    std::size_t count = 0;
    // Resuming after the whole match counts without overlap: "aa" occurs twice in "aaaa". The
    // needle must not be empty, or the search would not advance.
    for (std::size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size()))
        ++count;
    return count;
}

} // namespace e2e
