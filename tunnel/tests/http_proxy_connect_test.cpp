// The CONNECT step against scripted proxies, in process: what it sends, how it reads every kind of
// answer, that the bytes after the answer's header stay in the socket, and its time bound. (A real
// proxy is in e2e_proxy_test.cpp; these are the answers a real one does not give on request.)
#include "http_proxy_connect.h"

#include "loopback_port.h"
#include "tcp_test_server.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <map>
#include <mutex>
#include <optional>

namespace {

using veltrak::test::tcp_test_server;

// What the scripted proxy does after it has read the whole request.
struct proxy_script
{
    std::string answer;
    bool byte_by_byte = false; // each byte in a segment of its own
    bool close_after = false;  // false: stays open until the client closes
};

class scripted_proxy
{
public:
    explicit scripted_proxy(proxy_script plan) : script(std::move(plan)), server([this](int fd) { serve(fd); }) {}

    unsigned short port() const { return server.port(); }

    std::string request()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return received;
    }

private:
    void serve(int fd)
    {
        std::string text;
        char buffer[4096];
        while (text.find("\r\n\r\n") == std::string::npos) {
            const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
            if (n <= 0)
                return;
            text.append(buffer, static_cast<std::size_t>(n));
        }
        {
            std::lock_guard<std::mutex> lock(mutex);
            received = text;
        }
        int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        if (script.byte_by_byte)
            for (char c : script.answer)
                ::send(fd, &c, 1, MSG_NOSIGNAL);
        else
            ::send(fd, script.answer.data(), script.answer.size(), MSG_NOSIGNAL);
        if (script.close_after)
            return;
        while (::recv(fd, buffer, sizeof buffer, 0) > 0) {
        }
    }

    proxy_script script;
    std::mutex mutex;
    std::string received;
    tcp_test_server server;
};

struct step_result
{
    std::optional<std::string> failure; // empty when the step never completed
    std::string after;                  // bytes read from the socket after a success
    http_proxy_connect::failure_detail detail;
};

proxy_address proxy_at(unsigned short port, bool credentials = false)
{
    proxy_address p;
    p.host = "127.0.0.1";
    p.port = port;
    if (credentials) {
        p.has_credentials = true;
        p.user = "al ice";
        p.password = "p@ss:w\xC3\xB6rd";
    }
    return p;
}

// Runs the step to its end; after a success reads `after_size` more bytes from the socket.
step_result run_step(const proxy_address& proxy, std::size_t after_size = 0,
                     const std::string& target_host = "gost.bank.invalid")
{
    boost::asio::io_context io;
    boost::asio::ip::tcp::socket socket(io);
    boost::asio::ip::tcp::resolver resolver(io);
    step_result result;
    auto step = std::make_shared<http_proxy_connect>(socket, resolver, proxy, target_host, 443, "");
    const http_proxy_connect* asked = step.get();
    step->start([&, asked](const std::string& failure) {
        result.failure = failure;
        result.detail = asked->failure_details();
    });
    step.reset();
    io.run();
    if (result.failure && result.failure->empty() && after_size > 0) {
        result.after.resize(after_size);
        boost::system::error_code error;
        result.after.resize(boost::asio::read(socket, boost::asio::buffer(result.after), error));
    }
    return result;
}

struct answer_case
{
    const char* name;
    proxy_script script;
    bool credentials;
    std::string failure; // PROXY stands for the proxy's host:port; empty: success
    std::string after;   // bytes the target's stream starts with, after a success
};

void PrintTo(const answer_case& c, std::ostream* out)
{
    *out << c.name;
}

std::string with_proxy(std::string text, unsigned short port)
{
    const std::string name = "127.0.0.1:" + std::to_string(port);
    for (std::size_t at; (at = text.find("PROXY")) != std::string::npos;)
        text.replace(at, 5, name);
    return text;
}

class ProxyAnswers : public ::testing::TestWithParam<answer_case>
{
};

// The error event's kind of each failing answer; none for a success.
std::string kind_of(const std::string& name)
{
    static const std::map<std::string, std::string> kinds = {
        {"RefusedCredentials", "proxy_auth"},           {"CredentialsRefusedAsUnauthorized", "proxy_auth"},
        {"CredentialsMissing", "proxy_auth"},           {"Forbidden", "proxy_refused"},
        {"BadGateway", "proxy_upstream_failed"},        {"OtherStatus", "proxy_refused"},
        {"ControlCharactersInReason", "proxy_refused"}, {"NotHttp", "proxy_bad_answer"},
        {"BinaryWithoutLineEnd", "proxy_bad_answer"},   {"StatusWithoutCode", "proxy_bad_answer"},
        {"ClosedWithoutAnswer", "proxy_bad_answer"},    {"CutHeader", "proxy_bad_answer"},
        {"EndlessHeader", "proxy_bad_answer"},
        {"InterimAnswerBeforeARefusal", "proxy_refused"}, {"EndlessInterimAnswers", "proxy_bad_answer"},
    };
    const auto found = kinds.find(name);
    return found == kinds.end() ? std::string() : found->second;
}

