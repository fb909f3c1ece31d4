// Sealing and opening of application records against OpenSSL servers, as the bridge uses them.

#include "client_credentials_fixture.h"
#include "sspi_test_client.h"

#include "platform/tls_record_framing.h"
#include "test_certs.h"
#include "tls_test_server.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <ostream>
#include <string>

using namespace veltrak::test;

namespace {

// Seals and opens records through sspi_client against an OpenSSL server pinned to one suite, and
// checks sizes, forgery, splitting, closing and key update. Each test takes its options from
// server_for, sets a server callback where an echo is not enough, and completes the handshake
// before it touches records. Tests that need raw records collect whole ones with read_records,
// starting from what the handshake left in held(), and open them with open_once or open_all. A
// suite_case row gives the protocol version, suite and certificate family; the parameterised tests
// run over all rows and the others pick a row by index.
struct suite_case
{
    const char* name;
    bool gost;
    int version;
    const char* suite;
};

// GoogleTest finds this overload by argument-dependent lookup and prints the name for a failing
// parameter instead of its raw bytes.
void PrintTo(const suite_case& c, std::ostream* os)
{
    *os << c.name;
}

// The TEST_F cases below use rows 0, 1, 3 and 5 by position, so inserting or reordering rows
// changes which suite they run. The key update test needs row 5 to stay a TLS 1.3 suite.
const suite_case all_suites[] = {
    {"gost8912", true, TLS1_2_VERSION, "GOST2012-GOST8912-GOST8912"},
    {"kuznyechik", true, TLS1_2_VERSION, "GOST2012-KUZNYECHIK-KUZNYECHIKOMAC"},
    {"magma", true, TLS1_2_VERSION, "GOST2012-MAGMA-MAGMAOMAC"},
    {"tls12_aes_cbc", false, TLS1_2_VERSION, "ECDHE-RSA-AES256-SHA384"},
    {"tls12_aes_gcm", false, TLS1_2_VERSION, "ECDHE-RSA-AES128-GCM-SHA256"},
    {"tls13_aes_gcm", false, TLS1_3_VERSION, "TLS_AES_128_GCM_SHA256"},
};

// The step of 7 modulo 61 makes the text repeat only every 61 bytes, so lost or shifted bytes show
// up in a comparison. With seed 'a', index 9 gives 63 % 61 = 2, hence 'c'.
std::string pattern(std::size_t size, char seed)
{
    std::string text(size, '\0');
    for (std::size_t i = 0; i < size; ++i)
        text[i] = static_cast<char>(seed + i * 7 % 61);
    return text;
}

// Raw bytes from the socket until they hold `records` whole records.
std::vector<unsigned char> read_records(tcp_client& socket, std::vector<unsigned char> bytes, int records)
{
    // Each round counts again from the first byte, because a record cut short last time may now be
    // whole. The result may also hold more records than asked for, or a partial one at the end.
    for (;;) {
        std::size_t offset = 0;
        int whole = 0;
        std::size_t size = 0;
        while (offset < bytes.size() && veltrak::platform::frame_record(bytes.data() + offset, bytes.size() - offset,
                                                                        size) == veltrak::platform::framing::complete) {
            offset += size;
            ++whole;
        }
        if (whole >= records)
            return bytes;
        unsigned char chunk[65536];
        const long n = socket.receive(chunk, sizeof(chunk));
        // End of stream, time-out and error all return what has arrived, possibly fewer records
        // than asked for, so callers check the size or let the opening fail.
        if (n <= 0)
            return bytes;
        bytes.insert(bytes.end(), chunk, chunk + n);
    }
}

// Makes a single DecryptMessage call and leaves the four descriptors as the call rewrote them, so
// a test can look at DATA, EXTRA and MISSING. The record is decrypted in place, so data must be
// writable and outlive any use of the buffers.
SECURITY_STATUS open_once(CtxtHandle& context, unsigned char* data, std::size_t size, SecBuffer (&buffers)[4])
{
    buffers[0] = {static_cast<ULONG>(size), SECBUFFER_DATA, data};
    buffers[1] = buffers[2] = buffers[3] = {0, SECBUFFER_EMPTY, nullptr};
    SecBufferDesc message{SECBUFFER_VERSION, 4, buffers};
    return DecryptMessage(&context, &message, 0, nullptr);
}

// Returns the first match as a pointer into the caller's array. The next open_once on that array
// overwrites what it points to, so look the buffer up again after each call.
const SecBuffer* find(const SecBuffer (&buffers)[4], ULONG type)
{
    for (const SecBuffer& b : buffers)
        if (b.BufferType == type)
            return &b;
    return nullptr;
}

class records : public client_credentials_fixture
{
protected:
    tls_server_options server_for(const suite_case& c)
    {
        tls_server_options o;
        o.cert_file = c.gost ? certs->server_gost_chain : certs->server_rsa_chain;
        o.key_file = c.gost ? certs->server_gost_key : certs->server_rsa_key;
        // Equal minimum and maximum leave the server no other version to negotiate.
        o.min_version = o.max_version = c.version;
        // OpenSSL configures TLS 1.3 suites separately from the cipher list of earlier versions,
        // so the name has to go into the matching option.
        if (c.version == TLS1_3_VERSION)
            o.ciphersuites = c.suite;
        else
            o.cipher_list = c.suite;
        return o;
    }
};

class every_suite : public records, public ::testing::WithParamInterface<suite_case>
{
};

TEST_P(every_suite, records_up_to_the_maximum_round_trip_within_the_stated_sizes)
{
    tls_test_server server(server_for(GetParam()));
    sspi_client client(server.port(), "localhost");
    handshake_trace trace;
    ASSERT_EQ(SEC_E_OK, client.handshake(credentials, trace));
    const SecPkgContext_StreamSizes sizes = client.sizes();
    EXPECT_EQ(5u, sizes.cbHeader);
    EXPECT_EQ(16384u, sizes.cbMaximumMessage);

    // The sizes run from one byte to 16384, the cbMaximumMessage checked above. All go over one
    // connection, so each record also depends on the sequence state left by the one before.
    for (std::size_t size :
         {std::size_t(1), std::size_t(15), std::size_t(1000), std::size_t(9009), std::size_t(16384)}) {
        const std::string data = pattern(size, 'a');
        std::vector<unsigned char> record;
        ASSERT_EQ(SEC_E_OK, client.seal(data, record)) << size;
        // The stated sizes are an upper bound: header, data and trailer must fit in cbHeader +
        // size + cbTrailer. The next check demands at least one byte beyond header and data, since
        // an authenticated record cannot be that short.
        EXPECT_LE(record.size(), sizes.cbHeader + size + sizes.cbTrailer) << size;
        EXPECT_GT(record.size(), size + sizes.cbHeader) << size;
        // The 1 and 15 byte cases have fewer than 16 plaintext bytes to compare.
        if (size >= 16) {
            EXPECT_NE(0, std::memcmp(record.data() + 5, data.data(), 16)) << "plaintext left in the sealed record";
        }
        ASSERT_TRUE(client.send(record));
        std::string echoed;
        ASSERT_EQ(SEC_E_OK, client.receive(size, echoed)) << size;
        EXPECT_EQ(data, echoed) << size;
    }
}

TEST_P(every_suite, corrupted_record_fails_and_yields_no_plaintext)
{
    tls_server_options o = server_for(GetParam());
    o.behaviour = [](SSL* ssl) {
        // The read after the write blocks until the client sends or closes, which keeps the server
        // inside the callback while the test works on the record.
        SSL_write(ssl, "secret words", 12);
        char b[16];
        SSL_read(ssl, b, sizeof(b));
    };
    tls_test_server server(o);
    sspi_client client(server.port(), "localhost");
    handshake_trace trace;
    ASSERT_EQ(SEC_E_OK, client.handshake(credentials, trace));
    // TLS 1.3 servers send two session tickets first; the words are the last record.
    const int expected = GetParam().version == TLS1_3_VERSION ? 3 : 1;
    std::vector<unsigned char> bytes = read_records(client.socket(), client.held(), expected);
    ASSERT_GT(bytes.size(), 20u);
    // The changed byte lies behind the last record's 5-byte header, so the record still frames as
    // whole and the failure has to come from the integrity check.
    bytes[bytes.size() - 3] ^= 0x5a;

    std::string plaintext;
    std::vector<unsigned char> held = bytes;
    const SECURITY_STATUS status = client.open_all(held, plaintext);
    EXPECT_LT(status, 0);
    EXPECT_EQ(std::string::npos, plaintext.find("secret"));
    const std::string raw(bytes.begin(), bytes.end());
    EXPECT_EQ(std::string::npos, raw.find("secret"));
    std::vector<unsigned char> record;
    EXPECT_LT(client.seal("more", record), 0) << "a context that saw a forged record stays failed";
}

// The row names become part of the test names, so they must be unique and use only letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(suites, every_suite, ::testing::ValuesIn(all_suites),
                         [](const auto& test) { return std::string(test.param.name); });

