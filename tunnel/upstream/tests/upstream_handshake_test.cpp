// The client handshake against real GOST TLS servers on loopback, and against peers that fail it.
#include "tcp_relay.h"
#include "tcp_test_server.h"
#include "upstream_fixture.h"

#include <boost/asio/steady_timer.hpp>

#include <sys/socket.h>

#include <cstring>
#include <regex>

namespace asio = boost::asio;
using boost::log::trivial::debug;
using boost::log::trivial::error;
using boost::log::trivial::warning;
using namespace std::chrono_literals;

namespace {

const std::regex received_line("[0-9]+ bytes of handshake data received");
const std::regex sent_line("[0-9]+ bytes of handshake data sent");

// The whole line has to fit the pattern, so a message that merely contains it is not counted.
std::size_t count_matching(const std::vector<log_line>& lines, const std::regex& pattern)
{
    std::size_t n = 0;
    for (auto& line : lines)
        n += std::regex_match(line.text, pattern) ? 1 : 0;
    return n;
}

// Whole TLS records at the start of a segment (5-byte header, then the length it gives).
std::size_t records_in(const std::vector<unsigned char>& segment)
{
    std::size_t count = 0;
    std::size_t at = 0;
    while (at + 5 <= segment.size()) {
        // The length is big-endian: bytes 0x01 0x2C give 300, so a record at offset 0 ends at 305.
        // If the segment is shorter than that, the record is not counted.
        std::size_t length = (std::size_t(segment[at + 3]) << 8) | segment[at + 4];
        if (at + 5 + length > segment.size())
            break;
        at += 5 + length;
        ++count;
    }
    return count;
}

// Opens one record the way the first decryption of a session does.
std::string decrypt_first_record(CtxtHandle& context, std::vector<char> bytes)
{
    // Decryption works in place, which is why the bytes are taken by value. The empty buffers give
    // the call room to describe the parts of the record, and the plaintext is then found by type,
    // not by position.
    SecBuffer buffers[4] = {{static_cast<ULONG>(bytes.size()), SECBUFFER_DATA, bytes.data()},
                            {0, SECBUFFER_EMPTY, nullptr},
                            {0, SECBUFFER_EMPTY, nullptr},
                            {0, SECBUFFER_EMPTY, nullptr}};
    SecBufferDesc message{SECBUFFER_VERSION, 4, buffers};
    if (DecryptMessage(&context, &message, 0, nullptr) != SEC_E_OK)
        return "(decryption failed)";
    for (auto& b : buffers)
        if (b.BufferType == SECBUFFER_DATA)
            return std::string(static_cast<char*>(b.pvBuffer), b.cbBuffer);
    return "(no data)";
}

// Waits on the server's connection thread until the client closes.
void read_until_closed(SSL* ssl)
{
    char buffer[256];
    // Discards what arrives; a close or an error makes SSL_read return zero or less and ends the
    // loop.
    while (SSL_read(ssl, buffer, sizeof(buffer)) > 0) {
    }
}

} // namespace

TEST_F(upstream_test, handshake_with_client_certificate_then_server_authenticated)
{
    veltrak::test::tls_test_server server(gost_server());
    acquire_credentials();

    auto result = handshake(server.port());

    ASSERT_TRUE(result.completed);
    EXPECT_EQ(result.calls, 1);
    EXPECT_EQ(result.status, SEC_E_OK) << log.dump() << server.last_error();
    EXPECT_TRUE(log.contains(debug, "Handshake was successful")) << log.dump();
    // The server counts on its own thread and may lag behind the client, so this wait comes before
    // its other results are read.
    ASSERT_TRUE(eventually([&] { return server.handshakes() == 1; }));
    EXPECT_TRUE(server.last_client_cert_present());
    EXPECT_NE(server.last_cipher().find("GOST2012-GOST8912-GOST8912"), std::string::npos) << server.last_cipher();
    EXPECT_GE(count_matching(log.lines(), sent_line), 2u);

    // Checking the server's certificate is a separate step on the finished context. The warnings
    // are examined after it so that they cover this step too.
    EXPECT_EQ(AuthenticateServerCertificate(&context, "localhost"), SEC_E_OK);
    EXPECT_TRUE(lines_from(warning).empty()) << log.dump();
    // The fixture frees the credentials but not the context, so the test deletes it.
    DeleteSecurityContext(&context);
}

