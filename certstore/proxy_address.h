#pragma once

// The profile's `proxy` value: http://[user:password@]host:port, or none. The one reader of that
// form, for the tunnel and the panel alike.

#include <optional>
#include <string>

struct proxy_address
{
    std::string host; // without brackets for an IPv6 address
    unsigned short port = 0;
    bool has_credentials = false; // a user (possibly empty) and a password were given
    std::string user;             // percent-decoded
    std::string password;         // percent-decoded; never written anywhere but the request

    // "host:port", an IPv6 host in brackets: how messages name the proxy.
    std::string endpoint() const;
    // The value with the password as "***", for the settings report.
    std::string masked() const;
};

// Empty for "none" or an empty value. A value of another form throws std::invalid_argument whose text
// says what is wrong without repeating the value (it may hold a password).
std::optional<proxy_address> parse_proxy_address(const std::string& value);

// The profile value for a proxy at `host_and_port` ("host:port", an IPv6 host in brackets) with a
// user and password as typed: both percent-encoded, so that any character reads back unchanged.
std::string proxy_value(const std::string& host_and_port, const std::string& user, const std::string& password);

// "host:port" with an IPv6 host in brackets.
std::string host_and_port(const std::string& host, unsigned short port);
