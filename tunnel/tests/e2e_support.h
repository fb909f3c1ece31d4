#pragma once

// Helpers for the end-to-end tests of the tunnel: a running veltrak process with its own profile,
// local clients (plain or TLS), a reproducible payload with its digest, and the upstream server
// behaviour that exchanges such payloads.

#include "tunnel_process.h"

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
//   wait    waits for the client's close and records whether a close-notify came
//   corrupt a forged record follows the data
//   oversize a record longer than TLS allows follows the data
//   truncated the first bytes of a record follow the data, then the socket closes
// ---------------------------------------------------------------------------------------------------
class exchange_server_state
{
public:
    void record_upload(int id, const std::string& digest);
    void record_close_notify(int id, bool received);
    // Waits up to `timeout` for the upload digest of `id`; empty when none came.
    std::string upload_digest(int id, std::chrono::milliseconds timeout = std::chrono::seconds(30));
    // -1 unknown yet, 0 no close-notify, 1 close-notify received.
    int close_notify(int id, std::chrono::milliseconds timeout = std::chrono::seconds(30));

private:
    std::mutex mutex;
    std::map<int, std::string> uploads;
    std::map<int, bool> notifies;
};

// The behaviour to put into tls_server_options::behaviour.
void exchange_behaviour(SSL* ssl, exchange_server_state& state);

// ---------------------------------------------------------------------------------------------------
// Local client of the tunnel.
// ---------------------------------------------------------------------------------------------------
enum class local_mode
{
    plain,
    tls12,
    tls13
};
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

// ---------------------------------------------------------------------------------------------------
// A veltrak process serving one profile from a directory of its own.
// ---------------------------------------------------------------------------------------------------
struct tunnel_profile
{
    std::string remote_host = "127.0.0.1";
    unsigned short remote_port = 0;
    std::string cn = "localhost";
    std::string cert;  // local TLS side files
    std::string key;
    std::string dh;
    int log_level = 4;
    std::string store;  // VELTRAK_CERT_STORE
    std::vector<std::string> extra_args;  // after the profile's own options
    std::string local_host = "127.0.0.1";
    // false: the profile's log file lies in a folder that does not exist, so the tunnel logs to
    // logs/Test.log in its own folder
    bool log_file_exists = true;
    std::vector<std::pair<std::string, std::string>> env;  // more environment for the tunnel
    std::vector<std::pair<std::string, std::string>> keys;  // more profile keys
    std::string more_keys;  // further "key = value" lines of the profile
};

// The folder of a profile_tunnel: its profile and an empty log file; removed with all it holds.
class profile_directory
{
public:
    explicit profile_directory(const tunnel_profile& profile);
    ~profile_directory();
    profile_directory(const profile_directory&) = delete;
    profile_directory& operator=(const profile_directory&) = delete;

    // veltrak serving the profile, run in the folder.
    veltrak::test::tunnel_launch launch() const;

protected:
    std::string dir;
    unsigned short local_port = 0;
    std::string store;
    std::vector<std::string> extra_args;
    std::vector<std::pair<std::string, std::string>> env;
};

// The folder is a base so that it is there before the process starts and outlives its stop.
class profile_tunnel : private profile_directory, public veltrak::test::tunnel_process
{
public:
    // Starts the program and waits until it listens (throws when it exits or does not listen in time).
    explicit profile_tunnel(const tunnel_profile& profile);

    unsigned short port() const { return local_port; }
    // The log file; complete only after the process has ended.
    std::string log() const;
    const std::string& directory() const { return dir; }
};

// Counts the occurrences of `needle` in `text`.
std::size_t occurrences(const std::string& text, const std::string& needle);

} // namespace e2e
