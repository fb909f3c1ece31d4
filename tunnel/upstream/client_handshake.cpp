// The client handshake as an asynchronous exchange on the upstream socket: the same calls, passes and
// messages as a blocking loop, but every read and write is a completion handler on the I/O thread, and
// the whole exchange has a time limit.
#include "upstream/sspi_client.h"
#include "upstream/sspi_client_detail.h"
#include "upstream/low_priority.h"
#include "upstream/uninitialized_allocator.h"

#include "platform/cert_selection.h"
#include "platform/handshake_failure.h"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/write.hpp>
#include <boost/log/trivial.hpp>

#include <cstring>
#include <memory>
#include <new>

namespace asio = boost::asio;
using boost::system::error_code;

namespace {

constexpr std::size_t handshake_buffer_size = 0x10000;

bool continues_loop(SECURITY_STATUS status)
{
    return status == SEC_I_CONTINUE_NEEDED || status == SEC_E_INCOMPLETE_MESSAGE ||
           status == SEC_I_INCOMPLETE_CREDENTIALS;
}

// Handshake passes whose signature is made on a token: a token may take long to sign, and the I/O
// thread goes on relaying meanwhile. The token itself serialises its signatures.
asio::thread_pool& token_workers()
{
    static asio::thread_pool pool(2);
    return pool;
}

std::string duration_text(std::chrono::steady_clock::duration d)
{
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
    if (ms % 1000 == 0)
        return std::to_string(ms / 1000) + " s";
    return std::to_string(ms) + " ms";
}

// One handshake in progress. It owns itself through the handlers of its pending read, write and
// timer, and ends by calling `done` once.
class client_handshake : public std::enable_shared_from_this<client_handshake>
{
public:
    client_handshake(asio::ip::tcp::socket& socket, PCredHandle phCreds, PCtxtHandle phContext, handshake_handler done,
                     std::chrono::steady_clock::duration timeLimit)
        : upstream_socket(socket), creds(phCreds), context(phContext), completion_handler(std::move(done)),
          timer(socket.get_executor()), time_limit(timeLimit)
    {}
    ~client_handshake() { release_token(); }

    // First call of the package, which creates the context and yields the ClientHello, then its send.
    void PerformClientHandshake(const std::string& targetName);

private:
    // The exchange proper: passes of read (when needed), package call, send, until a final status.
    void ClientHandshakeLoop(bool readFirst);
    void next_pass();
    void handle_read(const error_code& ec, std::size_t count);
    void call_package();
    // The package call proper, and what follows it on the I/O thread; split so that the call can
    // run on a worker for credentials that sign on a token.
    void invoke_package();
    void after_package();
    void call_package_off_thread();
    void send_token(void (client_handshake::*sent)(const error_code&, std::size_t));
    void handle_first_token_sent(const error_code& ec, std::size_t count);
    void handle_token_sent(const error_code& ec, std::size_t count);
    bool token_went_out(const error_code& ec, std::size_t count, const char* failure);
    // What the status of the last call means for the next pass.
    void after_pass();
    void end_loop();
    void handle_time_limit(const error_code& ec);
    void release_token();
    void delete_context();
    // Reports the outcome once; every failure leaves no context behind.
    void finish(SECURITY_STATUS status, std::vector<char> extra = {});
    void finish_later(SECURITY_STATUS status);
    // The package notes a choice problem per thread: taken right after each call, on that thread.
    void keep_choice_problem();

    asio::ip::tcp::socket& upstream_socket;
    PCredHandle creds;
    PCtxtHandle context;
    handshake_handler completion_handler;
    asio::steady_timer timer;
    std::chrono::steady_clock::duration time_limit;

    bool context_created = false;
    bool timed_out = false;
    bool finished = false;
    bool answered = false; // the server sent at least one byte

