/*
 * Measures how fast one thread can encrypt TLS records when no network is involved. A client and a
 * server in the same process complete a handshake through memory BIOs, with transfer carrying the
 * bytes between them. After that only the client writes, and its output is thrown away, so neither
 * decryption nor delivery is part of the figure.
 */
#include "seal_limit.h"

#include "tls_support.h"

#include <openssl/bio.h>

#include <ctime>
#include <stdexcept>
#include <vector>

namespace bench {
namespace {

double thread_cpu_seconds()
{
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// Moves everything pending in `from` into `to`.
void transfer(BIO* from, BIO* to)
{
    char chunk[16384];
    int n;
    while ((n = BIO_read(from, chunk, sizeof chunk)) > 0)
        BIO_write(to, chunk, n);
}

} // namespace

seal_rate measure_seal_rate(const std::string& certs_dir, const std::string& suite, std::size_t record_size,
                            double seconds)
{
    ssl_ctx_ptr client_ctx = make_client_ctx(certs_dir, suite);
    ssl_ctx_ptr server_ctx = make_server_ctx(certs_dir, suite, false);
    ssl_ptr client(SSL_new(client_ctx.get()));
    ssl_ptr server(SSL_new(server_ctx.get()));
    BIO* client_in = BIO_new(BIO_s_mem());
    BIO* client_out = BIO_new(BIO_s_mem());
    BIO* server_in = BIO_new(BIO_s_mem());
    BIO* server_out = BIO_new(BIO_s_mem());
    // Each SSL object takes ownership of its two BIOs, so the raw pointers are valid only while it
    // lives and must not be freed here.
    SSL_set_bio(client.get(), client_in, client_out);
    SSL_set_bio(server.get(), server_in, server_out);
    SSL_set_connect_state(client.get());
    SSL_set_accept_state(server.get());

    for (int step = 0; step < 20 && !(SSL_is_init_finished(client.get()) && SSL_is_init_finished(server.get()));
         ++step) {
        // The results are not checked, because a side that waits for its peer reports an error
        // return as well. The test after the loop decides, and the step limit ends a handshake
        // that makes no progress.
        SSL_do_handshake(client.get());
        transfer(client_out, server_in);
        SSL_do_handshake(server.get());
        transfer(server_out, client_in);
    }
    if (!SSL_is_init_finished(client.get()) || !SSL_is_init_finished(server.get()))
        throw std::runtime_error("in-memory handshake for " + suite + " failed: " + openssl_errors());

    std::vector<char> data(record_size, 'x');
    const double start = thread_cpu_seconds();
    double elapsed = 0;
    std::size_t records = 0;
    while (elapsed < seconds) {
        for (int i = 0; i < 64; ++i) {
            if (SSL_write(client.get(), data.data(), static_cast<int>(data.size())) != static_cast<int>(data.size()))
                throw std::runtime_error("in-memory seal failed: " + openssl_errors());
            (void)BIO_reset(client_out);
        }
        records += 64;
        elapsed = thread_cpu_seconds() - start;
    }
    // Each write counts as one record, which holds for sizes up to the TLS limit of 16384 bytes.
    const double bytes = static_cast<double>(records) * static_cast<double>(record_size);
    const double gib = 1024.0 * 1024.0 * 1024.0;
    // CPU seconds per GiB, MiB per second and microseconds per record: 4 GiB in 2 s gives 0.5 and
    // 2048, and with 16384-byte records about 7.6 us.
    return {elapsed * gib / bytes, bytes / elapsed / (1024.0 * 1024.0), elapsed * 1e6 / static_cast<double>(records)};
}

} // namespace bench