TEST_P(ProxyAnswers, AreJudgedAndNothingAfterTheHeaderIsTaken)
{
    const answer_case& c = GetParam();
    scripted_proxy proxy(c.script);
    const step_result r = run_step(proxy_at(proxy.port(), c.credentials), c.after.size());
    ASSERT_TRUE(r.failure.has_value()) << "the step never completed";
    EXPECT_EQ(*r.failure, with_proxy(c.failure, proxy.port()));
    EXPECT_EQ(r.after, c.after);
    EXPECT_EQ(r.detail.kind, kind_of(c.name));
    if (r.detail.kind == "proxy_auth") {
        EXPECT_EQ(r.detail.credentials_sent, c.credentials);
    }
}

const std::string tls_hello_start("\x16\x03\x03\x00\x02\x02\x28", 7);
const std::string long_header = "HTTP/1.1 200 OK\r\nX-Filler: " + std::string(http_proxy_connect::header_limit, 'a');

INSTANTIATE_TEST_SUITE_P(
    Scripted, ProxyAnswers,
    ::testing::Values(
        answer_case{"Established",
                    {"HTTP/1.1 200 Connection established\r\n\r\n" + tls_hello_start},
                    true,
                    "",
                    tls_hello_start},
        answer_case{"EstablishedWithHeaderLines",
                    {"HTTP/1.0 200 OK\r\nProxy-agent: test\r\nContent-Length: 12\r\n\r\n" + tls_hello_start},
                    false,
                    "",
                    tls_hello_start},
        answer_case{"EstablishedByteByByte",
                    {"HTTP/1.1 200 Connection established\r\nVia: 1.1 test\r\n\r\n" + tls_hello_start, true},
                    false,
                    "",
                    tls_hello_start},
        answer_case{"BareLineFeeds", {"HTTP/1.1 200 OK\nVia: test\n\n" + tls_hello_start}, false, "", tls_hello_start},
        answer_case{"AnyTwoHundred", {"HTTP/1.1 204 No Content\r\n\r\n"}, false, "", ""},
        answer_case{"InterimAnswerBeforeEstablished",
                    {"HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 Connection established\r\n\r\n" + tls_hello_start},
                    false,
                    "",
                    tls_hello_start},
        answer_case{"InterimAnswersByteByByte",
                    {"HTTP/1.1 102 Processing\r\n\r\nHTTP/1.1 103 Early Hints\r\nLink: </>\r\n\r\n"
                     "HTTP/1.1 200 OK\r\n\r\n" + tls_hello_start,
                     true},
                    false,
                    "",
                    tls_hello_start},
        answer_case{"InterimAnswerBeforeARefusal",
                    {"HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 403 Forbidden\r\n\r\n"},
                    false,
                    "proxy PROXY refused the connection to gost.bank.invalid:443: 403 Forbidden",
                    ""},
        answer_case{"EndlessInterimAnswers",
                    {[] {
                         std::string many;
                         for (int i = 0; i < 100; ++i)
                             many += "HTTP/1.1 100 Continue\r\n\r\n";
                         return many;
                     }()},
                    false,
                    "proxy PROXY gave a malformed answer: more than 8 interim answers",
                    ""},
        answer_case{"RefusedCredentials",
                    {"HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic realm=\"x\"\r\n\r\n"},
                    true,
                    "proxy PROXY refused the credentials",
                    ""},
        answer_case{"CredentialsRefusedAsUnauthorized",
                    {"HTTP/1.0 401 Unauthorized\r\n\r\n"},
                    true,
                    "proxy PROXY refused the credentials",
                    ""},
        answer_case{"CredentialsMissing",
                    {"HTTP/1.1 407 Proxy Authentication Required\r\n\r\n"},
                    false,
                    "proxy PROXY asks for credentials (407 Proxy Authentication Required): give them as "
                    "proxy = http://user:password@PROXY",
                    ""},
        answer_case{"Forbidden",
                    {"HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n"},
                    false,
                    "proxy PROXY refused the connection to gost.bank.invalid:443: 403 Forbidden",
                    ""},
        answer_case{"BadGateway",
                    {"HTTP/1.1 502 Bad Gateway\r\n\r\n<html>", false, true},
                    false,
                    "proxy PROXY failed to reach gost.bank.invalid:443: 502 Bad Gateway",
                    ""},
        answer_case{"OtherStatus",
                    {"HTTP/1.1 301 Moved Permanently\r\n\r\n"},
                    false,
                    "proxy PROXY answered 301 Moved Permanently instead of opening a tunnel to gost.bank.invalid:443",
                    ""},
        answer_case{"ControlCharactersInReason",
                    {"HTTP/1.1 403 No\x1b[31m\x01way\r\n\r\n"},
                    false,
                    "proxy PROXY refused the connection to gost.bank.invalid:443: 403 No?[31m?way",
                    ""},
        answer_case{"NotHttp",
                    {"SSH-2.0-OpenSSH_9.2p1 Debian-2\r\n"},
                    false,
                    "proxy PROXY gave a malformed answer: \"SSH-2.0-OpenSSH_9.2p1 Debian-2\" is not an HTTP "
                    "status line",
                    ""},
        answer_case{"BinaryWithoutLineEnd",
                    {tls_hello_start},
                    false,
                    "proxy PROXY gave a malformed answer: \"?????\?(\" is not an HTTP status line",
                    ""},
        answer_case{"StatusWithoutCode",
                    {"HTTP/1.1 OK\r\n\r\n"},
                    false,
                    "proxy PROXY gave a malformed answer: \"HTTP/1.1 OK\" is not an HTTP status line",
                    ""},
        answer_case{
            "ClosedWithoutAnswer", {"", false, true}, false, "proxy PROXY closed the connection without an answer", ""},
        answer_case{"CutHeader",
                    {"HTTP/1.1 200 OK\r\nVia: 1.1 te", false, true},
                    false,
                    "proxy PROXY gave a malformed answer: it closed the connection in the middle of its header",
                    ""},
        answer_case{"EndlessHeader",
                    {long_header},
                    false,
                    "proxy PROXY gave a malformed answer: its header is longer than 16384 bytes",
                    ""}),
    [](const ::testing::TestParamInfo<answer_case>& test) { return test.param.name; });

