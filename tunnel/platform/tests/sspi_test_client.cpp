/*
 * Plays the client side of a TLS connection over a loopback socket, with the SSPI calls producing
 * and consuming the bytes. handshake comes first: it creates the context, reads the stream sizes
 * that seal lays records out by, remembers the credentials close_notify uses, and stores
 * ciphertext that arrived early. receive then alternates between open_all on that stored
 * ciphertext and further reads from the socket. Output tokens are allocated by the security
 * package, so each one is released here with FreeContextBuffer.
 */
#include "sspi_test_client.h"

#include "cert_folders.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

namespace veltrak::test {

SECURITY_STATUS acquire_client_credentials(PCCERT_CONTEXT certificate, CredHandle& credentials, DWORD protocols,
                                           DWORD flags)
{
    SCHANNEL_CRED cred{};
    cred.dwVersion = SCHANNEL_CRED_VERSION;
    cred.cCreds = certificate ? 1 : 0;
    // paCred expects an array of contexts; the address of the parameter serves as an array of one
    // and stays valid for the duration of the call.
    cred.paCred = certificate ? &certificate : nullptr;
    cred.grbitEnabledProtocols = protocols;
    cred.dwFlags = flags;
    // The function takes a non-const string, so the package name is copied into a writable array.
    char package[] = UNISP_NAME_A;
    return AcquireCredentialsHandleA(nullptr, package, SECPKG_CRED_OUTBOUND, nullptr, &cred, nullptr, nullptr,
                                     &credentials, nullptr);
}

PCCERT_CONTEXT load_client_certificate(const std::string& path)
{
    using namespace veltrak::platform;
    cert_store* store = new_memory_store(path);
    PCCERT_CONTEXT found = nullptr;
    if (load_file_into(store, path))
        for (cert_object* cert : store->certificates)
            if (cert->key) {
                // The extra reference keeps the certificate alive after store_release drops the
                // store. The result is null when the file does not load or no certificate in it
                // has a key.
                found = reference(cert);
                break;
            }
    store_release(store);
    return found;
}

tcp_client::tcp_client(unsigned short port)
{
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    // A failed connect leaves fd at -1 and connected() false instead of throwing. Sending then
    // fails at once, while receive waits out its time limit, because poll ignores negative
    // descriptors.
    if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0)
        close();
}

tcp_client::~tcp_client()
{
    close();
}

void tcp_client::close()
{
    if (fd >= 0)
        ::close(fd);
    // Resetting fd makes a second close, such as the one in the destructor, do nothing.
    fd = -1;
}

bool tcp_client::send_all(const void* data, std::size_t length)
{
    const auto* p = static_cast<const char*>(data);
    while (length > 0) {
        // send may take only part of the data, hence the loop. MSG_NOSIGNAL turns a write to a
        // closed peer into an error return instead of a SIGPIPE that would end the test process.
        const ssize_t n = ::send(fd, p, length, MSG_NOSIGNAL);
        if (n <= 0)
            return false;
        p += n;
        length -= static_cast<std::size_t>(n);
    }
    return true;
}

long tcp_client::receive(void* data, std::size_t capacity)
{
    pollfd p{fd, POLLIN, 0};
    const int ready = ::poll(&p, 1, 5000);
    if (ready <= 0)
        return ready < 0 ? -1 : 0;
    return static_cast<long>(::recv(fd, data, capacity, 0));
}

sspi_client::sspi_client(unsigned short port, std::string target) : connection(port), target_name(std::move(target)) {}

sspi_client::~sspi_client()
{
    if (holds_context)
        DeleteSecurityContext(&context_handle);
}

