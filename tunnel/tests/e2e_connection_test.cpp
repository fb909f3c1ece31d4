// Connections through the tunnel from start to end: several at once beside a silent one, the server
// ending the session in its different ways, the local client closing, the orderly stop on a signal,
// and the end of accepting after an accept error.
#include "e2e_fixture.h"

#include "eventually.h"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <dirent.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <signal.h>

#include <cstdio>
#include <fstream>
#include <future>
#include <sstream>
#include <set>
#include <thread>

using namespace e2e;

namespace {

// How long the tunnel waits for a quiet server after a local end of stream, with slack.
constexpr std::chrono::milliseconds reply_idle_bound = std::chrono::seconds(60 + 20);

TEST(Connections, RunAtOnceWithOwnNumbersWhileOneClientStaysSilent)
{
    gost_upstream upstream;
    profile_tunnel tunnel(upstream.profile());
    local_client silent(tunnel.port(), local_mode::plain); // connection 1: connects, never sends

    const auto started = std::chrono::steady_clock::now();
    std::vector<std::future<exchange_result>> running;
    const local_mode modes[] = {local_mode::plain, local_mode::tls12, local_mode::tls13, local_mode::plain};
    for (int i = 0; i < 4; ++i) {
        running.push_back(std::async(std::launch::async, [&, i] {
            return run_exchange(upstream, tunnel.port(), modes[i], 100 + i, 1 << 20, (1 << 20) + i, 16384);
        }));
    }
    for (auto& r : running) {
        exchange_result result = r.get();
        EXPECT_EQ(result.upload_received, result.upload_sent);
        EXPECT_EQ(result.download_received, result.download_expected);
        EXPECT_TRUE(result.ended);
    }
    // Far below the silent client's time bound: nobody waited for it.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30));

    // Sending nothing, it waits for a server that speaks first: it is served in plain mode.
    const std::string as_plain = "the local client sends nothing: plain, for a server that speaks first (1)";
    ASSERT_TRUE(veltrak::test::eventually([&] { return tunnel.log().find(as_plain) != std::string::npos; },
                                          std::chrono::seconds(20)))
        << "the tunnel never served the silent client";
    silent.close();
    tunnel.signal(SIGTERM);
    ASSERT_EQ(tunnel.wait(), 0);
    const std::string log = tunnel.log();
    EXPECT_NE(log.find(as_plain), std::string::npos);
    for (int number = 1; number <= 5; ++number) {
        const std::string suffix = " (" + std::to_string(number) + ")";
        EXPECT_NE(log.find("start new connection with number " + std::to_string(number) + suffix), std::string::npos)
            << number;
        if (number > 1) {
            EXPECT_NE(log.find("isContextInit: 1" + suffix), std::string::npos) << number;
        }
    }
    EXPECT_EQ(occurrences(log, "bridge::~bridge()"), 6u) << "five served, one waiting in the accept";
}

struct server_end_case
{
    const char* end;
    local_mode mode;
    const char* logged; // what the tunnel logs about the server's end
};

class ServerEnd : public ::testing::TestWithParam<server_end_case>
{
};

TEST_P(ServerEnd, EverythingSentReachesTheLocalClientThenTheBridgeCloses)
{
    gost_upstream upstream;
    profile_tunnel tunnel(upstream.profile());
    // Small records: the last one and the server's end arrive together.
    exchange_result r = run_exchange(upstream, tunnel.port(), GetParam().mode, 7, 5000, 50001, 1000, GetParam().end);
    EXPECT_EQ(r.upload_received, r.upload_sent);
    EXPECT_EQ(r.download_bytes, 50001u);
    EXPECT_EQ(r.download_received, r.download_expected);
    EXPECT_TRUE(r.ended);

    tunnel.signal(SIGTERM);
    ASSERT_EQ(tunnel.wait(), 0);
    const std::string log = tunnel.log();
    EXPECT_NE(log.find(GetParam().logged), std::string::npos) << log.substr(0, 4000);
    EXPECT_NE(log.find("close upstream (1)"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Ends, ServerEnd,
                         ::testing::Values(server_end_case{"notify", local_mode::plain, "SEC_I_CONTEXT_EXPIRED (1)"},
                                           server_end_case{"corked", local_mode::plain, "SEC_I_CONTEXT_EXPIRED (1)"},
                                           server_end_case{"corked", local_mode::tls12, "SEC_I_CONTEXT_EXPIRED (1)"},
                                           server_end_case{"fin", local_mode::plain, "End of file (1)"},
                                           server_end_case{"fin", local_mode::tls13, "End of file (1)"}),
                         [](const ::testing::TestParamInfo<server_end_case>& test) {
                             return std::string(test.param.end) + "_" + to_string(test.param.mode);
                         });

class LocalClose : public ::testing::TestWithParam<local_mode>
{
};

TEST_P(LocalClose, SendsTheCloseNotifyUpstream)
{
    gost_upstream upstream;
    profile_tunnel tunnel(upstream.profile());
    {
        local_client client(tunnel.port(), GetParam());
        client.send_all(exchange_header(3, 100, 200, 16384, "wait"));
        client.send_payload(6, 100);
        EXPECT_EQ(client.receive_digest(200).second, 200u);
        client.close();
        // A plain client's close cannot be told from the end of its sending side: the tunnel waits
        // for the server, and ends the session once it has been quiet for the idle bound.
        EXPECT_EQ(upstream.state.close_notify(3, reply_idle_bound), 1);
    }
    tunnel.signal(SIGTERM);
    ASSERT_EQ(tunnel.wait(), 0);
    const std::string log = tunnel.log();
    EXPECT_NE(log.find("isContextInit: 1 (1)"), std::string::npos);
    EXPECT_EQ(log.find("Error"), std::string::npos) << "a local close is no error";
}

INSTANTIATE_TEST_SUITE_P(Modes, LocalClose, ::testing::Values(local_mode::plain, local_mode::tls12),
                         [](const ::testing::TestParamInfo<local_mode>& test) { return to_string(test.param); });

struct first_line_case
{
    int log_level;
    bool logged; // the first line of a chunk appears in the log
};

class FirstLine : public ::testing::TestWithParam<first_line_case>
{
};

TEST_P(FirstLine, OfEachChunkIsLoggedAtDebugOnly)
{
    gost_upstream upstream;
    tunnel_profile profile = upstream.profile();
    profile.log_level = GetParam().log_level;
    profile_tunnel tunnel(profile);
    {
        local_client client(tunnel.port(), local_mode::plain);
        client.send_all(exchange_header(4, 0, 5, 5, "wait") + "Second: line\r\n");
        // The server answers only after it has the first chunk: the next one is a read of its own.
        EXPECT_EQ(client.receive_digest(5).second, 5u);
        client.send_all("no line end\n");
        client.close();
    }
    // The last chunk is unanswered, so the tunnel would wait for the server's reply: the stop ends it,
    // once both chunks have reached the server.
    ASSERT_TRUE(upstream.state.trailing_reaches(4, std::string("Second: line\r\nno line end\n").size()))
        << "the server never got both chunks";
    // Past the write: a stop while a record is still being written sends no close-notify.
    ASSERT_TRUE(tunnel.wait_idle(std::chrono::seconds(10))) << "the tunnel never came to rest";
    tunnel.signal(SIGTERM);
    ASSERT_EQ(tunnel.wait(), 0);
    EXPECT_EQ(upstream.state.close_notify(4), 1);
    const std::string log = tunnel.log();
    const bool first_line = log.find("(debug)\t: XFER 4 0 5 5 wait (1)\n") != std::string::npos;
    EXPECT_EQ(first_line, GetParam().logged) << log.substr(0, 3000);
    EXPECT_EQ(log.find("Second: line"), std::string::npos);
    EXPECT_EQ(log.find("\t: no line end"), std::string::npos);
    if (GetParam().logged) {
        EXPECT_EQ(occurrences(log, "Encrypt "), 2u) << "two chunks, two records";
    }
}

INSTANTIATE_TEST_SUITE_P(LogLevels, FirstLine,
                         ::testing::Values(first_line_case{2, false}, first_line_case{3, true},
                                           first_line_case{4, true}),
                         [](const ::testing::TestParamInfo<first_line_case>& test) {
                             return "level" + std::to_string(test.param.log_level);
                         });

TEST(OrderlyStop, SignalClosesOpenConnectionsWithCloseNotifyAndKeepsTheLog)
{
    gost_upstream upstream;
    profile_tunnel tunnel(upstream.profile());
    local_client silent(tunnel.port(), local_mode::plain);
    local_client client(tunnel.port(), local_mode::tls13);
    client.send_all(exchange_header(5, 10, 20, 16384, "wait"));
    client.send_payload(10, 10);
    ASSERT_EQ(client.receive_digest(20).second, 20u);

    tunnel.signal(SIGINT);
    EXPECT_EQ(upstream.state.close_notify(5), 1);
    EXPECT_TRUE(client.ends_within(std::chrono::seconds(10)));
    EXPECT_TRUE(silent.ends_within(std::chrono::seconds(10)));
    ASSERT_EQ(tunnel.wait(), 0);

    const std::string log = tunnel.log();
    EXPECT_NE(log.find("stopping veltrak on signal 2"), std::string::npos);
    EXPECT_NE(log.find("isContextInit: 1 (2)"), std::string::npos);
    // The records of the last moments are in the file, not lost in its buffer.
    EXPECT_NE(log.find("bridge::~bridge()"), std::string::npos);
}

TEST(ServerSpeaksFirst, DataThatCameWithTheLastHandshakeFlightReachesTheClient)
{
    const auto& certs = veltrak::test::generated_test_certs();
    veltrak::test::tls_server_options options;
    options.cert_file = certs.server_gost_chain;
    options.key_file = certs.server_gost_key;
    options.ca_file = certs.ca_gost;
    options.cipher_list = "GOST2012-GOST8912-GOST8912";
    options.max_version = TLS1_2_VERSION;
    options.require_client_cert = options.request_client_cert = true;
    // Corked from the start of the handshake, so that the greeting leaves with the Finished message.
    options.configure = [](SSL_CTX* ctx) {
        SSL_CTX_set_info_callback(ctx, [](const SSL* ssl, int where, int) {
            if (where & SSL_CB_HANDSHAKE_START) {
                int on = 1;
                setsockopt(SSL_get_fd(ssl), IPPROTO_TCP, TCP_CORK, &on, sizeof(on));
            }
        });
    };
    options.behaviour = [](SSL* ssl) {
        SSL_write(ssl, "WELCOME\r\n", 9);
        int off = 0;
        setsockopt(SSL_get_fd(ssl), IPPROTO_TCP, TCP_CORK, &off, sizeof(off));
        char sink[256];
        while (SSL_read(ssl, sink, sizeof(sink)) > 0) {
        }
    };
    veltrak::test::tls_test_server server(options);

    gost_upstream unused;
    tunnel_profile profile = unused.profile();
    profile.remote_port = server.port();
    profile_tunnel tunnel(profile);
    // Bundling rests on the server's timing (a cork holds data for at most 200 ms): a few
    // connections make sure that at least one exercises it.
    for (int attempt = 0; attempt < 3; ++attempt) {
        local_client client(tunnel.port(), local_mode::plain);
        client.send_all("HELLO\r\n"); // the probe waits for the client's first byte
        char greeting[16] = {};
        std::size_t got = 0;
        while (got < 9) {
            std::size_t n = client.receive_some(greeting + got, 9 - got);
            if (n == 0)
                break;
            got += n;
        }
        EXPECT_EQ(std::string(greeting, got), "WELCOME\r\n") << attempt;
        client.close();
    }
    tunnel.signal(SIGTERM);
    ASSERT_EQ(tunnel.wait(), 0);
    EXPECT_NE(tunnel.log().find("bytes of app data was bundled with handshake data"), std::string::npos)
        << "the greeting did not come with the handshake; the case was not exercised";
}

// Lowest descriptor number that the process does not use.
int lowest_free_descriptor(int pid)
{
    std::set<int> used;
    const std::string path = "/proc/" + std::to_string(pid) + "/fd";
    if (DIR* d = opendir(path.c_str())) {
        while (dirent* entry = readdir(d)) {
            if (entry->d_name[0] != '.')
                used.insert(std::atoi(entry->d_name));
        }
        closedir(d);
    }
    int free = 0;
    while (used.count(free))
        ++free;
    return free;
}

// The tunnel's listening socket, duplicated into this process (pidfd_getfd; the test runs as the
// same user or root). Found by the inode of the LISTEN entry for `port` in /proc/net/tcp.
int listening_socket_of(int pid, unsigned short port)
{
    std::ifstream table("/proc/net/tcp");
    std::string line;
    std::string inode;
    char wanted[8];
    std::snprintf(wanted, sizeof wanted, ":%04X", port);
    std::getline(table, line);
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, node;
        fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> node;
        if (state == "0A" && local.size() > 5 && local.substr(local.size() - 5) == wanted)
            inode = node;
    }
    if (inode.empty())
        return -1;
    const std::string target = "socket:[" + inode + "]";
    const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
    int found = -1;
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* entry = readdir(d)) {
            char link[128] = {};
            const std::string path = dir + "/" + entry->d_name;
            if (readlink(path.c_str(), link, sizeof link - 1) > 0 && target == link)
                found = std::atoi(entry->d_name);
        }
        closedir(d);
    }
    if (found < 0)
        return -1;
    const int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
    if (pidfd < 0)
        return -1;
    const int copy = static_cast<int>(syscall(SYS_pidfd_getfd, pidfd, found, 0));
    ::close(pidfd);
    return copy;
}

