// --status: the JSON lines the control panel reads, for good and failing connections.
#include "e2e_fixture.h"

#include <gtest/gtest.h>

#include <csignal>

#include <signal.h>

#include <algorithm>
#include <sstream>

using namespace e2e;

namespace {

// The tests run a tunnel with `--status` against a local GOST upstream, drive connections through
// it and compare its standard output with the exact event text. Most of them stop the tunnel with
// SIGTERM first, so that the output is complete, and then keep just the lines that start as an
// event. Byte counts are checked against the sizes the test itself sent. The remaining cases cover
// statistics during an open connection, a failed start and a run without the option.
std::vector<std::string> event_lines(const std::string& output)
{
    std::vector<std::string> events;
    std::istringstream lines(output);
    for (std::string line; std::getline(lines, line);)
        if (line.rfind("{\"event\":", 0) == 0)
            events.push_back(line);
    return events;
}

std::string joined(const std::vector<std::string>& lines)
{
    std::string all;
    for (const auto& line : lines)
        all += line + "\n";
    return all;
}

// Works on its own copy of the profile and replaces its extra arguments, so arguments set there
// earlier are lost; other fields can still be changed on the result.
tunnel_profile with_status(tunnel_profile profile)
{
    profile.extra_args = {"--status"};
    return profile;
}

// The order matters: the final statistics line is complete only when the process has ended, so the
// output is read after the wait. A SIGTERM must also give exit status 0.
std::vector<std::string> stop_and_read_events(profile_tunnel& tunnel)
{
    tunnel.signal(SIGTERM);
    EXPECT_EQ(tunnel.wait(), 0);
    return event_lines(tunnel.standard_output());
}

} // namespace

TEST(StatusEvents, GoodConnectionsAreOpenedClosedAndCounted)
{
    gost_upstream upstream;
    profile_tunnel tunnel(with_status(upstream.profile()));
    // Rebuilt here for its length alone, since the header counts towards `bytes_up` along with the
    // 5000 bytes of payload. Ids 1 and 2 both have one digit, so one length fits both exchanges.
    const std::string header = exchange_header(1, 5000, 70000, 16384, "notify");
    // The exchanges run one after the other, so they become connections 1 and 2. The second uses
    // TLS on the local side and must still report the same counts, which shows that the payload is
    // counted and not the TLS records.
    for (int id : {1, 2}) {
        const exchange_result r = run_exchange(upstream, tunnel.port(), id == 1 ? local_mode::plain : local_mode::tls12,
                                               id, 5000, 70000, 16384);
        ASSERT_EQ(r.download_received, r.download_expected);
    }
    const auto events = stop_and_read_events(tunnel);
    const std::string all = joined(events);

    // Six is the least possible: one listening line, two opens, two closes and the final
    // statistics. Periodic statistics may add more.
    ASSERT_GE(events.size(), 6u) << all;
    EXPECT_EQ(events.front(), "{\"event\":\"listening\",\"local\":\"127.0.0.1:" + std::to_string(tunnel.port()) +
                                  "\",\"remote\":\"127.0.0.1:" + std::to_string(upstream.server->port()) + "\"}");
    EXPECT_NE(all.find("{\"event\":\"open\",\"conn\":1,\"peer\":\"127.0.0.1:"), std::string::npos) << all;
    const std::string up = std::to_string(header.size() + 5000);
    for (int conn : {1, 2})
        EXPECT_NE(all.find("{\"event\":\"close\",\"conn\":" + std::to_string(conn) + ",\"bytes_up\":" + up +
                           ",\"bytes_down\":70000}"),
                  std::string::npos)
            << all;
    EXPECT_EQ(all.find("\"error\""), std::string::npos) << all;
    // The totals are the sums over both connections: twice the header plus 5000 up, and 2 × 70000
    // = 140000 down.
    EXPECT_EQ(events.back(), "{\"event\":\"stats\",\"active\":0,\"total\":2,\"failed\":0,\"bytes_up\":" +
                                 std::to_string(2 * (header.size() + 5000)) + ",\"bytes_down\":140000}");
}

