/*
 * Runs one listener thread for each pair of suite and resumption mode, and a detached thread for
 * each accepted connection. There serve does the handshake, reads the first command and hands over
 * to sink_raw, source or echo. For a sink it peeks at the record length before SSL_read, so that
 * record length minus plaintext length gives the overhead that sink_raw subtracts from the records
 * it reads straight off the socket. The SSL contexts belong to run_upstream_server, and the
 * threads only borrow pointers to them.
 */
#include "upstream_server.h"

#include "record_primitives.h"
#include "suites.h"
#include "tls_support.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace bench {
namespace {

constexpr std::size_t max_record_plaintext = 16384;
constexpr unsigned char application_data = 23;

// Handed from accept_loop to a connection thread: the context is borrowed, while serve closes the
// descriptor.
struct connection
{
    SSL_CTX* ctx;
    int fd;
};

// Length field of the next TLS record, left queued in the socket; -1 at the end of the stream.
int peek_record_length(int fd)
{
    unsigned char header[5];
    for (;;) {
        ssize_t n = recv(fd, header, sizeof header, MSG_PEEK | MSG_WAITALL);
        // The length is big-endian in the last two header bytes: 0x01 0x20 gives 1 << 8 | 32 =
        // 288.
        if (n == static_cast<ssize_t>(sizeof header))
            return header[3] << 8 | header[4];
        if (n <= 0)
            return -1;
        usleep(100);
    }
}

// Counts application plaintext from raw records whose overhead is known, without opening them.
void sink_raw(SSL* ssl, int fd, std::uint64_t total, std::uint64_t counted, int overhead)
{
    // From here on incoming records bypass the SSL object, whose read state falls behind, so it
    // can only be used for writing on this connection.
    std::vector<unsigned char> buffer(256 * 1024);
    unsigned char header[5];
    // Header and body progress outlive one read, because a read may end anywhere, even inside the
    // five header bytes.
    std::size_t header_have = 0;
    std::size_t body_left = 0;
    // Payload that came along with the command may already cover the total; the reply then goes
    // out before the first read.
    bool done = counted >= total;
    if (done)
        SSL_write(ssl, "DONE\n", 5);
    for (;;) {
        ssize_t n = read(fd, buffer.data(), buffer.size());
        if (n <= 0)
            return;
        std::size_t pos = 0;
        const std::size_t end = static_cast<std::size_t>(n);
        while (pos < end) {
            if (body_left > 0) {
                std::size_t take = std::min(body_left, end - pos);
                body_left -= take;
                pos += take;
                continue;
            }
            header[header_have++] = buffer[pos++];
            if (header_have < sizeof header)
                continue;
            header_have = 0;
            body_left = header[3] << 8 | header[4];
            if (header[0] == application_data && !done) {
                // With a record length of 16408 and an overhead of 24, this adds 16384. Records of
                // other types are skipped without being counted.
                counted += body_left - static_cast<std::size_t>(overhead);
                if (counted >= total) {
                    // Reading goes on after the reply until the stream ends; the flag keeps the
                    // reply from being sent twice.
                    done = true;
                    SSL_write(ssl, "DONE\n", 5);
                }
            }
        }
    }
}

// Every record sealed here takes OpenSSL's process-wide ENGINE lock, as does every handshake, so
// the source runs at the same priority as the rest: a starved holder would stall them all.
void source(SSL* ssl, std::uint64_t total)
{
    // One write of this buffer fills four records. A total of 100000 goes out as chunks of 65536
    // and 34464.
    std::vector<char> data(4 * max_record_plaintext);
    for (std::size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<char>('a' + i % 26);
    while (total > 0) {
        const int chunk = static_cast<int>(std::min<std::uint64_t>(total, data.size()));
        if (SSL_write(ssl, data.data(), chunk) != chunk)
            return;
        total -= static_cast<std::uint64_t>(chunk);
    }
    SSL_shutdown(ssl);
}

// Reads on until the command line of `prefix` ends; its number, or nothing when the stream ends first.
bool read_command_number(SSL* ssl, std::string& line, std::size_t prefix, std::uint64_t& number)
{
    std::vector<char> buffer(max_record_plaintext + 1024);
    while (line.find('\n') == std::string::npos) {
        int n = SSL_read(ssl, buffer.data(), static_cast<int>(buffer.size()));
        if (n <= 0)
            return false;
        line.append(buffer.data(), static_cast<std::size_t>(n));
    }
    // For "SOURCE 1000\n" the prefix is 7 and the newline sits at 11, so the four characters
    // between them give 1000.
    number = std::stoull(line.substr(prefix, line.find('\n') - prefix));
    return true;
}

// The caller has already read the first bytes into the buffer, so the loop writes before it reads.
// A count of zero or less goes straight to the shutdown.
void echo(SSL* ssl, std::vector<char>& buffer, int first)
{
    int n = first;
    while (n > 0) {
        if (SSL_write(ssl, buffer.data(), n) != n)
            return;
        n = SSL_read(ssl, buffer.data(), static_cast<int>(buffer.size()));
    }
    SSL_shutdown(ssl);
}

void serve(connection c)
{
    int one = 1;
    setsockopt(c.fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    ssl_ptr ssl(SSL_new(c.ctx));
    SSL_set_fd(ssl.get(), c.fd);
    if (SSL_accept(ssl.get()) == 1) {
        // Larger than the plaintext of a full record, so one SSL_read can return a whole record;
        // the overhead calculation below depends on that.
        std::vector<char> buffer(max_record_plaintext + 1024);
        // The peek has to come before SSL_read, which consumes the record. It finds a header here
        // because OpenSSL, without read-ahead, takes no bytes beyond the current record.
        int record_length = peek_record_length(c.fd);
        int n = record_length < 0 ? 0 : SSL_read(ssl.get(), buffer.data(), static_cast<int>(buffer.size()));
        if (n >= 5 && std::memcmp(buffer.data(), "SINK ", 5) == 0) {
            std::string line(buffer.data(), static_cast<std::size_t>(n));
            // The command may in principle be split across records; read on to its end.
            while (line.find('\n') == std::string::npos && n > 0) {
                record_length = peek_record_length(c.fd);
                n = record_length < 0 ? 0 : SSL_read(ssl.get(), buffer.data(), static_cast<int>(buffer.size()));
                line.append(buffer.data(), static_cast<std::size_t>(std::max(n, 0)));
            }
            std::size_t eol = line.find('\n');
            if (eol != std::string::npos) {
                std::uint64_t total = std::stoull(line.substr(5, eol - 5));
                // Both record_length and n describe the last record read, so their difference is
                // what the suite adds to a record. Bytes behind the newline are payload: for "SINK
                // 100\nabc" the newline is at 8 and 12 - 8 - 1 = 3.
                sink_raw(ssl.get(), c.fd, total, line.size() - eol - 1, record_length - n);
            }
        } else if (n >= 7 && std::memcmp(buffer.data(), "SOURCE ", 7) == 0) {
            std::string line(buffer.data(), static_cast<std::size_t>(n));
            std::uint64_t total = 0;
            if (read_command_number(ssl.get(), line, 7, total))
                source(ssl.get(), total);
        } else {
            echo(ssl.get(), buffer, n);
        }
    }
    // SSL_set_fd leaves closing the descriptor to the caller, so that follows once the SSL object
    // using it is gone.
    ssl.reset();
    close(c.fd);
}

void* serve_thread(void* arg)
{
    connection* c = static_cast<connection*>(arg);
    serve(*c);
    delete c;
    return nullptr;
}

int listen_on(unsigned short port)
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(fd, 4096) != 0)
        throw std::runtime_error("cannot listen on 127.0.0.1:" + std::to_string(port) + ": " + std::strerror(errno));
    return fd;
}

void accept_loop(int listener, SSL_CTX* ctx)
{
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    // Small stacks keep many connection threads affordable; the large buffers are vectors on the
    // heap.
    pthread_attr_setstacksize(&attributes, 256 * 1024);
    pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
    for (;;) {
        int fd = accept(listener, nullptr, nullptr);
        if (fd < 0) {
            if (errno == EINTR || errno == ECONNABORTED || errno == EMFILE)
                continue;
            std::perror("accept");
            return;
        }
        pthread_t thread;
        auto* c = new connection{ctx, fd};
        // The new thread owns the connection only if it starts, so on failure both the descriptor
        // and the structure are released here.
        if (pthread_create(&thread, &attributes, serve_thread, c) != 0) {
            close(fd);
            delete c;
        }
    }
}

} // namespace