TEST_F(upstream_test, application_bytes_of_the_last_flight_reach_the_first_decryption)
{
    auto options = gost_server();
    // Writes as soon as the server's side of the handshake is done, then holds the connection open
    // until the client leaves. The 11 bytes exclude the terminating zero.
    options.behaviour = [](SSL* ssl) {
        SSL_write(ssl, "first words", 11);
        read_until_closed(ssl);
    };
    // The relay is declared after the server and so destroyed first, which closes the connection
    // the server's behaviour is still reading from.
    veltrak::test::tls_test_server server(options);
    // The server's last flight and its first record travel in one segment.
    tcp_relay relay(server.port(), tcp_relay::coalesced{300ms});
    acquire_credentials();

    auto result = handshake(relay.port());

    ASSERT_EQ(result.status, SEC_E_OK) << log.dump();
    EXPECT_TRUE(log.contains(debug, "SECBUFFER_EXTRA")) << log.dump();
    // The logged count must equal the size of the bytes handed to the callback, and decrypting
    // those bytes shows that none were lost or altered on the way.
    EXPECT_TRUE(
        log.contains(debug, std::to_string(result.extra.size()) + " bytes of app data was bundled with handshake data"))
        << log.dump();
    EXPECT_EQ(decrypt_first_record(context, result.extra), "first words");
    DeleteSecurityContext(&context);
}

struct segmenting_case
{
    // Also becomes part of the test's name, where GoogleTest accepts letters, digits and
    // underscores.
    const char* name;
    bool coalesce;
    // What the relay's segments must show for the case to mean anything.
    bool (*segments_show_case)(const std::vector<std::vector<unsigned char>>&);
    // What the client's reads must show.
    bool (*reads_show_case)(std::size_t reads, std::size_t segments);
};

// Found by GoogleTest through the argument's type; without it a failure would print the raw bytes
// of the struct.
void PrintTo(const segmenting_case& c, std::ostream* os)
{
    *os << c.name;
}

class upstream_segmenting_test : public upstream_test, public ::testing::WithParamInterface<segmenting_case>
{
};

TEST_P(upstream_segmenting_test, handshake_completes)
{
    veltrak::test::tls_test_server server(gost_server());
    auto shape = GetParam();
    // The relay can be neither copied nor moved, so a pointer is used to pick the constructor at
    // run time.
    std::unique_ptr<tcp_relay> relay = shape.coalesce
                                           ? std::make_unique<tcp_relay>(server.port(), tcp_relay::coalesced{300ms})
                                           : std::make_unique<tcp_relay>(server.port(), tcp_relay::chunked{7, 2ms});
    acquire_credentials();

    auto result = handshake(relay->port());

    ASSERT_EQ(result.status, SEC_E_OK) << log.dump();
    ASSERT_TRUE(eventually([&] { return server.handshakes() == 1; }));
    EXPECT_TRUE(server.last_client_cert_present());
    auto segments = relay->segments_to_client();
    // Checks the relay first: a handshake that succeeds proves nothing about segmenting if the
    // segments did not have the intended shape.
    EXPECT_TRUE(shape.segments_show_case(segments)) << segments.size() << " segments";
    auto reads = count_matching(log.lines(), received_line);
    EXPECT_TRUE(shape.reads_show_case(reads, segments.size())) << reads << " reads\n" << log.dump();
    DeleteSecurityContext(&context);
}

INSTANTIATE_TEST_SUITE_P(
    server_segments, upstream_segmenting_test,
    ::testing::Values(
        // Each server flight in one segment: several handshake messages are left over after the first
        // and handed in again without a read, so the client reads once per flight.
        segmenting_case{
            "several_messages_in_one_segment", true,
            [](const std::vector<std::vector<unsigned char>>& s) { return !s.empty() && records_in(s.front()) >= 2; },
            [](std::size_t reads, std::size_t segments) { return reads == segments; }},
        // Every message split into 7-byte segments: incomplete messages make the client read again
        // and append, many times per flight.
        segmenting_case{"message_split_over_segments", false,
                        [](const std::vector<std::vector<unsigned char>>& s) {
                            // The last piece of a flight may be shorter than 7 bytes, so this is
                            // an upper limit rather than an exact size.
                            for (auto& segment : s)
                                if (segment.size() > 7)
                                    return false;
                            // Sets a minimum, not an exact count. The reads get the same kind of
                            // limit, since TCP may still join neighbouring segments and give fewer
                            // reads than writes.
                            return s.size() > 20;
                        },
                        [](std::size_t reads, std::size_t) { return reads > 20; }}),
    [](const ::testing::TestParamInfo<segmenting_case>& test) { return std::string(test.param.name); });