SECURITY_STATUS sspi_client::handshake(CredHandle& credentials, handshake_trace& trace, std::size_t feed_limit,
                                       const std::function<void(CredHandle&, CtxtHandle&)>& on_incomplete)
{
    // Only the address is kept, and close_notify uses it again, so the caller's credentials must
    // outlive that call. They are never freed here.
    credentials_in_use = &credentials;
    ULONG attributes = 0;
    SecBuffer out_token{0, SECBUFFER_TOKEN, nullptr};
    SecBufferDesc out{SECBUFFER_VERSION, 1, &out_token};
    SECURITY_STATUS status =
        InitializeSecurityContextA(&credentials, nullptr, target_name.data(), client_request_flags, 0,
                                   SECURITY_NATIVE_DREP, nullptr, 0, &context_handle, &out, &attributes, nullptr);
    trace.statuses.push_back(status);
    // The first call has no server bytes to work on, so the only useful result is a token plus a
    // request to continue. On any other status no context is marked as held.
    if (status != SEC_I_CONTINUE_NEEDED)
        return status;
    holds_context = true;
    const bool sent = connection.send_all(out_token.pvBuffer, out_token.cbBuffer);
    FreeContextBuffer(out_token.pvBuffer);
    if (!sent)
        return SEC_E_INTERNAL_ERROR;

    // Bytes up to held are handed to the next call; those from held to arrived are received but
    // kept back by feed_limit, so held <= arrived. If one incomplete message fills the whole
    // buffer, receive gets a capacity of 0, returns 0, and the handshake ends in an error.
    std::vector<unsigned char> buffer(0x10000);
    std::size_t held = 0;    // bytes at the start of buffer
    std::size_t arrived = 0; // bytes in buffer that have been received (held + not yet handed in)
    bool read = true;
    status = SEC_I_CONTINUE_NEEDED;
    while (status == SEC_I_CONTINUE_NEEDED || status == SEC_E_INCOMPLETE_MESSAGE ||
           status == SEC_I_INCOMPLETE_CREDENTIALS) {
        // New bytes are needed only when nothing is held or the last call found its input too
        // short. Bytes left over as EXTRA go in again without waiting on the socket, which might
        // have nothing more to deliver.
        if (held == 0 || status == SEC_E_INCOMPLETE_MESSAGE) {
            if (read) {
                if (arrived == held) {
                    const long n = connection.receive(buffer.data() + arrived, buffer.size() - arrived);
                    if (n <= 0) {
                        status = SEC_E_INTERNAL_ERROR;
                        break;
                    }
                    arrived += static_cast<std::size_t>(n);
                }
                // With 100 bytes arrived and a limit of 40, successive incomplete rounds hand in
                // 40, 80 and then 100 bytes; only after that is the socket read again.
                held = feed_limit ? std::min(arrived, held + feed_limit) : arrived;
            } else {
                read = true;
            }
        }
        // The call rewrites types and counts, so both descriptors are rebuilt each round. The
        // empty second one is where unconsumed input is reported as EXTRA.
        SecBuffer in_buffers[2] = {{static_cast<ULONG>(held), SECBUFFER_TOKEN, buffer.data()},
                                   {0, SECBUFFER_EMPTY, nullptr}};
        SecBufferDesc in{SECBUFFER_VERSION, 2, in_buffers};
        out_token = {0, SECBUFFER_TOKEN, nullptr};
        attributes = 0;
        status = InitializeSecurityContextA(credentials_in_use, &context_handle, nullptr, client_request_flags, 0,
                                            SECURITY_NATIVE_DREP, &in, 0, nullptr, &out, &attributes, nullptr);
        trace.statuses.push_back(status);
        trace.last_attributes = attributes;
        // A failed call may still produce a token, an alert for the server, which
        // ISC_RET_EXTENDED_ERROR marks. It is sent too, and if that send fails the original error
        // stays the result.
        if ((status == SEC_E_OK || status == SEC_I_CONTINUE_NEEDED ||
             (status < 0 && (attributes & ISC_RET_EXTENDED_ERROR))) &&
            out_token.cbBuffer > 0 && out_token.pvBuffer) {
            const auto* token = static_cast<const unsigned char*>(out_token.pvBuffer);
            trace.last_output.assign(token, token + out_token.cbBuffer);
            const bool ok = connection.send_all(out_token.pvBuffer, out_token.cbBuffer);
            FreeContextBuffer(out_token.pvBuffer);
            if (!ok && status >= 0) {
                status = SEC_E_INTERNAL_ERROR;
                break;
            }
        } else if (out_token.pvBuffer) {
            FreeContextBuffer(out_token.pvBuffer);
        }
        // Nothing is moved, so the next bytes join the partial message directly behind it.
        if (status == SEC_E_INCOMPLETE_MESSAGE)
            continue;
        if (status == SEC_E_OK) {
            // Application data that came with the last flight, and bytes not yet handed in.
            if (in_buffers[1].BufferType == SECBUFFER_EXTRA) {
                ++trace.extra_buffers;
                // EXTRA bytes are the tail of the input, so they start at held - cbBuffer. With
                // held 100, cbBuffer 30 and arrived 120, this takes 70 to 100 and the insert below
                // adds 100 to 120, keeping stream order.
                trace.application_data.assign(buffer.data() + held - in_buffers[1].cbBuffer, buffer.data() + held);
            }
            trace.application_data.insert(trace.application_data.end(), buffer.data() + held, buffer.data() + arrived);
            // receive opens these bytes before it reads the socket; without them the first records
            // would be lost and the sequence broken.
            held_ciphertext = trace.application_data;
            QueryContextAttributesA(&context_handle, SECPKG_ATTR_STREAM_SIZES, &stream_sizes);
            return status;
        }
        if (status < 0)
            break;
        // The continue skips the moves below, so held still covers the same bytes and they go in
        // again with whatever on_incomplete put into the credentials.
        if (status == SEC_I_INCOMPLETE_CREDENTIALS) {
            ++trace.incomplete_credentials;
            if (on_incomplete)
                on_incomplete(*credentials_in_use, context_handle);
            read = false;
            status = SEC_I_CONTINUE_NEEDED;
            continue;
        }
        if (in_buffers[1].BufferType == SECBUFFER_EXTRA) {
            ++trace.extra_buffers;
            const std::size_t rest = in_buffers[1].cbBuffer;
            // Drops the consumed front. With held 100, rest 30 and arrived 120, 70 bytes are
            // consumed, 50 move to the start, arrived becomes 50 and held 30. The ranges can
            // overlap, hence memmove.
            std::memmove(buffer.data(), buffer.data() + held - rest, arrived - (held - rest));
            arrived -= held - rest;
            held = rest;
        } else {
            // The whole input was consumed, so only bytes kept back by feed_limit remain, and held
            // = 0 makes the next round release or read more.
            std::memmove(buffer.data(), buffer.data() + held, arrived - held);
            arrived -= held;
            held = 0;
        }
    }
    // Clearing the flag with the deletion keeps the destructor from deleting the context a second
    // time.
    if (status < 0 && holds_context) {
        DeleteSecurityContext(&context_handle);
        holds_context = false;
    }
    return status;
}

