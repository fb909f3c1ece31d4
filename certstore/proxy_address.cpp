/*
 * Turns a proxy setting into host, port and optional credentials, and builds such a setting from
 * its parts. parse_proxy_address strips the scheme, splits off the credentials and hands the rest
 * to fill_host_and_port. Bad input at any step ends in refuse, which throws, so the helpers return
 * no error codes and a returned address has passed every check. proxy_value encodes the
 * credentials in the form percent_decoded undoes.
 */
#include "proxy_address.h"

#include <arpa/inet.h>

#include <cctype>
#include <stdexcept>

namespace {

const char* const expected_form = "expected http://[user:password@]host:port or none";

[[noreturn]] void refuse(const std::string& reason)
{
    throw std::invalid_argument("proxy: " + reason);
}

bool equal_ignoring_case(const std::string& a, const std::string& b)
{
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

int hex_value(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

std::string percent_decoded(const std::string& text)
{
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            out += text[i];
            continue;
        }
        // Both digits must lie inside the text: "%4" gives -1 and is refused, while "%41" gives 4
        // * 16 + 1 = 65, the letter A.
        const int high = i + 2 < text.size() ? hex_value(text[i + 1]) : -1;
        const int low = i + 2 < text.size() ? hex_value(text[i + 2]) : -1;
        if (high < 0 || low < 0)
            refuse("a % in the user or password must be followed by two hexadecimal digits");
        out += static_cast<char>(high * 16 + low);
        i += 2;
    }
    return out;
}

unsigned short port_number(const std::string& text)
{
    if (text.empty())
        refuse("the port is missing; " + std::string(expected_form));
    unsigned long value = 0;
    for (char c : text) {
        // The limit is tested after each digit, so value is at most 65535 before it is multiplied
        // and cannot overflow. "65536" fails at its last digit, 6553 * 10 + 6. Leading zeros are
        // accepted.
        if (!std::isdigit(static_cast<unsigned char>(c)) || (value = value * 10 + (c - '0')) > 65535)
            refuse("the port must be a number from 1 to 65535");
    }
    if (value == 0)
        refuse("the port must be a number from 1 to 65535");
    return static_cast<unsigned short>(value);
}

bool is_host_name(const std::string& host)
{
    // Dotted IPv4 addresses pass too. A slash does not, so a path before the port is refused.
    for (char c : host)
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '.' && c != '_')
            return false;
    return !host.empty();
}

void fill_host_and_port(const std::string& text, proxy_address& proxy)
{
    if (text.empty())
        refuse("the host is missing; " + std::string(expected_form));
    if (text.front() == '[') {
        const auto close = text.find(']');
        if (close == std::string::npos)
            refuse("an IPv6 address needs its closing ]");
        // For "[::1]:3128" close is 4: the host is the 3 characters from 1, "::1", and the port
        // starts at 6.
        proxy.host = text.substr(1, close - 1);
        in6_addr parsed{};
        if (inet_pton(AF_INET6, proxy.host.c_str(), &parsed) != 1)
            refuse("[" + proxy.host + "] is not an IPv6 address");
        if (close + 1 >= text.size() || text[close + 1] != ':')
            refuse("the port is missing; " + std::string(expected_form));
        proxy.port = port_number(text.substr(close + 2));
        return;
    }
    // Searching from the end lets an IPv6 address without brackets be recognised: "::1:3128"
    // leaves "::1" as the host, whose colons lead to the message about brackets.
    const auto colon = text.rfind(':');
    if (colon == std::string::npos)
        refuse("the port is missing; " + std::string(expected_form));
    proxy.host = text.substr(0, colon);
    if (proxy.host.find(':') != std::string::npos)
        refuse("an IPv6 address goes in brackets: http://[address]:port");
    if (!is_host_name(proxy.host))
        refuse("the host is missing or not a host name; " + std::string(expected_form));
    proxy.port = port_number(text.substr(colon + 1));
}

} // namespace

std::string host_and_port(const std::string& host, unsigned short port)
{
    // Host names and IPv4 addresses contain no colon, so one is enough to tell IPv6.
    const bool v6 = host.find(':') != std::string::npos;
    return (v6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

std::string proxy_address::endpoint() const
{
    return host_and_port(host, port);
}

std::string proxy_address::masked() const
{
    // The mask has a fixed length and appears for an empty password too, so it tells nothing about
    // the password. The user is shown decoded.
    return "http://" + (has_credentials ? user + ":***@" : std::string()) + endpoint();
}

std::optional<proxy_address> parse_proxy_address(const std::string& value)
{
    if (value.empty() || equal_ignoring_case(value, "none"))
        return std::nullopt;
    const std::string scheme = "http://";
    // A value shorter than the scheme simply compares unequal here, so the substr at the scheme's
    // length below stays in range.
    if (!equal_ignoring_case(value.substr(0, scheme.size()), scheme)) {
        if (value.find("://") != std::string::npos)
            refuse("only an http:// proxy is supported (the proxy sees only the GOST TLS session anyway)");
        refuse(expected_form);
    }
    std::string rest = value.substr(scheme.size());
    if (!rest.empty() && rest.back() == '/')
        rest.pop_back();

    proxy_address proxy;
    // The last "@": a password typed with a raw "@" in it still parses.
    const auto at = rest.rfind('@');
    if (at != std::string::npos) {
        const std::string userinfo = rest.substr(0, at);
        // The first colon separates the two: "bob:p@ss@proxy:3128" gives user "bob" and password
        // "p@ss", and a raw colon in the password is kept. Without a colon the whole text is the
        // user and the password stays empty.
        const auto colon = userinfo.find(':');
        proxy.user = percent_decoded(userinfo.substr(0, colon));
        if (colon != std::string::npos)
            proxy.password = percent_decoded(userinfo.substr(colon + 1));
        // Checked after decoding, so a colon written as "%3A" is caught as well.
        if (proxy.user.find(':') != std::string::npos)
            refuse("the user name cannot contain \":\" (Basic authentication separates it from the password so)");
        proxy.has_credentials = true;
        rest = rest.substr(at + 1);
    }
    fill_host_and_port(rest, proxy);
    return proxy;
}

std::string proxy_value(const std::string& host_and_port, const std::string& user, const std::string& password)
{
    // Everything but unreserved characters encoded, so that ":" and "@" in either never split the value.
    const auto encoded = [](const std::string& text) {
        static const char hex[] = "0123456789ABCDEF";
        std::string out;
        // Unsigned, so that bytes above 127 shift to an index from 0 to 15 below. "@" is 0x40 and
        // becomes "%40".
        for (unsigned char c : text) {
            if ((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '-' || c == '.' ||
                c == '_' || c == '~') {
                out += static_cast<char>(c);
            } else {
                out += '%';
                out += hex[c >> 4];
                out += hex[c & 15];
            }
        }
        return out;
    };
    std::string value = "http://";
    // A password without a user still gets its colon and is read back as an empty user.
    if (!user.empty() || !password.empty())
        value += encoded(user) + ":" + encoded(password) + "@";
    return value + host_and_port;
}