// The handshake starts with credentials for a certificate chosen by name, while the server accepts
// another authority. Success therefore needs a change of credentials midway, and the log lines
// show that it took place and in what order.
TEST_F(upstream_test, issuer_list_the_certificate_does_not_match_gets_new_credentials)
{
    use_store(certs().store_two, "Veltrak Test Client");
    auto options = gost_server();
    // Has to be changed before the server is built from these options.
    options.ca_file = certs().ca_foreign; // names and accepts only the foreign authority
    veltrak::test::tls_test_server server(options);
    acquire_credentials();

    auto result = handshake(server.port());

    ASSERT_EQ(result.status, SEC_E_OK) << log.dump() << server.last_error();
    ASSERT_TRUE(eventually([&] { return server.handshakes() == 1; }));
    EXPECT_TRUE(server.last_client_cert_present());
    auto lines = log.lines();
    auto at = std::find_if(lines.begin(), lines.end(), [](const log_line& l) {
        return l.severity == warning && l.text == "SEC_I_INCOMPLETE_CREDENTIALS";
    });
    ASSERT_NE(at, lines.end()) << log.dump();
    // The warning and the three lines after it are read by index, so four entries must exist from
    // here on.
    ASSERT_GE(lines.end() - at, 4) << log.dump();
    EXPECT_EQ(at[1].text, "Certificate chain found");
    EXPECT_EQ(at[2].text, "New schannel credential created");
    // The server data is handed in again: the next thing the client does is answer, not read.
    EXPECT_TRUE(std::regex_match(at[3].text, sent_line)) << log.dump();
    DeleteSecurityContext(&context);
}

TEST_F(upstream_test, server_closing_mid_handshake_fails_it)
{
    // The peer takes the client's first bytes before it returns. Closing a socket with unread data
    // can send a reset, and the client would then not see the end of file expected below.
    veltrak::test::tcp_test_server peer([](int fd) {
        char hello[16384];
        (void)::recv(fd, hello, sizeof(hello), 0);
    });
    acquire_credentials();

    auto result = handshake(peer.port());

    ASSERT_TRUE(result.completed);
    EXPECT_EQ(result.calls, 1);
    EXPECT_EQ(result.status, SEC_E_INTERNAL_ERROR);
    EXPECT_TRUE(log.contains(error, "Error reading data from server: End of file")) << log.dump();
}

// Both handshakes are queued before the context runs, so they share one thread. If the stalled one
// blocked that thread, the other could not finish first.
TEST_F(upstream_test, silent_server_times_out_without_holding_up_other_connections)
{
    // Keeps reading without answering until the client closes, so the client sees neither data nor
    // an end of stream.
    veltrak::test::tcp_test_server silent([](int fd) {
        char buffer[512];
        while (::recv(fd, buffer, sizeof(buffer), 0) > 0) {
        }
    });
    veltrak::test::tls_test_server server(gost_server());
    acquire_credentials();

    handshake_result stalled;
    start_handshake(socket, silent.port(), context, stalled, 5s);
    // Another connection on the same I/O thread, started while the first one waits.
    asio::ip::tcp::socket other_socket(io);
    CtxtHandle other_context{};
    handshake_result other;
    start_handshake(other_socket, server.port(), other_context, other);
    run_io();

    ASSERT_TRUE(stalled.completed);
    EXPECT_EQ(stalled.calls, 1);
    EXPECT_EQ(stalled.status, SEC_E_INTERNAL_ERROR);
    // The lower limit shows that the handshake did not give up early; the upper one leaves 10 s of
    // slack for a slow machine.
    EXPECT_GE(stalled.elapsed, 5s);
    EXPECT_LT(stalled.elapsed, 15s);
    EXPECT_TRUE(log.contains(error, "Handshake timed out after 5 s")) << log.dump();
    // Ending the wait also ends the outstanding read, which must not be reported as a second
    // failure.
    EXPECT_TRUE(log.matching("Error reading data from server").empty()) << log.dump();
    ASSERT_EQ(other.status, SEC_E_OK) << log.dump();
    // Compares points in time, because the two handshakes have different starting moments and
    // their durations alone would not show the order.
    EXPECT_LT(other.finished_at, stalled.finished_at);
    DeleteSecurityContext(&other_context);
}

// Closing the socket under a waiting handshake must still lead to the callback, exactly once and
// with a failure.
TEST_F(upstream_test, socket_closed_by_the_caller_ends_the_exchange_once)
{
    veltrak::test::tcp_test_server silent([](int fd) {
        char buffer[512];
        while (::recv(fd, buffer, sizeof(buffer), 0) > 0) {
        }
    });
    acquire_credentials();

    handshake_result result;
    start_handshake(socket, silent.port(), context, result);
    asio::steady_timer later(io, 200ms);
    // Runs on the same context as the handshake, so the socket is not touched by two threads at
    // once.
    later.async_wait([&](const boost::system::error_code&) { socket.close(); });
    run_io();

    ASSERT_TRUE(result.completed);
    EXPECT_EQ(result.calls, 1);
    EXPECT_NE(result.status, SEC_E_OK);
    // The close comes at about 200 ms, so a result well within 10 s shows that the handshake did
    // not wait for run_io() to reach its 60 s limit.
    EXPECT_LT(result.elapsed, 10s);
    // Exactly one line: the aborted read is reported, and not repeated by a later step.
    EXPECT_EQ(log.matching("Error reading data from server: ").size(), 1u) << log.dump();
}