std::size_t thread_count(pid_t pid)
{
    std::size_t count = 0;
    if (DIR* d = opendir(("/proc/" + std::to_string(pid) + "/task").c_str())) {
        while (dirent* entry = readdir(d))
            count += entry->d_name[0] != '.';
        closedir(d);
    }
    return count;
}

TEST(NumericRemoteHost, IsConnectedWithoutTheResolver)
{
    gost_upstream upstream;
    tunnel_profile profile = upstream.profile(); // remote-host 127.0.0.1
    profile.extra_args = {"--status"};
    profile_tunnel tunnel(profile);
    local_client client(tunnel.port(), local_mode::plain);
    // Accepted and waiting for the client's first bytes: every thread of the start is there.
    ASSERT_TRUE(veltrak::test::eventually(
        [&] { return tunnel.standard_output().find("{\"event\":\"open\",\"conn\":1") != std::string::npos; },
        std::chrono::seconds(10)));
    const std::size_t threads = thread_count(tunnel.pid());

    client.send_all(exchange_header(7, 10, 10, 16384, "wait"));
    client.send_payload(14, 10);
    ASSERT_EQ(client.receive_digest(10).second, 10u);
    // The resolver would have started a thread of its own for its first query.
    EXPECT_EQ(thread_count(tunnel.pid()), threads);
}