TEST(StatusEvents, FailingConnectionTellsItsErrorAndCountsAsFailed)
{
    gost_upstream upstream;
    tunnel_profile profile = with_status(upstream.profile());
    profile.cn = "other.example"; // the server's certificate names localhost
    profile_tunnel tunnel(profile);
    {
        local_client client(tunnel.port(), local_mode::plain);
        client.send_all("GET / HTTP/1.0\r\n\r\n");
        // The client has to see its connection end within 20 s, so a refused server doesn't leave
        // it hanging.
        EXPECT_TRUE(client.ends_within(std::chrono::seconds(20)));
    }
    const auto events = stop_and_read_events(tunnel);
    const std::string all = joined(events);

    const auto error = std::find_if(events.begin(), events.end(), [](const std::string& line) {
        return line.rfind("{\"event\":\"error\",\"conn\":1,\"text\":\"", 0) == 0;
    });
    ASSERT_NE(error, events.end()) << all;
    // The same text the standard error stream carries.
    EXPECT_NE(error->find(tunnel.standard_error()), std::string::npos) << *error;
    // The client did send an 18-byte request, but the count stays 0 because none of it was passed
    // on to the rejected server.
    EXPECT_NE(all.find("{\"event\":\"close\",\"conn\":1,\"bytes_up\":0,\"bytes_down\":0}"), std::string::npos) << all;
    EXPECT_EQ(events.back(),
              "{\"event\":\"stats\",\"active\":0,\"total\":1,\"failed\":1,\"bytes_up\":0,\"bytes_down\":0}");
}

TEST(StatusEvents, StatsAreToldWhileAConnectionStaysOpen)
{
    gost_upstream upstream;
    profile_tunnel tunnel(with_status(upstream.profile()));
    local_client client(tunnel.port(), local_mode::plain);
    client.send_all(exchange_header(1, 100, 0, 100, "wait"));
    client.send_payload(2, 100);
    // Confirms that the upload has reached the upstream before any statistics are looked for, so
    // the connection is known to be in use.
    ASSERT_FALSE(upstream.state.upload_digest(1).empty());

    // The text stops before the byte count, as that number depends on the header's length and on
    // when the line is written.
    const std::string expected = "{\"event\":\"stats\",\"active\":1,\"total\":1,\"failed\":0,\"bytes_up\":";
    // The output is polled while the tunnel runs, because the line must appear without a stop or a
    // close to set it off.
    EXPECT_TRUE(veltrak::test::eventually([&] { return tunnel.standard_output().find(expected) != std::string::npos; },
                                          std::chrono::seconds(10)))
        << tunnel.standard_output();
    client.close();
}

// Standard output carries the events and the settings report's records, nothing bare: a program
// reading it parses every line.
TEST(StatusEvents, EveryLineOfStandardOutputIsAnEventOrARecord)
{
    gost_upstream upstream;
    profile_tunnel tunnel(with_status(upstream.profile()));
    local_client client(tunnel.port(), local_mode::plain);
    client.send_all(exchange_header(1, 100, 100, 100, "notify"));
    client.send_payload(2, 100);
    EXPECT_EQ(payload_digest(3, 100), client.receive_digest(100).first);
    client.close();
    tunnel.signal(SIGTERM);
    EXPECT_EQ(0, tunnel.wait());
    std::istringstream lines(tunnel.standard_output());
    int count = 0;
    for (std::string line; std::getline(lines, line);) {
        // Counting the events keeps the test from passing on empty output, where the loop would
        // check nothing.
        count += line.rfind("{\"event\":\"", 0) == 0 ? 1 : 0;
        EXPECT_TRUE(line.rfind("{\"event\":\"", 0) == 0 || line.rfind("[", 0) == 0) << line;
    }
    EXPECT_GT(count, 2);
}

// A second tunnel on the port of the first cannot listen: an error of the process, conn 0.
struct busy_port_directory : profile_directory
{
    using profile_directory::profile_directory;
    // Makes the base's port readable, so that the test can wait on it. Both processes are launched
    // from this one directory and so get the same port.
    unsigned short port() const { return local_port; }
};

TEST(StatusEvents, StartFailureIsAnErrorOfTheProcess)
{
    gost_upstream upstream;
    busy_port_directory dir(with_status(upstream.profile()));
    veltrak::test::tunnel_process first(dir.launch());
    // The first tunnel must hold the port before the second starts; otherwise either of them could
    // win it.
    ASSERT_TRUE(first.wait_listening(dir.port(), std::chrono::seconds(10)));
    veltrak::test::tunnel_process second(dir.launch());
    EXPECT_EQ(second.wait(), 1);

    const auto events = event_lines(second.standard_output());
    ASSERT_FALSE(events.empty()) << second.standard_output();
    // The error has to be the very first event: a listening line ahead of it would claim a port
    // the process never got.
    EXPECT_EQ(events.front().rfind("{\"event\":\"error\",\"conn\":0,\"text\":\"", 0), 0u) << events.front();
    EXPECT_NE(second.standard_error().find("Error: "), std::string::npos);
}

TEST(StatusEvents, OffByDefault)
{
    gost_upstream upstream;
    profile_tunnel tunnel(upstream.profile());
    // Traffic is passed on purpose, so that the tunnel has a connection it could report; the
    // result of the exchange itself is not checked here.
    run_exchange(upstream, tunnel.port(), local_mode::plain, 1, 10, 10, 10);
    EXPECT_TRUE(stop_and_read_events(tunnel).empty()) << tunnel.standard_output();
}
