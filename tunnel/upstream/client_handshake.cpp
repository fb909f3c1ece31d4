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
        : socket_(socket), phCreds_(phCreds), phContext_(phContext), done_(std::move(done)),
          timer_(socket.get_executor()), time_limit_(timeLimit)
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

    asio::ip::tcp::socket& socket_;
    PCredHandle phCreds_;
    PCtxtHandle phContext_;
    handshake_handler done_;
    asio::steady_timer timer_;
    std::chrono::steady_clock::duration time_limit_;

    bool context_created_ = false;
    bool timed_out_ = false;
    bool finished_ = false;

    SecBuffer token_{0, SECBUFFER_TOKEN, nullptr};            // package-allocated output, kept until sent
    std::vector<char, uninitialized_allocator<char>> buffer_; // received bytes; the first held_ are not yet consumed
    std::size_t held_ = 0;
    bool read_ = true; // false: next pass hands the held bytes in again
    SECURITY_STATUS status_ = SEC_I_CONTINUE_NEEDED;
    ULONG attributes_ = 0;        // of the last package call
    bool extra_returned_ = false; // the package left the last extra_count_ bytes
    std::size_t extra_count_ = 0;
    // Why no client certificate could be chosen, noted by the package during this handshake's calls.
    std::string choice_problem_;
};