int run_upstream_server(const char* certs_dir, unsigned short port_base)
{
    // Writing to a connection the peer has closed would otherwise end the whole process; now only
    // that write fails.
    signal(SIGPIPE, SIG_IGN);
    // A download's records are sealed here and opened by the tunnel at about the same cost; with
    // the GOST engine's slower primitives the source, not the tunnel, would be its wall.
    use_record_primitives(true);
    std::vector<ssl_ctx_ptr> contexts;
    std::vector<std::thread> listeners;
    for (const suite& s : all_suites()) {
        for (bool resumable : {true, false}) {
            // The vector may move its smart pointers as it grows, but the contexts stay where they
            // are, so the raw pointers given to earlier listeners remain valid.
            contexts.push_back(make_server_ctx(certs_dir, s.name, resumable));
            unsigned short port = resumable ? resumable_port(port_base, s) : full_handshake_port(port_base, s);
            int fd = listen_on(port);
            listeners.emplace_back(accept_loop, fd, contexts.back().get());
        }
    }
    // The sockets are opened in this thread, not in the listeners, so all ports accept connections
    // by now. The flush matters when standard output is a pipe and therefore buffered.
    std::printf("ready\n");
    std::fflush(stdout);
    for (std::thread& t : listeners)
        t.join();
    // A listener returns only after an accept error it does not retry, so getting here counts as
    // failure.
    return 1;
}

} // namespace bench
