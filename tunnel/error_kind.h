#pragma once

// The kind of each failure that an "error" event of --status reports: a stable name that the
// control panel turns into a cause and a fix, with the fields it needs for that. The README lists
// the kinds and their fields; the event's "text" and the log keep the technical wording.

#include "platform/sspi.h"

#include <boost/system/error_code.hpp>

#include <exception>
#include <stdexcept>
#include <string>
#include <vector>

namespace error_kind {

class failure
{
public:
    // "other" until a kind is known.
    explicit failure(std::string kind = "other");

    failure& with(const std::string& field, const std::string& value);
    failure& with(const std::string& field, long long number);
    failure& with(const std::string& field, const std::vector<std::string>& values);
    // A list of objects, each given as its members already written as JSON ("\"a\":1,\"b\":\"x\"").
    failure& with_objects(const std::string& field, const std::vector<std::string>& objects);

    const std::string& kind() const { return name; }
    // The members the error event adds after its text: ,"kind":"…" and the fields.
    std::string json_members() const;

private:
    std::string name;
    std::string members;
};

// A failure whose kind is known where it is thrown.
class error : public std::runtime_error
{
public:
    error(const std::string& text, failure why);
    const failure& why() const { return reason; }

private:
    failure reason;
};

// The kind of an exception: its own when it carries one, else from what it is.
failure of_exception(const std::exception& e);

// The remote server could not be reached (`error` from resolving `host` or connecting to it).
failure of_connect(const boost::system::error_code& error, const std::string& host, unsigned short port);
// The upstream handshake ended with `status`; what the lower layers noted under `context` is taken.
// `choice_problem` is the text of a choice among several client certificates that failed.
failure of_handshake(SECURITY_STATUS status, PCtxtHandle context, const std::string& choice_problem);
// The server's certificate did not pass authentication for `expected_name` (a CERT_E_* status).
failure of_authentication(SECURITY_STATUS status, PCtxtHandle context, const std::string& expected_name);
// CreateCredentials failed with `status`.
failure of_credentials(SECURITY_STATUS status);
// A problem of the profile's client-cert value at start (set_client_cert_choice).
failure of_client_cert_choice(const std::string& problem);

// The HTTP proxy in front of the remote server failed the tunnel: `kind` is one of the proxy_* kinds
// (empty: other), `code` and `reason` its answer when it gave one (0: none).
failure of_proxy(const std::string& kind, const std::string& proxy, const std::string& target, int code,
                 const std::string& reason, bool credentials_sent);

// No connection to `address` within the profile's connect-timeout of `seconds`.
failure connect_timeout(const std::string& address, long long seconds);
failure port_in_use(const std::string& address);
failure log_path(const std::string& path);
// The tunnel ran out of descriptors (its RLIMIT_NOFILE, as "limit"; 0: none set).
failure descriptor_limit();
// A token's PIN was refused or is missing.
failure token_pin();

// The TLS alert name of a description number ("bad_certificate").
std::string alert_name(int description);

} // namespace error_kind