void client_handshake::PerformClientHandshake(const std::string& targetName)
{
    // A note left by an earlier connection that used the same handle is not about this one.
    veltrak::platform::take_handshake_failure(phContext_);
    auto self = shared_from_this();
    timer_.expires_after(time_limit_);
    timer_.async_wait([this, self](const error_code& ec) { handle_time_limit(ec); });

    SecBufferDesc outDesc{SECBUFFER_VERSION, 1, &token_};
    ULONG attributes = 0;
    TimeStamp expiry{};
    std::vector<char> target(targetName.begin(), targetName.end());
    target.push_back('\0');
    SECURITY_STATUS status =
        InitializeSecurityContextA(phCreds_, nullptr, target.data(), client_request_flags, 0, SECURITY_NATIVE_DREP,
                                   nullptr, 0, phContext_, &outDesc, &attributes, &expiry);
    keep_choice_problem();
    if (status != SEC_I_CONTINUE_NEEDED) {
        release_token();
        if (status == SEC_E_OK) {
            // A context that finished without a single message exchanged is no handshake at all.
            context_created_ = true;
            delete_context();
            status = SEC_E_INTERNAL_ERROR;
        }
        finish_later(status);
        return;
    }
    context_created_ = true;
    if (token_.cbBuffer != 0 && token_.pvBuffer != nullptr) {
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
    if (timed_out_) {
        release_token();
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
        buffer_.resize(handshake_buffer_size);
    } catch (const std::bad_alloc&) {
        BOOST_LOG_TRIVIAL(error) << "Out of memory (1)";
        delete_context();
        finish(SEC_E_INTERNAL_ERROR);
        return;
    }
    held_ = 0;
    read_ = readFirst;
    status_ = SEC_I_CONTINUE_NEEDED;
    next_pass();
}

void client_handshake::next_pass()
{
    if (!continues_loop(status_)) {
        end_loop();
        return;
    }
    if (held_ == 0 || status_ == SEC_E_INCOMPLETE_MESSAGE) {
        if (read_) {
            auto self = shared_from_this();
            socket_.async_read_some(asio::buffer(buffer_.data() + held_, buffer_.size() - held_),
                                    [this, self](const error_code& ec, std::size_t count) { handle_read(ec, count); });
            return;
        }
        // This pass hands the held bytes in again without reading.
        read_ = true;
    }
    call_package();
}

void client_handshake::handle_read(const error_code& ec, std::size_t count)
{
    if (timed_out_) {
        finish(SEC_E_INTERNAL_ERROR);
        return;
    }
    if (ec) {
        BOOST_LOG_TRIVIAL(error) << "Error reading data from server: " << ec.message();
        status_ = SEC_E_INTERNAL_ERROR;
        end_loop();
        return;
    }
    if (count == 0) {
        BOOST_LOG_TRIVIAL(error) << "Server unexpectedly disconnected";
        status_ = SEC_E_INTERNAL_ERROR;
        end_loop();
        return;
    }
    BOOST_LOG_TRIVIAL(debug) << count << " bytes of handshake data received";
    held_ += count;
    if (CredentialsSignOnToken(phCreds_)) {
        call_package_off_thread();
        return;
    }
    // The package's work on a server flight (key exchange, signatures) waits for the relay.
    auto self = shared_from_this();
    post_low_priority(socket_.get_executor(), [this, self] {
        if (timed_out_) {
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
    auto busy = asio::make_work_guard(socket_.get_executor());
    asio::post(token_workers(), [this, self, busy = std::move(busy)] {
        invoke_package();
        asio::post(socket_.get_executor(), [this, self] {
            if (timed_out_) {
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
    SecBuffer in[2] = {{static_cast<ULONG>(held_), SECBUFFER_TOKEN, buffer_.data()}, {0, SECBUFFER_EMPTY, nullptr}};
    SecBufferDesc inDesc{SECBUFFER_VERSION, 2, in};
    token_ = SecBuffer{0, SECBUFFER_TOKEN, nullptr};
    SecBufferDesc outDesc{SECBUFFER_VERSION, 1, &token_};
    attributes_ = 0;
    TimeStamp expiry{};
    status_ = InitializeSecurityContextA(phCreds_, phContext_, nullptr, client_request_flags, 0, SECURITY_NATIVE_DREP,
                                         &inDesc, 0, nullptr, &outDesc, &attributes_, &expiry);
    keep_choice_problem();
    extra_returned_ = in[1].BufferType == SECBUFFER_EXTRA;
    extra_count_ = extra_returned_ ? std::min<std::size_t>(in[1].cbBuffer, held_) : 0;
}

void client_handshake::after_package()
{
    const ULONG attributes = attributes_;
    bool sends = status_ == SEC_E_OK || status_ == SEC_I_CONTINUE_NEEDED ||
                 (FAILED(status_) && (attributes & ISC_RET_EXTENDED_ERROR));
    if (sends && token_.cbBuffer != 0 && token_.pvBuffer != nullptr) {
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
    asio::async_write(socket_, asio::buffer(token_.pvBuffer, token_.cbBuffer),
                      [this, self, sent](const error_code& ec, std::size_t count) { (this->*sent)(ec, count); });
}

void client_handshake::handle_token_sent(const error_code& ec, std::size_t count)
{
    if (token_went_out(ec, count, "Error sending data to server (2)"))
        after_pass();
}

void client_handshake::after_pass()
{
    if (status_ == SEC_E_INCOMPLETE_MESSAGE) {
        next_pass();
        return;
    }
    if (status_ == SEC_E_OK) {
        BOOST_LOG_TRIVIAL(debug) << "Handshake was successful";
        std::vector<char> extra;
        if (extra_returned_) {
            BOOST_LOG_TRIVIAL(debug) << "SECBUFFER_EXTRA";
            try {
                extra.assign(buffer_.begin() + (held_ - extra_count_), buffer_.begin() + held_);
            } catch (const std::bad_alloc&) {
                BOOST_LOG_TRIVIAL(error) << "Out of memory (2)";
                delete_context();
                finish(SEC_E_INTERNAL_ERROR);
                return;
            }
            BOOST_LOG_TRIVIAL(debug) << extra_count_ << " bytes of app data was bundled with handshake data";
        }
        buffer_ = {};
        finish(SEC_E_OK, std::move(extra));
        return;
    }
    if (FAILED(status_)) {
        BOOST_LOG_TRIVIAL(error) << "Error 0x" << status_hex(status_) << " returned by InitializeSecurityContext (2)";
        end_loop();
        return;
    }
    if (status_ == SEC_I_INCOMPLETE_CREDENTIALS) {
        BOOST_LOG_TRIVIAL(warning) << "SEC_I_INCOMPLETE_CREDENTIALS";
        GetNewClientCredentials(phCreds_, phContext_);
        read_ = false;
        status_ = SEC_I_CONTINUE_NEEDED;
        next_pass();
        return;
    }
    if (extra_returned_) {
        std::memmove(buffer_.data(), buffer_.data() + (held_ - extra_count_), extra_count_);
        held_ = extra_count_;
    } else {
        held_ = 0;
    }
    next_pass();
}

void client_handshake::end_loop()
{
    if (FAILED(status_))
        delete_context();
    buffer_ = {};
    finish(status_);
}

void client_handshake::handle_time_limit(const error_code& ec)
{
    if (ec == asio::error::operation_aborted || finished_)
        return;
    timed_out_ = true;
    BOOST_LOG_TRIVIAL(error) << "Handshake timed out after " << duration_text(time_limit_);
    // Only the exchange's own read or write is pending on the socket; its handler ends the exchange.
    error_code ignored;
    socket_.cancel(ignored);
}

void client_handshake::release_token()
{
    if (token_.pvBuffer != nullptr)
        FreeContextBuffer(token_.pvBuffer);
    token_ = SecBuffer{0, SECBUFFER_TOKEN, nullptr};
}

void client_handshake::delete_context()
{
    if (!context_created_)
        return;
    context_created_ = false;
    DeleteSecurityContext(phContext_);
}

void client_handshake::finish(SECURITY_STATUS status, std::vector<char> extra)
{
    if (finished_)
        return;
    finished_ = true;
    if (timed_out_)
        veltrak::platform::note_handshake_timeout(
            phContext_, static_cast<int>(std::chrono::duration_cast<std::chrono::seconds>(time_limit_).count()));
    // The caller treats every status but SEC_E_OK as a failure and never sees this context again.
    if (status != SEC_E_OK)
        delete_context();
    timer_.cancel();
    auto done = std::move(done_);
    done(status, std::move(extra), status == SEC_E_OK ? std::string() : std::move(choice_problem_));
}

void client_handshake::keep_choice_problem()
{
    std::string problem = veltrak::platform::take_choice_problem();
    if (!problem.empty())
        choice_problem_ = std::move(problem);
}

void client_handshake::finish_later(SECURITY_STATUS status)
{
    auto self = shared_from_this();
    asio::post(socket_.get_executor(), [this, self, status] { finish(status); });
}

} // namespace

void PerformClientHandshake(asio::ip::tcp::socket& socket, PCredHandle phCreds, const std::string& targetName,
                            PCtxtHandle phContext, handshake_handler done,
                            std::chrono::steady_clock::duration timeLimit)
{
    std::make_shared<client_handshake>(socket, phCreds, phContext, std::move(done), timeLimit)
        ->PerformClientHandshake(targetName);
}
