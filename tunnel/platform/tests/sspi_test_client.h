#pragma once

// The tunnel's use of the layer, reproduced for tests: a blocking loopback TCP connection, the
// token-moving handshake loop, record sealing and opening as the bridge lays them out. Every wait on
// the socket is bounded, so a broken peer fails a test instead of hanging it.

#include "platform/sspi.h"

#include <functional>
#include <string>
#include <vector>

namespace veltrak::test {

constexpr ULONG client_request_flags = ISC_REQ_SEQUENCE_DETECT | ISC_REQ_REPLAY_DETECT | ISC_REQ_CONFIDENTIALITY |
                                       ISC_REQ_EXTENDED_ERROR | ISC_REQ_ALLOCATE_MEMORY | ISC_REQ_STREAM;

// Credentials with one certificate (null: none) and manual server validation.
SECURITY_STATUS acquire_client_credentials(PCCERT_CONTEXT certificate, CredHandle& credentials, DWORD protocols = 0,
                                           DWORD flags = SCH_CRED_NO_DEFAULT_CREDS | SCH_CRED_MANUAL_CRED_VALIDATION);

// The certificate with a private key in a PEM or PKCS#12 file (release with CertFreeCertificateContext).
PCCERT_CONTEXT load_client_certificate(const std::string& path);

class tcp_client
{
public:
    explicit tcp_client(unsigned short port);
    ~tcp_client();
    bool connected() const { return fd >= 0; }
    bool send_all(const void* data, std::size_t length);
    // One read of at most `capacity` bytes, waiting at most five seconds; 0 on end of stream or
    // time-out, -1 on error.
    long receive(void* data, std::size_t capacity);
    void close();

private:
    int fd = -1;
};

struct handshake_trace
{
    std::vector<SECURITY_STATUS> statuses; // every status InitializeSecurityContextA returned
    int extra_buffers = 0;                 // times bytes came back as SECBUFFER_EXTRA
    int incomplete_credentials = 0;
    ULONG last_attributes = 0;
    std::vector<unsigned char> last_output;      // the last output token (an alert on failure)
    std::vector<unsigned char> application_data; // ciphertext that came with the last flight
};

class sspi_client
{
public:
    sspi_client(unsigned short port, std::string target);
    ~sspi_client();

    // The handshake loop: sends the tokens, feeds the server's bytes back. `feed_limit` > 0 hands the
    // bytes in at most that many at a time (as if the network split them). On
    // SEC_I_INCOMPLETE_CREDENTIALS `on_incomplete` may replace the credentials before the same bytes
    // go in again.
    SECURITY_STATUS handshake(CredHandle& credentials, handshake_trace& trace, std::size_t feed_limit = 0,
                              const std::function<void(CredHandle&, CtxtHandle&)>& on_incomplete = {});

    // Seals data (at most the maximum message) into one record laid out header | data | trailer.
    SECURITY_STATUS seal(const std::string& data, std::vector<unsigned char>& record);
    bool send(const std::vector<unsigned char>& bytes) { return connection.send_all(bytes.data(), bytes.size()); }
    // Opens every whole record in `held` from the front, appending plaintext; what is left (a
    // partial record) stays in `held`. Returns the last status.
    SECURITY_STATUS open_all(std::vector<unsigned char>& held, std::string& plaintext);
    // Reads and opens until `count` plaintext bytes arrived, the server closed, or a failure.
    SECURITY_STATUS receive(std::size_t count, std::string& plaintext);
    // ApplyControlToken(SCHANNEL_SHUTDOWN) and InitializeSecurityContextA; sends the token.
    SECURITY_STATUS close_notify(std::vector<unsigned char>* token = nullptr);

    CtxtHandle& context() { return context_handle; }
    bool has_context() const { return holds_context; }
    SecPkgContext_StreamSizes sizes() const { return stream_sizes; }
    tcp_client& socket() { return connection; }
    std::vector<unsigned char>& held() { return held_ciphertext; }

private:
    tcp_client connection;
    std::string target_name;
    CredHandle* credentials_in_use = nullptr;
    CtxtHandle context_handle{};
    bool holds_context = false;
    SecPkgContext_StreamSizes stream_sizes{};
    std::vector<unsigned char> held_ciphertext;
};

} // namespace veltrak::test