TEST(AcceptError, EndsAcceptingAndTheProgramExitsWhenTheLastConnectionCloses)
{
    gost_upstream upstream;
    profile_tunnel tunnel(upstream.profile());
    local_client open(tunnel.port(), local_mode::plain);
    open.send_all(exchange_header(9, 10, 10, 16384, "wait"));
    open.send_payload(18, 10);
    ASSERT_EQ(open.receive_digest(10).second, 10u);

    // A listening socket shut down for reading fails its pending accept with EINVAL: an accept error
    // that is not a passing shortage of descriptors or memory.
    const int listener = listening_socket_of(tunnel.pid(), tunnel.port());
    ASSERT_GE(listener, 0) << "cannot reach the tunnel's listening socket";
    ASSERT_EQ(::shutdown(listener, SHUT_RD), 0);
    ::close(listener);
    ASSERT_TRUE(veltrak::test::eventually(
        [&] { return tunnel.log().find("(error)\t: Error: Invalid argument") != std::string::npos; },
        std::chrono::seconds(20)))
        << "the tunnel never saw the accept error";
    EXPECT_TRUE(tunnel.running()) << "the open connection keeps the program alive";

    open.close();
    // The tunnel waits for the quiet server after the plain client's end, up to its idle bound.
    EXPECT_EQ(upstream.state.close_notify(9, reply_idle_bound), 1);
    EXPECT_EQ(tunnel.wait(std::chrono::seconds(10)), 0);
    const std::string log = tunnel.log();
    EXPECT_NE(log.find("(error)\t: Error: Invalid argument"), std::string::npos) << log.substr(0, 3000);
    EXPECT_EQ(log.find("start new connection with number 2"), std::string::npos);
}