TEST_F(records, two_records_in_one_buffer_open_one_after_the_other)
{
    tls_server_options o = server_for(all_suites[0]);
    o.behaviour = [](SSL* ssl) {
        SSL_write(ssl, "first", 5);
        SSL_write(ssl, "second", 6);
        char b[16];
        SSL_read(ssl, b, sizeof(b));
    };
    tls_test_server server(o);
    sspi_client client(server.port(), "localhost");
    handshake_trace trace;
    ASSERT_EQ(SEC_E_OK, client.handshake(credentials, trace));
    // The two SSL_write calls make two records, and both must be in the buffer before the first
    // open, or there would be no second record to report as EXTRA.
    std::vector<unsigned char> bytes = read_records(client.socket(), client.held(), 2);

    SecBuffer buffers[4];
    ASSERT_EQ(SEC_E_OK, open_once(client.context(), bytes.data(), bytes.size(), buffers));
    const SecBuffer* data = find(buffers, SECBUFFER_DATA);
    const SecBuffer* extra = find(buffers, SECBUFFER_EXTRA);
    ASSERT_NE(nullptr, data);
    ASSERT_NE(nullptr, extra);
    EXPECT_EQ("first", std::string(static_cast<char*>(data->pvBuffer), data->cbBuffer));
    // The plaintext is opened in place, inside the record.
    EXPECT_GE(static_cast<unsigned char*>(data->pvBuffer), bytes.data());
    EXPECT_LT(static_cast<unsigned char*>(data->pvBuffer), bytes.data() + bytes.size());
    // EXTRA has to reach exactly to the end of the input: a shorter one would lose bytes of the
    // second record, a longer one would point outside the buffer.
    EXPECT_EQ(bytes.data() + bytes.size(), static_cast<unsigned char*>(extra->pvBuffer) + extra->cbBuffer);

    std::vector<unsigned char> second(static_cast<unsigned char*>(extra->pvBuffer),
                                      static_cast<unsigned char*>(extra->pvBuffer) + extra->cbBuffer);
    // This call refills the same descriptors, so data and extra from the first open no longer
    // describe the first record and data is looked up anew.
    ASSERT_EQ(SEC_E_OK, open_once(client.context(), second.data(), second.size(), buffers));
    data = find(buffers, SECBUFFER_DATA);
    ASSERT_NE(nullptr, data);
    EXPECT_EQ("second", std::string(static_cast<char*>(data->pvBuffer), data->cbBuffer));
    EXPECT_EQ(nullptr, find(buffers, SECBUFFER_EXTRA));
}

