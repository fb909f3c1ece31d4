// Peers that break the protocol: every case ends in a failure status, never a crash, a hang or
// plaintext. Scripted peers stand in where no real server would send such bytes.

#include "sspi_test_client.h"

#include "tcp_test_server.h"
#include "test_certs.h"
#include "tls_test_server.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <ostream>
#include <string>

using namespace veltrak::test;

namespace {

// Reads the ClientHello, then sends `reply` and optionally closes.
tcp_test_server::handler scripted(std::string reply)
{
    return [reply](int fd) {
        char hello[4096];
        if (::recv(fd, hello, sizeof(hello), 0) <= 0)
            return;
        if (!reply.empty())
            ::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL);
        ::shutdown(fd, SHUT_WR);
        while (::recv(fd, hello, sizeof(hello), 0) > 0) {
        }
    };
}

struct scripted_case
{
    const char* name;
    std::string reply;
    bool alert_expected; // the layer answers with an alert (extended error)
};

void PrintTo(const scripted_case& c, std::ostream* os)
{
    *os << c.name;
}

class scripted_server : public ::testing::TestWithParam<scripted_case>
{
protected:
    void SetUp() override { ASSERT_EQ(SEC_E_OK, acquire_client_credentials(nullptr, credentials)); }
    void TearDown() override { FreeCredentialsHandle(&credentials); }
    CredHandle credentials{};
};

TEST_P(scripted_server, handshake_fails_cleanly)
{
    tcp_test_server server(scripted(GetParam().reply));
    sspi_client client(server.port(), "localhost");
    handshake_trace trace;
    const SECURITY_STATUS status = client.handshake(credentials, trace);
    EXPECT_LT(status, 0);
    EXPECT_NE(SEC_E_OK, status);
    EXPECT_FALSE(client.has_context());
    if (GetParam().alert_expected) {
        EXPECT_TRUE(trace.last_attributes & ISC_RET_EXTENDED_ERROR);
        ASSERT_FALSE(trace.last_output.empty());
        EXPECT_EQ(21, trace.last_output[0]); // an alert record
    }
}

INSTANTIATE_TEST_SUITE_P(
    replies, scripted_server,
    ::testing::Values(scripted_case{"not_tls", "HTTP/1.1 400 Bad Request\r\n\r\n", false},
                      scripted_case{"oversized_record", std::string("\x16\x03\x03\xff\xff", 5) + std::string(64, 'x'),
                                    false},
                      scripted_case{"truncated_then_closed", std::string("\x16\x03\x03\x00\x40\x02\x00", 7), false},
                      scripted_case{"closed_at_once", "", false},
                      scripted_case{"unexpected_application_data",
                                    std::string("\x17\x03\x03\x00\x10", 5) + std::string(16, 'A'), true},
                      scripted_case{"garbled_server_hello",
                                    std::string("\x16\x03\x03\x00\x08\x02\x00\x00\x04\x03\x03\xff\xff", 13), true},
                      scripted_case{"fatal_alert", std::string("\x15\x03\x03\x00\x02\x02\x28", 7), false}),
    [](const auto& test) { return std::string(test.param.name); });

TEST(bad_input, truncated_server_hello_is_incomplete_before_the_peer_closes)
{
    CredHandle credentials{};
    ASSERT_EQ(SEC_E_OK, acquire_client_credentials(nullptr, credentials));
    tcp_test_server server(scripted(std::string("\x16\x03\x03\x00\x40\x02\x00", 7)));
    sspi_client client(server.port(), "localhost");
    handshake_trace trace;
    EXPECT_EQ(SEC_E_INTERNAL_ERROR, client.handshake(credentials, trace)); // the read sees the end
    ASSERT_GE(trace.statuses.size(), 2u);
    EXPECT_EQ(SEC_E_INCOMPLETE_MESSAGE, trace.statuses[1]);
    FreeCredentialsHandle(&credentials);
}

class bad_records : public ::testing::Test
{
protected:
    void SetUp() override
    {
        certs = &generated_test_certs();
        ASSERT_EQ(SEC_E_OK, acquire_client_credentials(nullptr, credentials));
    }
    void TearDown() override { FreeCredentialsHandle(&credentials); }

    // A GOST server that, after the handshake, writes `raw` on the socket past OpenSSL.
    SECURITY_STATUS open_raw(const std::string& raw, std::string& plaintext)
    {
        tls_server_options o;
        o.cert_file = certs->server_gost_chain;
        o.key_file = certs->server_gost_key;
        o.max_version = TLS1_2_VERSION;
        o.behaviour = [raw](SSL* ssl) {
            ::send(SSL_get_fd(ssl), raw.data(), raw.size(), MSG_NOSIGNAL);
            char b[16];
            ::recv(SSL_get_fd(ssl), b, sizeof(b), 0);
        };
        tls_test_server server(o);
        sspi_client client(server.port(), "localhost");
        handshake_trace trace;
        if (client.handshake(credentials, trace) != SEC_E_OK)
            return SEC_E_INTERNAL_ERROR;
        return client.receive(1, plaintext);
    }

    const test_certs* certs = nullptr;
    CredHandle credentials{};
};

TEST_F(bad_records, garbage_oversized_and_forged_records_fail_without_plaintext)
{
    const std::string cases[] = {
        "this is not a TLS record at all",
        std::string("\x17\x03\x03\x48\x01", 5) + std::string(100, 'z'), // longer than TLS allows
        std::string("\x17\x03\x03\x00\x20", 5) + std::string(32, 'q'),  // forged body
        std::string("\x17\x03\x03\x00\x00", 5),                         // empty body
        std::string("\x16\x03\x03\x00\x10", 5) + std::string(16, 'h'),  // forged handshake
    };
    for (const std::string& raw : cases) {
        std::string plaintext;
        const SECURITY_STATUS status = open_raw(raw, plaintext);
        EXPECT_LT(status, 0) << raw.size();
        EXPECT_TRUE(plaintext.empty()) << raw.size();
    }
}

TEST_F(bad_records, truncated_record_then_close_is_incomplete_then_ends)
{
    std::string plaintext;
    // Five header bytes announcing 100, then only 10 and the end of the stream.
    const SECURITY_STATUS status = open_raw(std::string("\x17\x03\x03\x00\x64", 5) + std::string(10, 't'), plaintext);
    EXPECT_EQ(SEC_E_INTERNAL_ERROR, status); // the test client's read sees the end while incomplete
    EXPECT_TRUE(plaintext.empty());
}

TEST(bad_input, handles_that_are_not_ours_are_refused)
{
    CtxtHandle context{12345, 678};
    CredHandle credentials{1, 2};
    SecBuffer buffer{0, SECBUFFER_DATA, nullptr};
    SecBufferDesc description{SECBUFFER_VERSION, 1, &buffer};
    EXPECT_EQ(SEC_E_INVALID_HANDLE, DecryptMessage(&context, &description, 0, nullptr));
    EXPECT_EQ(SEC_E_INVALID_HANDLE, EncryptMessage(&context, 0, &description, 0));
    EXPECT_EQ(SEC_E_INVALID_HANDLE, DeleteSecurityContext(&context));
    EXPECT_EQ(SEC_E_INVALID_HANDLE, FreeCredentialsHandle(&credentials));
    EXPECT_EQ(SEC_E_INVALID_HANDLE, DecryptMessage(nullptr, &description, 0, nullptr));
    EXPECT_EQ(FALSE, CertCloseStore(&buffer, 0));
}

} // namespace
