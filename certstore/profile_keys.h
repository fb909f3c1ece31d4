#pragma once

// The keys of a connection profile (one INI section), each written once: the tunnel's help listing,
// its defaults, checks and settings report, and the panel's defaults and ranges are made from this
// table. A new key is a row here plus its use (a line in the tunnel's settings::fill_points, and in
// the panel a field bound in ProfileForm); the documentation check fails until README.md, the
// manual page and the fuzz dictionary name it too.

#include <cstddef>
#include <stdexcept>
#include <string>
#include <string_view>

namespace veltrak::profile {

enum class value_kind {
    text,   // taken byte for byte
    number, // a decimal number in [minimum, maximum]
    port,   // a TCP port in [minimum, maximum]
    flag,   // true or false (also 1 or 0)
    proxy,  // http://[user:password@]host:port or none (proxy_address.h)
};

struct key_row
{
    std::string_view name;
    value_kind kind;
    bool required;
    // The value an absent key stands for, as the file would hold it; empty when there is none
    // (a required key) or when it follows from another key (its use says which). "<section>" stands
    // for the section's name; the help shows it for the default section, General.
    std::string_view default_value;
    long minimum; // number and port
    long maximum;
    std::string_view help; // the description in `veltrak --config -h`
    // The settings report's prefix (one of report_lines); empty: not reported. Rows with the same
    // prefix share one line, their values joined by ":" in the table's order (remote: host:port).
    std::string_view report;
    bool panel_field; // the panel's profile form edits it
};

// In the order of the help listing; the settings report's order is report_lines below.
inline constexpr key_row keys[] = {
    {"log-file", value_kind::text, false, "logs/<section>.log", 0, 0, "path to log file", "log", true},
    {"log-level", value_kind::number, false, "2", 0, 4, "= log level (0 - error only, 4 - trace log)", "level", true},
    {"remote-host", value_kind::text, true, "", 0, 0, "remote host (ip|uri)", "remote", true},
    {"remote-port", value_kind::port, true, "", 1, 65535, "remote port", "remote", true},
    {"local-host", value_kind::text, true, "", 0, 0, "local host (ip only)", "local", true},
    {"local-port", value_kind::port, true, "", 0, 65535, "local port", "local", true},
    {"cn", value_kind::text, false, "", 0, 0,
     "field \"Common Name\" server certificate, by default, equal to the parameter \"remote-host\"; the "
     "certificate's DNS subject alternative names are matched first, its Common Name only when it has none",
     "cname", true},
    {"cert-filename", value_kind::text, false, "certs/localhost.crt", 0, 0, "certificate chain file", "cert", true},
    {"key-filename", value_kind::text, false, "certs/localhost.key", 0, 0, "private key file", "key", true},
    {"dh-filename", value_kind::text, false, "certs/dh.pem", 0, 0,
     "the specified file to obtain the temporary Diffie-Hellman parameters", "dh", true},
    {"client-cert", value_kind::text, false, "", 0, 0,
     "client certificate from the store's MY folder: SHA-1 thumbprint (hex) or a part of the subject; overrides "
     "VELTRAK_CLIENT_CERT; by default the only certificate, else the one the server's request accepts; or a key "
     "on a token as a PKCS#11 URI (pkcs11:token=...;object=...)",
     "client-cert", true},
    {"pkcs11-module", value_kind::text, false, "", 0, 0,
     "PKCS#11 module (path) for a token's key; by default p11-kit's proxy, which reaches every module registered "
     "with p11-kit",
     "pkcs11-module", false},
    {"local-tls-legacy", value_kind::flag, false, "false", 0, 0,
     "true: local TLS 1.0/1.1 and suites without forward secrecy or AEAD also when local-host is not loopback",
     "local-tls-legacy", true},
    {"proxy", value_kind::proxy, false, "none", 0, 0,
     "HTTP proxy for the upstream: http://[user:password@]host:port (user and password percent-encoded); the "
     "environment's proxy variables are not read",
     "proxy", true},
    {"local-mode", value_kind::text, false, "auto", 0, 0,
     "the local side: auto (a first byte that is a letter: plain; another: TLS; none within half a second: plain, for "
     "protocols whose server speaks first such as SMTP, POP3, IMAP, FTP), plain or tls (no probe)",
     "local-mode", false},
    {"connect-timeout", value_kind::number, false, "10", 1, 120,
     "seconds the TCP connect to each of the server's addresses (or the proxy's) may take; then the next "
     "address is tried, after the last the connection fails",
     "connect-timeout", true},
};

inline constexpr std::size_t key_count = sizeof keys / sizeof keys[0];

// The settings report's lines in their order (the first ten as the report has always had them: the
// expected name before the local side, unlike the help), each the report prefix of one or more rows.
inline constexpr std::string_view report_lines[] = {
    "log", "level", "remote", "cname", "local", "cert", "key", "dh",
    "client-cert", "pkcs11-module", "local-tls-legacy", "proxy", "local-mode", "connect-timeout",
};

// The row of `name`; nullptr for a name that is no profile key.
constexpr const key_row* find_key(std::string_view name)
{
    for (const key_row& row : keys)
        if (row.name == name)
            return &row;
    return nullptr;
}

// The row of a key the caller knows; a name missing from the table is a programming error.
inline const key_row& key(std::string_view name)
{
    if (const key_row* row = find_key(name))
        return *row;
    throw std::logic_error("no profile key " + std::string(name));
}

// A number key's default as a number (0 when it has none).
long default_number(const key_row& row);

// The prefix of the settings report's last line: a reader of the report knows it has all of it.
std::string_view last_report_prefix();

} // namespace veltrak::profile