TEST_F(records, split_record_is_incomplete_until_whole)
{
    tls_server_options o = server_for(all_suites[1]);
    // Declared before the server because the callback holds it by reference; locals are destroyed
    // in reverse order, so it outlives the server object.
    const std::string data = pattern(16384, 'k');
    o.behaviour = [&data](SSL* ssl) {
        SSL_write(ssl, data.data(), static_cast<int>(data.size()));
        char b[16];
        SSL_read(ssl, b, sizeof(b));
    };
    tls_test_server server(o);
    sspi_client client(server.port(), "localhost");
    handshake_trace trace;
    ASSERT_EQ(SEC_E_OK, client.handshake(credentials, trace));
    std::vector<unsigned char> bytes = read_records(client.socket(), client.held(), 1);
    ASSERT_GT(bytes.size(), 16384u);

    // The parts are an incomplete header, exactly the header, a cut in the body, and all but the
    // last byte.
    for (std::size_t part : {std::size_t(3), std::size_t(5), std::size_t(9000), bytes.size() - 1}) {
        // Every attempt gets its own copy, so the ciphertext in bytes stays untouched for the
        // final open.
        std::vector<unsigned char> piece(bytes.begin(), bytes.begin() + part);
        SecBuffer buffers[4];
        EXPECT_EQ(SEC_E_INCOMPLETE_MESSAGE, open_once(client.context(), piece.data(), piece.size(), buffers)) << part;
        const SecBuffer* missing = find(buffers, SECBUFFER_MISSING);
        ASSERT_NE(nullptr, missing);
        // The record length sits in the last two of the five header bytes, so with 3 bytes the
        // missing count cannot be known exactly and only its presence is checked. With all but one
        // byte present it must be 1.
        if (part >= 5) {
            EXPECT_EQ(bytes.size() - part, missing->cbBuffer) << part;
        }
    }
    SecBuffer buffers[4];
    // Opening the whole record now shows that the four incomplete attempts did not advance the
    // context's sequence state.
    ASSERT_EQ(SEC_E_OK, open_once(client.context(), bytes.data(), bytes.size(), buffers));
    const SecBuffer* opened = find(buffers, SECBUFFER_DATA);
    ASSERT_NE(nullptr, opened);
    EXPECT_EQ(data, std::string(static_cast<char*>(opened->pvBuffer), opened->cbBuffer));
}

