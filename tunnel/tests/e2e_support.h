#pragma once

// Helpers for the end-to-end tests of the tunnel: local clients (plain or TLS), a reproducible
// payload with its digest, and the upstream server behaviour that exchanges such payloads; the
// running tunnel is the shared kit's profile_tunnel.

#include "profile_tunnel.h"

#include <openssl/ssl.h>

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace e2e {

// ---------------------------------------------------------------------------------------------------
// Payload: byte i of stream `seed` is a fixed function of (seed, i); only digests are compared.
// ---------------------------------------------------------------------------------------------------

// Fills `out` with the bytes [offset, offset + out.size()) of stream `seed`.
void payload_bytes(std::uint64_t seed, std::uint64_t offset, std::vector<char>& out);
// SHA-256 (hex) of the first `size` bytes of stream `seed`.
std::string payload_digest(std::uint64_t seed, std::uint64_t size);

// Incremental SHA-256, hex result.
class digest
{
public:
    digest();
    ~digest();
    void update(const char* data, std::size_t size);
    std::string hex();

private:
    struct state;
    std::unique_ptr<state> s;
};

// ---------------------------------------------------------------------------------------------------
// Upstream behaviour for the test TLS server.
//
// The client sends the text line "XFER <id> <up> <down> <chunk> <end>\r\n", then <up> payload bytes
// (stream 2*id). The server reads them all, records their digest under <id>, then sends <down>
// payload bytes (stream 2*id+1) in SSL_write calls of <chunk> bytes, and ends with <end>:
//   notify  close-notify, then the socket closes
//   fin     the socket closes without close-notify
//   corked  the last data record and the close-notify leave in one TCP segment
//   wait    reads until the client's close (counting the bytes) and records whether a close-notify came
//   corrupt a forged record follows the data
//   oversize a record longer than TLS allows follows the data
//   truncated the first bytes of a record follow the data, then the socket closes
// ---------------------------------------------------------------------------------------------------
class exchange_server_state
{
public:
    void record_upload(int id, const std::string& digest);
    void record_close_notify(int id, bool received);
    void record_trailing(int id, std::uint64_t bytes);
    // Waits up to `timeout` for the upload digest of `id`; empty when none came.
    std::string upload_digest(int id, std::chrono::milliseconds timeout = std::chrono::seconds(30));
    // -1 unknown yet, 0 no close-notify, 1 close-notify received.
    int close_notify(int id, std::chrono::milliseconds timeout = std::chrono::seconds(30));
    // Waits up to `timeout` until the server has read `bytes` after its download for `id` (end "wait").
    bool trailing_reaches(int id, std::uint64_t bytes, std::chrono::milliseconds timeout = std::chrono::seconds(30));

private:
    std::mutex mutex;
    std::map<int, std::string> uploads;
    std::map<int, bool> notifies;
    std::map<int, std::uint64_t> trailing;
};

// The behaviour to put into tls_server_options::behaviour.
void exchange_behaviour(SSL* ssl, exchange_server_state& state);

// ---------------------------------------------------------------------------------------------------
// Local client of the tunnel.
// ---------------------------------------------------------------------------------------------------
enum class local_mode { plain, tls12, tls13 };
const char* to_string(local_mode mode);

class local_client
{
public:
    // Connects to 127.0.0.1:port; for the TLS modes also runs the handshake (throws on failure).
    local_client(unsigned short port, local_mode mode);
    ~local_client();

    void send_all(const char* data, std::size_t size);
    void send_all(const std::string& text) { send_all(text.data(), text.size()); }
    // Reads up to `size` bytes; 0 at the end of the stream (or a TLS connection cut without close-notify).
    std::size_t receive_some(char* data, std::size_t size);
    // Sends the payload of stream `seed` of `size` bytes.
    void send_payload(std::uint64_t seed, std::uint64_t size);
    // Reads exactly `size` bytes (fewer when the stream ends) and returns their digest and count.
    std::pair<std::string, std::uint64_t> receive_digest(std::uint64_t size);
    // True when the stream ends (no byte more) within `timeout`.
    bool ends_within(std::chrono::milliseconds timeout);
    // TLS: close-notify first; then the socket closes.
    void close();
    std::string negotiated_version() const;

private:
    void release();

    int fd = -1;
    SSL_CTX* ctx = nullptr;
    SSL* ssl = nullptr;
};

// "XFER ..." header line of the exchange protocol.
std::string exchange_header(int id, std::uint64_t up, std::uint64_t down, std::size_t chunk, const std::string& end);

// The tunnel itself comes from the shared kit.
using veltrak::test::profile_directory;
using veltrak::test::profile_tunnel;
using veltrak::test::tunnel_profile;

// Counts the occurrences of `needle` in `text`.
std::size_t occurrences(const std::string& text, const std::string& needle);

} // namespace e2e