TEST(ProxyRequest, AsksForTheTargetByNameWithBasicCredentials)
{
    scripted_proxy proxy({"HTTP/1.1 200 OK\r\n\r\n"});
    const step_result r = run_step(proxy_at(proxy.port(), true));
    ASSERT_EQ(r.failure, std::optional<std::string>(""));
    // base64("al ice:p@ss:wörd"), the user and password as UTF-8 bytes (RFC 7617).
    EXPECT_EQ(proxy.request(), "CONNECT gost.bank.invalid:443 HTTP/1.1\r\n"
                               "Host: gost.bank.invalid:443\r\n"
                               "Proxy-Authorization: Basic YWwgaWNlOnBAc3M6d8O2cmQ=\r\n"
                               "\r\n");
}

TEST(ProxyRequest, WithoutCredentialsSendsNoAuthorization)
{
    scripted_proxy proxy({"HTTP/1.1 200 OK\r\n\r\n"});
    const step_result r = run_step(proxy_at(proxy.port()), 0, "::1");
    ASSERT_EQ(r.failure, std::optional<std::string>(""));
    EXPECT_EQ(proxy.request(), "CONNECT [::1]:443 HTTP/1.1\r\nHost: [::1]:443\r\n\r\n");
}

TEST(ProxyRequest, HostThatWouldBreakTheRequestLineIsNotSent)
{
    scripted_proxy proxy({"HTTP/1.1 200 OK\r\n\r\n"});
    const step_result r = run_step(proxy_at(proxy.port()), 0, "bank.example HTTP/1.1\r\nX-Injected: 1");
    ASSERT_TRUE(r.failure.has_value());
    EXPECT_NE(r.failure->find("cannot be asked of proxy"), std::string::npos) << *r.failure;
    EXPECT_EQ(proxy.request(), "");
}

class ProxyTimeLimit : public ::testing::Test
{
protected:
    void SetUp() override
    {
        saved = http_proxy_connect::time_limit;
        http_proxy_connect::time_limit = std::chrono::milliseconds(300);
    }
    void TearDown() override { http_proxy_connect::time_limit = saved; }

    std::chrono::steady_clock::duration saved;
};

TEST_F(ProxyTimeLimit, SilentProxyFailsWithinTheBound)
{
    scripted_proxy proxy({""}); // reads the request, answers nothing, stays open
    const auto begin = std::chrono::steady_clock::now();
    const step_result r = run_step(proxy_at(proxy.port()));
    const auto took = std::chrono::steady_clock::now() - begin;
    ASSERT_TRUE(r.failure.has_value());
    EXPECT_EQ(*r.failure, "proxy 127.0.0.1:" + std::to_string(proxy.port()) + " did not answer within 300 ms");
    EXPECT_EQ(r.detail.kind, "proxy_timeout");
    EXPECT_GE(took, std::chrono::milliseconds(300));
    EXPECT_LT(took, std::chrono::seconds(10));
}

TEST_F(ProxyTimeLimit, HalfAnAnswerIsNoAnswer)
{
    scripted_proxy proxy({"HTTP/1.1 200 Connection established\r\n"});
    const step_result r = run_step(proxy_at(proxy.port()));
    ASSERT_TRUE(r.failure.has_value());
    EXPECT_EQ(*r.failure, "proxy 127.0.0.1:" + std::to_string(proxy.port()) + " did not answer within 300 ms");
}

TEST(ProxyDown, NothingListening)
{
    const unsigned short port = veltrak::test::free_loopback_port();
    const step_result r = run_step(proxy_at(port));
    ASSERT_TRUE(r.failure.has_value());
    EXPECT_EQ(*r.failure, "proxy 127.0.0.1:" + std::to_string(port) + " is not reachable: Connection refused");
    EXPECT_EQ(r.detail.kind, "proxy_unreachable");
}

} // namespace