// Running out of descriptors is passing: the listener waits, and serves again once they come back.
TEST(AcceptError, ShortageOfDescriptorsOnlyPausesAccepting)
{
    gost_upstream upstream;
    profile_tunnel tunnel(upstream.profile());
    {
        local_client first(tunnel.port(), local_mode::plain);
        first.send_all(exchange_header(1, 10, 10, 16384, "fin"));
        first.send_payload(2, 10);
        ASSERT_EQ(first.receive_digest(10).second, 10u);
    }
    // Let the first connection's sockets close, or a descriptor freed later would end the shortage.
    int free_descriptor = lowest_free_descriptor(tunnel.pid());
    for (int steady = 0, rounds = 0; steady < 6 && rounds < 100; ++rounds) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        const int now = lowest_free_descriptor(tunnel.pid());
        steady = now == free_descriptor ? steady + 1 : 0;
        free_descriptor = now;
    }
    rlimit saved{};
    ASSERT_EQ(prlimit(tunnel.pid(), RLIMIT_NOFILE, nullptr, &saved), 0);
    rlimit tight{rlim_t(free_descriptor), saved.rlim_max};
    ASSERT_EQ(prlimit(tunnel.pid(), RLIMIT_NOFILE, &tight, nullptr), 0);

    local_client waiting(tunnel.port(), local_mode::plain);
    waiting.send_all(exchange_header(2, 10, 10, 16384, "fin"));
    waiting.send_payload(4, 10);
    ASSERT_TRUE(veltrak::test::eventually(
        [&] { return tunnel.log().find("Error: Too many open files") != std::string::npos; }, std::chrono::seconds(20)))
        << "the tunnel never ran short of descriptors";
    EXPECT_TRUE(tunnel.running());

    ASSERT_EQ(prlimit(tunnel.pid(), RLIMIT_NOFILE, &saved, nullptr), 0);
    EXPECT_EQ(waiting.receive_digest(10).second, 10u) << "the client waiting in the backlog is served";
    tunnel.signal(SIGTERM);
    EXPECT_EQ(tunnel.wait(std::chrono::seconds(10)), 0);
    const std::string log = tunnel.log();
    EXPECT_EQ(occurrences(log, "Error: Too many open files"), 1u) << "logged once per shortage";
}

} // namespace
