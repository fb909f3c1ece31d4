// A remote server that misbehaves, at each stage of the session: the bridge in question ends within
// its bound, its client receives only what the server really sealed (in order, nothing after the
// fault), other connections carry on and the process keeps running.
#include "descriptor_baseline.h"
#include "loopback_client.h"
#include "robust_profile.h"
#include "scripted_upstream.h"

#include <gtest/gtest.h>

#include <future>
#include <random>

using namespace std::chrono_literals;
using veltrak::test::eventually;

namespace {

const std::string hello = "hello upstream\n";
const std::string first = "first record: everything in it reaches the client\n";
const std::string second = "second record\n";
const std::string ack = "ack\n";

std::string random_bytes(std::size_t n, unsigned seed)
{
    std::mt19937 random(seed);
    std::string bytes(n, '\0');
    for (auto& b : bytes)
        b = static_cast<char>(random());
    return bytes;
}

// Handshake, the client's hello, one record the client acknowledges: from here on the connection
// relays and the first record is known to have reached the client.
bool relay_established(upstream_connection& c)
{
    return c.handshake() && c.read_until(hello) && c.write(first) && c.read_until(ack);
}

// Long enough that only the tunnel can end the connection within a case's bound.
constexpr auto hold_open = 40s;

enum class client_end {
    either, // the connection never carried data
    clean,
    reset,
};

struct upstream_fault
{
    const char* name;
    scripted_upstream::script script;
    std::string delivered;      // what the client must receive, exactly
    std::string may_follow;     // legitimate bytes that may arrive behind it
    std::chrono::seconds bound; // the tunnel ends the client's connection within this
    // How the client sees the end: a server that ended cleanly gives an end of stream; a stream the
    // tunnel had to cut gives a reset, so that the cut does not pass for a complete reply.
    client_end end = client_end::either;
};

std::vector<upstream_fault> upstream_faults()
{
    return {
        {"ResetInsteadOfServerHello",
         [](upstream_connection& c) {
             c.read_raw();
             c.reset();
         },
         "", "", 10s},
        {"TextInsteadOfServerHello",
         [](upstream_connection& c) {
             c.read_raw();
             c.send_raw("HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n");
             c.stay_silent(hold_open);
         },
         "", "", 10s},
        {"HandshakeRecordOfGarbage",
         [](upstream_connection& c) {
             c.read_raw();
             c.send_raw(std::string("\x16\x03\x03\x00\x40", 5) + random_bytes(64, 1));
             c.stay_silent(hold_open);
         },
         "", "", 10s},
        {"ResetDuringRelay",
         [](upstream_connection& c) {
             if (relay_established(c))
                 c.reset();
         },
         first, "", 10s, client_end::reset},
        {"GarbageRecordAfterHandshake",
         [](upstream_connection& c) {
             if (!relay_established(c))
                 return;
             c.send_raw(std::string("\x17\x03\x03\x01\xfb", 5) + random_bytes(0x1fb, 2));
             c.stay_silent(hold_open);
         },
         first, "", 10s, client_end::reset},
        {"TextAfterHandshake",
         [](upstream_connection& c) {
             if (!relay_established(c))
                 return;
             c.send_raw("HTTP/1.1 200 OK\r\n\r\nnot a TLS record at all");
             c.stay_silent(hold_open);
         },
         first, "", 10s, client_end::reset},
        {"TruncatedRecordThenSilenceThenClose",
         [](upstream_connection& c) {
             if (!relay_established(c))
                 return;
             const std::string record = c.seal(second);
             c.send_raw(record.substr(0, record.size() / 2));
             c.stay_silent(3s);
         },
         first, "", 13s, client_end::reset},
        {"RecordLengthBeyondTlsLimit",
         [](upstream_connection& c) {
             if (!relay_established(c))
                 return;
             c.send_raw(std::string("\x17\x03\x03\xff\xff", 5) + random_bytes(0xffff, 3));
             c.stay_silent(hold_open);
         },
         first, "", 10s, client_end::reset},
        {"RecordWithFlippedBit",
         [](upstream_connection& c) {
             if (!relay_established(c))
                 return;
             std::string record = c.seal(second);
             record[record.size() / 2] ^= 0x10;
             c.send_raw(record);
             c.stay_silent(hold_open);
         },
         first, "", 10s, client_end::reset},
        {"FloodOfTinyRecords",
         [](upstream_connection& c) {
             if (!relay_established(c))
                 return;
             std::string flood;
             for (int i = 0; i < 20000; ++i)
                 flood += c.seal(".");
             c.send_raw(flood + c.seal(second));
             c.stay_silent(5s);
             c.send_raw(c.close_notify());
         },
         first + std::string(20000, '.') + second, "", 15s, client_end::clean},
        {"CloseNotifyRightBehindData",
         [](upstream_connection& c) {
             if (!relay_established(c))
                 return;
             // Sealed one after the other: the record numbers must follow the order on the wire.
             std::string records = c.seal(second);
             records += c.close_notify();
             c.send_raw(records);
             c.stay_silent(hold_open);
         },
         first + second, "", 10s, client_end::clean},
        {"RenegotiationRequest",
         [](upstream_connection& c) {
             if (!relay_established(c))
                 return;
             SSL_renegotiate(c.ssl());
             SSL_do_handshake(c.ssl());
             c.write(second);
             c.stay_silent(3s);
             SSL_shutdown(c.ssl());
         },
         first, second, 13s},
    };
}

void PrintTo(const upstream_fault& fault, std::ostream* out)
{
    *out << fault.name;
}

class UpstreamFault : public testing::TestWithParam<upstream_fault>
{
};

TEST_P(UpstreamFault, EndsOnlyThisConnectionAndDeliversNothingCorrupted)
{
    const upstream_fault& fault = GetParam();
    scripted_upstream upstream(veltrak::test::generated_test_certs());
    veltrak::test::profile_tunnel tunnel(robust_profile(upstream.port()));
    const descriptor_baseline baseline(tunnel);

    // A connection that is open before the fault and must survive it.
    loopback_client bystander(tunnel.port());
    ASSERT_EQ(echo_failure(bystander, plain_payload(1000, 7), 10s), "");

    upstream.push(fault.script);
    const int accepted_before = upstream.accepted();
    auto faulty = std::async(std::launch::async, [&] {
        loopback_client client(tunnel.port());
        client.send_all(hello);
        // Acknowledging the first record lets the server go on to the fault only once it arrived.
        return client.read_until_close(fault.bound + 5s, fault.delivered.empty() ? "" : first, ack);
    });

    // Once the faulty connection has taken the script, other connections move data while the
    // fault plays out.
    ASSERT_TRUE(eventually([&] { return upstream.accepted() > accepted_before; }, 10s));
    EXPECT_EQ(echo_failure(bystander, plain_payload(20000, 8), 10s), "");
    EXPECT_EQ(echo_failure(tunnel.port(), plain_payload(20000, 9), 10s), "");

    const loopback_client::until_close result = faulty.get();
    EXPECT_TRUE(result.closed) << "the tunnel kept the connection open for " << result.waited.count() << " ms\n";
    EXPECT_LE(result.waited, fault.bound);
    if (fault.end != client_end::either) {
        EXPECT_EQ(result.reset, fault.end == client_end::reset);
    }
    const bool as_expected = result.data == fault.delivered ||
                             (!fault.may_follow.empty() && result.data == fault.delivered + fault.may_follow);
    EXPECT_TRUE(as_expected) << "the client received " << result.data.size() << " bytes: \""
                             << result.data.substr(0, 200) << "\"\n";

    EXPECT_EQ(echo_failure(bystander, plain_payload(5000, 10), 10s), "");
    bystander.close();
    // The tunnel waits for the server after the bystander's end; the echo ends a session once it
    // has been quiet for the upstream connection's 20 s receive bound.
    EXPECT_TRUE(baseline.settles(30s));
}

INSTANTIATE_TEST_SUITE_P(Robustness, UpstreamFault, testing::ValuesIn(upstream_faults()),
                         [](const testing::TestParamInfo<upstream_fault>& test) { return test.param.name; });

} // namespace
