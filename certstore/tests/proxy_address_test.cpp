// The profile's proxy value, read alike by tunnel and panel: what is accepted, what it means, and that
// no refusal repeats the password.
#include "proxy_address.h"

#include <gtest/gtest.h>

namespace {

struct parse_case
{
    const char* name;
    std::string value;
    std::string host; // empty: no proxy
    unsigned short port;
    bool credentials;
    std::string user;
    std::string password;
    std::string masked;
};

void PrintTo(const parse_case& c, std::ostream* out)
{
    *out << c.name;
}

class ProxyValues : public testing::TestWithParam<parse_case>
{
};

TEST_P(ProxyValues, Parse)
{
    const parse_case& c = GetParam();
    const std::optional<proxy_address> p = parse_proxy_address(c.value);
    if (c.host.empty()) {
        EXPECT_FALSE(p.has_value());
        return;
    }
    ASSERT_TRUE(p.has_value());
    EXPECT_EQ(p->host, c.host);
    EXPECT_EQ(p->port, c.port);
    EXPECT_EQ(p->has_credentials, c.credentials);
    EXPECT_EQ(p->user, c.user);
    EXPECT_EQ(p->password, c.password);
    EXPECT_EQ(p->masked(), c.masked);
}

INSTANTIATE_TEST_SUITE_P(
    Accepted, ProxyValues,
    testing::Values(parse_case{"Empty", "", "", 0, false, "", "", ""},
                    parse_case{"None", "none", "", 0, false, "", "", ""},
                    parse_case{"NoneAnyCase", "None", "", 0, false, "", "", ""},
                    parse_case{"Plain", "http://10.0.0.1:3128", "10.0.0.1", 3128, false, "", "",
                               "http://10.0.0.1:3128"},
                    parse_case{"SchemeAnyCase", "HTTP://proxy.office.example:8080/", "proxy.office.example", 8080,
                               false, "", "", "http://proxy.office.example:8080"},
                    parse_case{"Credentials", "http://alice:secret@10.0.0.1:3128", "10.0.0.1", 3128, true, "alice",
                               "secret", "http://alice:***@10.0.0.1:3128"},
                    parse_case{"PercentDecoded", "http://CORP%5Calice:p%40ss%3Aw%C3%B6rd%25@proxy:3128", "proxy", 3128,
                               true, "CORP\\alice", "p@ss:w\xC3\xB6rd%", "http://CORP\\alice:***@proxy:3128"},
                    parse_case{"RawAtAndColonInPassword", "http://alice:p@ss:word@proxy:3128", "proxy", 3128, true,
                               "alice", "p@ss:word", "http://alice:***@proxy:3128"},
                    parse_case{"UserOnly", "http://alice@proxy:3128", "proxy", 3128, true, "alice", "",
                               "http://alice:***@proxy:3128"},
                    parse_case{"Ipv6", "http://[2001:db8::1]:3128", "2001:db8::1", 3128, false, "", "",
                               "http://[2001:db8::1]:3128"},
                    parse_case{"Ipv6WithCredentials", "http://bob:x@[::1]:8080", "::1", 8080, true, "bob", "x",
                               "http://bob:***@[::1]:8080"}),
    [](const testing::TestParamInfo<parse_case>& test) { return test.param.name; });

struct refusal_case
{
    const char* name;
    std::string value;
    std::string message;
};

void PrintTo(const refusal_case& c, std::ostream* out)
{
    *out << c.name;
}

class ProxyRefusals : public testing::TestWithParam<refusal_case>
{
};

TEST_P(ProxyRefusals, SayWhatIsWrongWithoutThePassword)
{
    const refusal_case& c = GetParam();
    try {
        parse_proxy_address(c.value);
        FAIL() << "accepted";
    } catch (const std::invalid_argument& e) {
        EXPECT_EQ(std::string(e.what()), c.message);
        EXPECT_EQ(std::string(e.what()).find("Pa55"), std::string::npos);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Refused, ProxyRefusals,
    testing::Values(
        refusal_case{"NoScheme", "u:Pa55@10.0.0.1:3128", "proxy: expected http://[user:password@]host:port or none"},
        refusal_case{"Https", "https://u:Pa55@10.0.0.1:3128",
                     "proxy: only an http:// proxy is supported (the proxy sees only the GOST TLS session anyway)"},
        refusal_case{"Socks", "socks5://10.0.0.1:1080",
                     "proxy: only an http:// proxy is supported (the proxy sees only the GOST TLS session anyway)"},
        refusal_case{"NoPort", "http://u:Pa55@10.0.0.1",
                     "proxy: the port is missing; expected http://[user:password@]host:port or none"},
        refusal_case{"EmptyPort", "http://10.0.0.1:",
                     "proxy: the port is missing; expected http://[user:password@]host:port or none"},
        refusal_case{"PortZero", "http://10.0.0.1:0", "proxy: the port must be a number from 1 to 65535"},
        refusal_case{"PortTooLarge", "http://10.0.0.1:65536", "proxy: the port must be a number from 1 to 65535"},
        refusal_case{"PortNotNumber", "http://10.0.0.1:squid", "proxy: the port must be a number from 1 to 65535"},
        refusal_case{"Path", "http://10.0.0.1:3128/path", "proxy: the port must be a number from 1 to 65535"},
        refusal_case{
            "NoHost", "http://u:Pa55@:3128",
            "proxy: the host is missing or not a host name; expected http://[user:password@]host:port or none"},
        refusal_case{"NothingAfterScheme", "http://",
                     "proxy: the host is missing; expected http://[user:password@]host:port or none"},
        refusal_case{
            "BlankInHost", "http://my proxy:3128",
            "proxy: the host is missing or not a host name; expected http://[user:password@]host:port or none"},
        refusal_case{"Ipv6WithoutBrackets", "http://::1:3128",
                     "proxy: an IPv6 address goes in brackets: http://[address]:port"},
        refusal_case{"Ipv6Unclosed", "http://[::1:3128", "proxy: an IPv6 address needs its closing ]"},
        refusal_case{"Ipv6Invalid", "http://[::g]:3128", "proxy: [::g] is not an IPv6 address"},
        refusal_case{"BadPercent", "http://u:Pa55%zz@10.0.0.1:3128",
                     "proxy: a % in the user or password must be followed by two hexadecimal digits"},
        refusal_case{"CutPercent", "http://u:Pa55%4@10.0.0.1:3128",
                     "proxy: a % in the user or password must be followed by two hexadecimal digits"},
        refusal_case{"ColonInUser", "http://a%3Ab:Pa55@10.0.0.1:3128",
                     "proxy: the user name cannot contain \":\" (Basic authentication separates it from the "
                     "password so)"}),
    [](const testing::TestParamInfo<refusal_case>& test) { return test.param.name; });

} // namespace
