// The close-notify at the end of an established upstream session.
#include "tcp_relay.h"
#include "upstream_fixture.h"

#include <openssl/ssl.h>

#include <atomic>
#include <regex>

using boost::log::trivial::debug;
using boost::log::trivial::error;

TEST_F(upstream_test, close_notify_reaches_the_server)
{
    // Written by the server's thread and polled by the test, hence atomic. It is declared before
    // the server, which holds a reference to it through the lambda, and so is destroyed after it.
    std::atomic<bool> close_notify_received{false};
    auto options = gost_server();
    options.behaviour = [&close_notify_received](SSL* ssl) {
        char buffer[256];
        // SSL_read stops returning positive values on a close-notify as well as on a broken
        // connection, so the end of the loop alone proves nothing; the shutdown flag read next
        // tells the two apart.
        while (SSL_read(ssl, buffer, sizeof(buffer)) > 0) {
        }
        close_notify_received = (SSL_get_shutdown(ssl) & SSL_RECEIVED_SHUTDOWN) != 0;
    };
    veltrak::test::tls_test_server server(options);
    acquire_credentials();
    ASSERT_EQ(handshake(server.port()).status, SEC_E_OK) << log.dump();

    EXPECT_EQ(DisconnectFromServer(socket, &creds, &context), SEC_E_OK) << log.dump();

    auto sent = log.matching("Sending Close Notify. ");
    ASSERT_EQ(sent.size(), 1u) << log.dump();
    EXPECT_EQ(sent[0].severity, debug);
    // The first digit must not be zero, so a line reporting "0 bytes" fails the match.
    EXPECT_TRUE(
        std::regex_match(sent[0].text, std::regex("Sending Close Notify. [1-9][0-9]* bytes of handshake data sent")))
        << sent[0].text;
    // The server's reading thread ends on the close-notify, not on a closed socket: the socket stays open.
    EXPECT_TRUE(eventually([&] { return close_notify_received.load(); }));
    DeleteSecurityContext(&context);
}

// The client connects through a relay so that the test can break the connection without the TLS
// server taking part and sending a close-notify of its own.
TEST_F(upstream_test, close_notify_to_a_server_that_has_gone_is_logged_as_failure)
{
    veltrak::test::tls_test_server server(gost_server());
    tcp_relay relay(server.port());
    acquire_credentials();
    ASSERT_EQ(handshake(relay.port()).status, SEC_E_OK) << log.dump();
    // The connection is reset under the client, and the client has noticed.
    relay.abort();
    char byte;
    boost::system::error_code ec;
    // Blocks until the reset has arrived. Without this wait the short write of the close-notify
    // could still be accepted by the local socket buffer and count as sent.
    while (!ec)
        socket.read_some(boost::asio::buffer(&byte, 1), ec);
    ASSERT_EQ(ec, boost::asio::error::connection_reset);

    auto status = DisconnectFromServer(socket, &creds, &context);

    auto failures = log.matching(" sending close notify");
    ASSERT_EQ(failures.size(), 1u) << log.dump();
    EXPECT_EQ(failures[0].severity, error);
    // This line carries the status in signed decimal, as std::to_string prints it, unlike the
    // "Error 0x" lines of the authentication.
    EXPECT_EQ(failures[0].text, "Error " + std::to_string(status) + " sending close notify");
    EXPECT_NE(status, SEC_E_OK);
    EXPECT_TRUE(log.matching("Sending Close Notify. ").empty()) << log.dump();
    DeleteSecurityContext(&context);
}