    SecBuffer token{0, SECBUFFER_TOKEN, nullptr};              // package-allocated output, kept until sent
    std::vector<char, uninitialized_allocator<char>> received; // received bytes; the first held are not yet consumed
    std::size_t held = 0;
    bool read_first = true; // false: next pass hands the held bytes in again
    SECURITY_STATUS last_status = SEC_I_CONTINUE_NEEDED;
    ULONG last_attributes = 0;   // of the last package call
    bool extra_returned = false; // the package left the last extra_count bytes
    std::size_t extra_count = 0;
    // Why no client certificate could be chosen, noted by the package during this handshake's calls.
    std::string choice_problem;
};

void client_handshake::PerformClientHandshake(const std::string& targetName)
{
    // A note left by an earlier connection that used the same handle is not about this one.
    veltrak::platform::take_handshake_failure(context);
    auto self = shared_from_this();
    timer.expires_after(time_limit);
    timer.async_wait([this, self](const error_code& ec) { handle_time_limit(ec); });

    SecBufferDesc outDesc{SECBUFFER_VERSION, 1, &token};
    ULONG attributes = 0;
    TimeStamp expiry{};
    std::vector<char> target(targetName.begin(), targetName.end());
    target.push_back('\0');
    SECURITY_STATUS status =
        InitializeSecurityContextA(creds, nullptr, target.data(), client_request_flags, 0, SECURITY_NATIVE_DREP,
                                   nullptr, 0, context, &outDesc, &attributes, &expiry);
    keep_choice_problem();
    if (status != SEC_I_CONTINUE_NEEDED) {
        release_token();
        if (status == SEC_E_OK) {
            // A context that finished without a single message exchanged is no handshake at all.
            context_created = true;
            delete_context();
            status = SEC_E_INTERNAL_ERROR;
        }
        finish_later(status);
        return;
    }
    context_created = true;
    if (token.cbBuffer != 0 && token.pvBuffer != nullptr) {
        send_token(&client_handshake::handle_first_token_sent);
        return;
    }
    ClientHandshakeLoop(true);
}

void client_handshake::handle_first_token_sent(const error_code& ec, std::size_t count)
{
    if (token_went_out(ec, count, "Error sending data to server (1)"))
        ClientHandshakeLoop(true);
}

// Common end of both sends: false when the token did not go out and the exchange has finished.
bool client_handshake::token_went_out(const error_code& ec, std::size_t count, const char* failure)
{
    if (timed_out) {
        release_token();
        finish(SEC_E_INTERNAL_ERROR);
        return false;
    }
    // The connection closed its socket under the exchange (its client left, an orderly stop): no
    // failure of the server's, and nothing to say at error.
    if (ec && !upstream_socket.is_open()) {
        BOOST_LOG_TRIVIAL(debug) << "handshake ended: the connection closed (" << ec.message() << ")";
        release_token();
        delete_context();
        finish(SEC_E_INTERNAL_ERROR);
        return false;
    }
    if (ec)
        BOOST_LOG_TRIVIAL(error) << ec.message();
    if (ec || count == 0) {
        BOOST_LOG_TRIVIAL(error) << failure;
        release_token();
        delete_context();
        finish(SEC_E_INTERNAL_ERROR);
        return false;
    }
    BOOST_LOG_TRIVIAL(debug) << count << " bytes of handshake data sent";
    release_token();
    return true;
}

void client_handshake::ClientHandshakeLoop(bool readFirst)
{
    try {
        received.resize(handshake_buffer_size);
    } catch (const std::bad_alloc&) {
        BOOST_LOG_TRIVIAL(error) << "Out of memory (1)";
        delete_context();
        finish(SEC_E_INTERNAL_ERROR);
        return;
    }
    held = 0;
    read_first = readFirst;
    last_status = SEC_I_CONTINUE_NEEDED;
    next_pass();
}

void client_handshake::next_pass()
{
    if (!continues_loop(last_status)) {
        end_loop();
        return;
    }
    if (held == 0 || last_status == SEC_E_INCOMPLETE_MESSAGE) {
        if (read_first) {
            auto self = shared_from_this();
            upstream_socket.async_read_some(
                asio::buffer(received.data() + held, received.size() - held),
                [this, self](const error_code& ec, std::size_t count) { handle_read(ec, count); });
            return;
        }
        // This pass hands the held bytes in again without reading.
        read_first = true;
    }
    call_package();
}

void client_handshake::handle_read(const error_code& ec, std::size_t count)
{
    if (timed_out) {
        finish(SEC_E_INTERNAL_ERROR);
        return;
    }
    if (ec) {
        if (ec == asio::error::eof && !answered)
            veltrak::platform::note_handshake_closed_before_answer(context);
        BOOST_LOG_TRIVIAL(error) << "Error reading data from server: " << ec.message();
        last_status = SEC_E_INTERNAL_ERROR;
        end_loop();
        return;
    }
    if (count == 0) {
        if (!answered)
            veltrak::platform::note_handshake_closed_before_answer(context);
        BOOST_LOG_TRIVIAL(error) << "Server unexpectedly disconnected";
        last_status = SEC_E_INTERNAL_ERROR;
        end_loop();
        return;
    }
    BOOST_LOG_TRIVIAL(debug) << count << " bytes of handshake data received";
    answered = true;
    held += count;
    if (CredentialsSignOnToken(creds)) {
        call_package_off_thread();
        return;
    }
    // The package's work on a server flight (key exchange, signatures) waits for the relay.
    auto self = shared_from_this();
    post_low_priority(upstream_socket.get_executor(), [this, self] {
        if (timed_out) {
            finish(SEC_E_INTERNAL_ERROR);
            return;
        }
        call_package();
    });
}

void client_handshake::call_package()
{
    invoke_package();
    after_package();
}

void client_handshake::call_package_off_thread()
{
    auto self = shared_from_this();
    // The I/O loop runs on until the answer is back, also when the tunnel stops meanwhile.
    auto busy = asio::make_work_guard(upstream_socket.get_executor());
    asio::post(token_workers(), [this, self, busy = std::move(busy)] {
        invoke_package();
        asio::post(upstream_socket.get_executor(), [this, self] {
            if (timed_out) {
                release_token();
                finish(SEC_E_INTERNAL_ERROR);
                return;
            }
            after_package();
        });
    });
}

void client_handshake::invoke_package()
{
    SecBuffer in[2] = {{static_cast<ULONG>(held), SECBUFFER_TOKEN, received.data()}, {0, SECBUFFER_EMPTY, nullptr}};
    SecBufferDesc inDesc{SECBUFFER_VERSION, 2, in};
    token = SecBuffer{0, SECBUFFER_TOKEN, nullptr};
    SecBufferDesc outDesc{SECBUFFER_VERSION, 1, &token};
    last_attributes = 0;
    TimeStamp expiry{};
    last_status = InitializeSecurityContextA(creds, context, nullptr, client_request_flags, 0, SECURITY_NATIVE_DREP,
                                             &inDesc, 0, nullptr, &outDesc, &last_attributes, &expiry);
    keep_choice_problem();
    extra_returned = in[1].BufferType == SECBUFFER_EXTRA;
    extra_count = extra_returned ? std::min<std::size_t>(in[1].cbBuffer, held) : 0;
}

void client_handshake::after_package()
{
    const ULONG attributes = last_attributes;
    bool sends = last_status == SEC_E_OK || last_status == SEC_I_CONTINUE_NEEDED ||
                 (FAILED(last_status) && (attributes & ISC_RET_EXTENDED_ERROR));
    if (sends && token.cbBuffer != 0 && token.pvBuffer != nullptr) {
        // An alert for a failure goes out too, before the failure is reported.
        send_token(&client_handshake::handle_token_sent);
        return;
    }
    release_token();
    after_pass();
}

void client_handshake::send_token(void (client_handshake::*sent)(const error_code&, std::size_t))
{
    auto self = shared_from_this();
    asio::async_write(upstream_socket, asio::buffer(token.pvBuffer, token.cbBuffer),
                      [this, self, sent](const error_code& ec, std::size_t count) { (this->*sent)(ec, count); });
}

void client_handshake::handle_token_sent(const error_code& ec, std::size_t count)
{
    if (token_went_out(ec, count, "Error sending data to server (2)"))
        after_pass();
}

void client_handshake::after_pass()
{
    if (last_status == SEC_E_INCOMPLETE_MESSAGE) {
        next_pass();
        return;
    }
    if (last_status == SEC_E_OK) {
        BOOST_LOG_TRIVIAL(debug) << "Handshake was successful";
        std::vector<char> extra;
        if (extra_returned) {
            BOOST_LOG_TRIVIAL(debug) << "SECBUFFER_EXTRA";
            try {
                extra.assign(received.begin() + (held - extra_count), received.begin() + held);
            } catch (const std::bad_alloc&) {
                BOOST_LOG_TRIVIAL(error) << "Out of memory (2)";
                delete_context();
                finish(SEC_E_INTERNAL_ERROR);
                return;
            }
            BOOST_LOG_TRIVIAL(debug) << extra_count << " bytes of app data was bundled with handshake data";
        }
        received = {};
        finish(SEC_E_OK, std::move(extra));
        return;
    }
    if (FAILED(last_status)) {
        BOOST_LOG_TRIVIAL(error) << "Error 0x" << status_hex(last_status)
                                 << " returned by InitializeSecurityContext (2)";
        end_loop();
        return;
    }
    if (last_status == SEC_I_INCOMPLETE_CREDENTIALS) {
        BOOST_LOG_TRIVIAL(warning) << "SEC_I_INCOMPLETE_CREDENTIALS";
        GetNewClientCredentials(creds, context);
        read_first = false;
        last_status = SEC_I_CONTINUE_NEEDED;
        next_pass();
        return;
    }
    if (extra_returned) {
        std::memmove(received.data(), received.data() + (held - extra_count), extra_count);
        held = extra_count;
    } else {
        held = 0;
    }
    next_pass();
}

void client_handshake::end_loop()
{
    if (FAILED(last_status))
        delete_context();
    received = {};
    finish(last_status);
}

void client_handshake::handle_time_limit(const error_code& ec)
{
    if (ec == asio::error::operation_aborted || finished)
        return;
    timed_out = true;
    BOOST_LOG_TRIVIAL(error) << "Handshake timed out after " << duration_text(time_limit);
    // Only the exchange's own read or write is pending on the socket; its handler ends the exchange.
    error_code ignored;
    upstream_socket.cancel(ignored);
}

void client_handshake::release_token()
{
    if (token.pvBuffer != nullptr)
        FreeContextBuffer(token.pvBuffer);
    token = SecBuffer{0, SECBUFFER_TOKEN, nullptr};
}

void client_handshake::delete_context()
{
    if (!context_created)
        return;
    context_created = false;
    DeleteSecurityContext(context);
}

void client_handshake::finish(SECURITY_STATUS status, std::vector<char> extra)
{
    if (finished)
        return;
    finished = true;
    if (timed_out)
        veltrak::platform::note_handshake_timeout(
            context, static_cast<int>(std::chrono::duration_cast<std::chrono::seconds>(time_limit).count()));
    // The caller treats every status but SEC_E_OK as a failure and never sees this context again.
    if (status != SEC_E_OK)
        delete_context();
    timer.cancel();
    auto done = std::move(completion_handler);
    done(status, std::move(extra), status == SEC_E_OK ? std::string() : std::move(choice_problem));
}

void client_handshake::keep_choice_problem()
{
    std::string problem = veltrak::platform::take_choice_problem();
    if (!problem.empty())
        choice_problem = std::move(problem);
}

void client_handshake::finish_later(SECURITY_STATUS status)
{
    auto self = shared_from_this();
    asio::post(upstream_socket.get_executor(), [this, self, status] { finish(status); });
}

} // namespace

void PerformClientHandshake(asio::ip::tcp::socket& socket, PCredHandle phCreds, const std::string& targetName,
                            PCtxtHandle phContext, handshake_handler done,
                            std::chrono::steady_clock::duration timeLimit)
{
    std::make_shared<client_handshake>(socket, phCreds, phContext, std::move(done), timeLimit)
        ->PerformClientHandshake(targetName);
}