SECURITY_STATUS sspi_client::seal(const std::string& data, std::vector<unsigned char>& record)
{
    // Needs the sizes from a completed handshake. The record gets its largest possible size first,
    // and the data is placed behind the header because EncryptMessage works in place.
    record.assign(stream_sizes.cbHeader + data.size() + stream_sizes.cbTrailer, 0);
    std::memcpy(record.data() + stream_sizes.cbHeader, data.data(), data.size());
    SecBuffer buffers[4] = {
        {stream_sizes.cbHeader, SECBUFFER_STREAM_HEADER, record.data()},
        {static_cast<ULONG>(data.size()), SECBUFFER_DATA, record.data() + stream_sizes.cbHeader},
        {stream_sizes.cbTrailer, SECBUFFER_STREAM_TRAILER, record.data() + stream_sizes.cbHeader + data.size()},
        {0, SECBUFFER_EMPTY, nullptr},
    };
    SecBufferDesc message{SECBUFFER_VERSION, 4, buffers};
    const SECURITY_STATUS status = EncryptMessage(&context_handle, 0, &message, 0);
    // The trailer actually used can be shorter than cbTrailer, so the record is cut to the counts
    // the call wrote back. On failure it keeps its full size.
    if (status == SEC_E_OK)
        record.resize(buffers[0].cbBuffer + buffers[1].cbBuffer + buffers[2].cbBuffer);
    return status;
}