TEST_F(records, server_close_notify_expires_the_context_after_the_data_before_it)
{
    tls_server_options o = server_for(all_suites[0]);
    o.behaviour = [](SSL* ssl) {
        SSL_write(ssl, "last words", 10);
        SSL_shutdown(ssl);
    };
    tls_test_server server(o);
    sspi_client client(server.port(), "localhost");
    handshake_trace trace;
    ASSERT_EQ(SEC_E_OK, client.handshake(credentials, trace));
    // Two records are awaited, the data and the close-notify alert, so that open_all meets both in
    // one run.
    std::vector<unsigned char> bytes = read_records(client.socket(), client.held(), 2);
    std::string plaintext;
    EXPECT_EQ(SEC_I_CONTEXT_EXPIRED, client.open_all(bytes, plaintext));
    EXPECT_EQ("last words", plaintext);
    // The tunnel answers with its own close-notify on the expired context.
    std::vector<unsigned char> token;
    EXPECT_EQ(SEC_E_OK, client.close_notify(&token));
    EXPECT_FALSE(token.empty());
    // 21 is the TLS content type of an alert. The conditional is needed because EXPECT_FALSE does
    // not end the test, and indexing an empty vector would be undefined.
    EXPECT_EQ(21, token.empty() ? 0 : token[0]);
}

TEST_F(records, client_close_notify_reaches_the_server)
{
    // Atomic because the server callback sets it and the test body reads it. The check at the end
    // relies on stop() returning only after the callback has finished.
    std::atomic<bool> closed{false};
    tls_server_options o = server_for(all_suites[1]);
    o.behaviour = [&closed](SSL* ssl) {
        char b[64];
        while (SSL_read(ssl, b, sizeof(b)) > 0) {
        }
        // The loop drops the return value of the last read, so 0 is passed in its place, and the
        // received-shutdown flag serves as a second sign that the alert arrived.
        closed = SSL_get_error(ssl, 0) == SSL_ERROR_ZERO_RETURN || (SSL_get_shutdown(ssl) & SSL_RECEIVED_SHUTDOWN);
    };
    tls_test_server server(o);
    {
        // The inner scope destroys the client, and with it the socket, before the server is
        // stopped.
        sspi_client client(server.port(), "localhost");
        handshake_trace trace;
        ASSERT_EQ(SEC_E_OK, client.handshake(credentials, trace));
        std::vector<unsigned char> token;
        EXPECT_EQ(SEC_E_OK, client.close_notify(&token));
        ASSERT_FALSE(token.empty());
        EXPECT_EQ(21, token[0]); // an alert record
        unsigned char b[16];
        client.socket().receive(b, sizeof(b)); // the server closes after it
    }
    server.stop();
    EXPECT_TRUE(closed);
}

TEST_F(records, tls13_key_update_is_answered_ahead_of_the_next_record)
{
    tls_server_options o = server_for(all_suites[5]);
    o.behaviour = [](SSL* ssl) {
        char b[64];
        if (SSL_read(ssl, b, sizeof(b)) <= 0)
            return;
        // SSL_key_update only schedules the message; the SSL_write after it sends the KeyUpdate
        // ahead of "updated". The client must therefore switch its read key before it can open
        // that text, and the request obliges it to answer with a KeyUpdate of its own.
        SSL_key_update(ssl, SSL_KEY_UPDATE_REQUESTED);
        SSL_write(ssl, "updated", 7);
        echo_behaviour(ssl);
    };
    tls_test_server server(o);
    sspi_client client(server.port(), "localhost");
    handshake_trace trace;
    ASSERT_EQ(SEC_E_OK, client.handshake(credentials, trace));
    std::vector<unsigned char> record;
    ASSERT_EQ(SEC_E_OK, client.seal("one", record));
    ASSERT_TRUE(client.send(record));
    std::string words;
    ASSERT_EQ(SEC_E_OK, client.receive(7, words));
    EXPECT_EQ("updated", words);

    ASSERT_EQ(SEC_E_OK, client.seal("two", record));
    // A lone record for "two" takes 5 header bytes, 3 of text and 17 for the inner content type
    // and the 16-byte tag, 25 in all. Anything above that is the reply in front of it, which must
    // still fit within the stated header and trailer sizes.
    EXPECT_GT(record.size(), 5u + 3u + 17u) << "the KeyUpdate reply travels with the record";
    EXPECT_LE(record.size(), client.sizes().cbHeader + 3u + client.sizes().cbTrailer);
    ASSERT_TRUE(client.send(record));
    std::string echoed;
    ASSERT_EQ(SEC_E_OK, client.receive(3, echoed));
    EXPECT_EQ("two", echoed);
}

TEST_F(records, sealing_refuses_oversized_data_and_short_trailers_without_harm)
{
    tls_test_server server(server_for(all_suites[3]));
    sspi_client client(server.port(), "localhost");
    handshake_trace trace;
    ASSERT_EQ(SEC_E_OK, client.handshake(credentials, trace));
    const SecPkgContext_StreamSizes sizes = client.sizes();

    // 16385 is one byte over the maximum message, while the header and trailer have full room, so
    // only the data size can be the cause of the refusal.
    std::vector<unsigned char> big(5 + 16385 + sizes.cbTrailer);
    SecBuffer buffers[4] = {{5, SECBUFFER_STREAM_HEADER, big.data()},
                            {16385, SECBUFFER_DATA, big.data() + 5},
                            {sizes.cbTrailer, SECBUFFER_STREAM_TRAILER, big.data() + 5 + 16385},
                            {0, SECBUFFER_EMPTY, nullptr}};
    SecBufferDesc message{SECBUFFER_VERSION, 4, buffers};
    EXPECT_EQ(SEC_E_INVALID_PARAMETER, EncryptMessage(&client.context(), 0, &message, 0));

    // Here the data is small but the trailer has 2 bytes, too few for this suite's MAC and
    // padding.
    std::vector<unsigned char> small(5 + 10 + 2);
    SecBuffer tight[4] = {{5, SECBUFFER_STREAM_HEADER, small.data()},
                          {10, SECBUFFER_DATA, small.data() + 5},
                          {2, SECBUFFER_STREAM_TRAILER, small.data() + 15},
                          {0, SECBUFFER_EMPTY, nullptr}};
    SecBufferDesc tight_message{SECBUFFER_VERSION, 4, tight};
    EXPECT_EQ(SEC_E_BUFFER_TOO_SMALL, EncryptMessage(&client.context(), 0, &tight_message, 0));

    std::vector<unsigned char> record;
    // A refused call must not use up a sequence number, or the server would reject this record and
    // no echo would come back.
    ASSERT_EQ(SEC_E_OK, client.seal("fine after", record));
    ASSERT_TRUE(client.send(record));
    std::string echoed;
    EXPECT_EQ(SEC_E_OK, client.receive(10, echoed));
    EXPECT_EQ("fine after", echoed);
}

} // namespace