SECURITY_STATUS sspi_client::open_all(std::vector<unsigned char>& held, std::string& plaintext)
{
    SECURITY_STATUS status = SEC_E_OK;
    while (!held.empty()) {
        SecBuffer buffers[4] = {{static_cast<ULONG>(held.size()), SECBUFFER_DATA, held.data()},
                                {0, SECBUFFER_EMPTY, nullptr},
                                {0, SECBUFFER_EMPTY, nullptr},
                                {0, SECBUFFER_EMPTY, nullptr}};
        SecBufferDesc message{SECBUFFER_VERSION, 4, buffers};
        status = DecryptMessage(&context_handle, &message, 0, nullptr);
        // Returning before the erase leaves a partial record in held, to be completed by later
        // bytes. An empty held returns SEC_E_OK without any call.
        if (status == SEC_E_INCOMPLETE_MESSAGE || status < 0)
            return status;
        const SecBuffer* extra = nullptr;
        for (auto& b : buffers) {
            if (b.BufferType == SECBUFFER_DATA)
                plaintext.append(static_cast<const char*>(b.pvBuffer), b.cbBuffer);
            if (b.BufferType == SECBUFFER_EXTRA && !extra)
                extra = &b;
        }
        if (extra) {
            const auto* start = static_cast<const unsigned char*>(extra->pvBuffer);
            held.erase(held.begin(), held.begin() + (start - held.data()));
        } else {
            held.clear();
        }
        if (status == SEC_I_CONTEXT_EXPIRED)
            return status;
    }
    return status;
}

SECURITY_STATUS sspi_client::receive(std::size_t count, std::string& plaintext)
{
    SECURITY_STATUS status = SEC_E_OK;
    std::vector<unsigned char> chunk(65536);
    while (plaintext.size() < count) {
        if (!held_ciphertext.empty()) {
            status = open_all(held_ciphertext, plaintext);
            if (status < 0 && status != SEC_E_INCOMPLETE_MESSAGE)
                return status;
            if (status == SEC_I_CONTEXT_EXPIRED || plaintext.size() >= count)
                return status;
        }
        const long n = connection.receive(chunk.data(), chunk.size());
        if (n <= 0)
            return SEC_E_INTERNAL_ERROR;
        held_ciphertext.insert(held_ciphertext.end(), chunk.data(), chunk.data() + n);
    }
    return status;
}

SECURITY_STATUS sspi_client::close_notify(std::vector<unsigned char>* token)
{
    DWORD type = SCHANNEL_SHUTDOWN;
    SecBuffer control{sizeof(type), SECBUFFER_TOKEN, &type};
    SecBufferDesc control_description{SECBUFFER_VERSION, 1, &control};
    SECURITY_STATUS status = ApplyControlToken(&context_handle, &control_description);
    if (status != SEC_E_OK)
        return status;
    SecBuffer out_token{0, SECBUFFER_TOKEN, nullptr};
    SecBufferDesc out{SECBUFFER_VERSION, 1, &out_token};
    ULONG attributes = 0;
    status = InitializeSecurityContextA(credentials_in_use, &context_handle, nullptr, client_request_flags, 0,
                                        SECURITY_NATIVE_DREP, nullptr, 0, &context_handle, &out, &attributes, nullptr);
    if (out_token.pvBuffer) {
        const auto* p = static_cast<const unsigned char*>(out_token.pvBuffer);
        if (token)
            token->assign(p, p + out_token.cbBuffer);
        connection.send_all(out_token.pvBuffer, out_token.cbBuffer);
        FreeContextBuffer(out_token.pvBuffer);
    }
    return status;
}

} // namespace veltrak::test
