#include "settings.h"

#include "owner_only_file.h"

#include "veltrak_version.h"

#include <boost/program_options.hpp>
#include <boost/property_tree/exceptions.hpp>
#include <boost/property_tree/ini_parser.hpp>

#include <cctype>
#include <fstream>
#include <iostream>
#include <sstream>
#include <stdexcept>

namespace po = boost::program_options;
namespace pt = boost::property_tree;
using boost::log::trivial::severity_level;

namespace {

const char* const settings_file_intro =
    "The program veltrak supports the syntax INI-file settings. Each individual connection must "
    "begin with the [Name], should go after setting type \"parameter = value\". The name of the "
    "connection, which will run the program, the key is \"-s NameOfConnection.\" If you do not "
    "specify this key, the program will use the default value (section [General]).\n";

const char* const version_text = "Veltrak " VELTRAK_VERSION "\n"
                                 "Local GOST TLS tunnel for ordinary desktop applications.\n"
                                 "Written by the Veltrak developers; see license.txt for the terms of use.\n";

const unsigned line_length = po::options_description::m_default_line_length;

// Documents the profile keys in the help; never parsed.
po::options_description config_file_options()
{
    po::options_description desc("Config file options", line_length, line_length / 2);
    desc.add_options()("log-file", po::value<std::string>()->default_value("logs/General.log"), "path to log file")(
        "log-level", po::value<int>()->default_value(2),
        "= log level (0 - error only, 4 - trace log)")("remote-host", po::value<std::string>(), "remote host (ip|uri)")(
        "remote-port", po::value<unsigned short>(),
        "remote port")("local-host", po::value<std::string>(),
                       "local host (ip only)")("local-port", po::value<unsigned short>(), "local port")(
        "cn", po::value<std::string>()->implicit_value(""),
        "field \"Common Name\" server certificate, by default, equal to the parameter \"remote-host\"; "
        "the certificate's DNS subject alternative names are matched first, its Common Name only when it has "
        "none")("cert-filename", po::value<std::string>()->default_value("certs/localhost.crt"),
                "certificate chain file")(
        "key-filename", po::value<std::string>()->default_value("certs/localhost.key"),
        "private key file")("dh-filename", po::value<std::string>()->default_value("certs/dh.pem"),
                            "the specified file to obtain the temporary Diffie-Hellman parameters")(
        "client-cert", po::value<std::string>(),
        "client certificate from the store's MY folder: SHA-1 thumbprint (hex) or a part of the subject; "
        "overrides VELTRAK_CLIENT_CERT; by default the only certificate, else the one the server's request "
        "accepts; or a key on a token as a PKCS#11 URI (pkcs11:token=...;object=...)")(
        "pkcs11-module", po::value<std::string>(),
        "PKCS#11 module (path) for a token's key; by default p11-kit's proxy, which reaches every module "
        "registered with p11-kit")(
        "local-tls-legacy", po::value<bool>(),
        "true: local TLS 1.0/1.1 and suites without forward secrecy or AEAD also when local-host is not "
        "loopback")("proxy", po::value<std::string>()->default_value("none"),
                    "HTTP proxy for the upstream: http://[user:password@]host:port (user and password "
                    "percent-encoded); the environment's proxy variables are not read");
    return desc;
}

// The listing above shows the keys in the command-line style of the options library.
const char* const settings_file_keys_note =
    "In a profile section each key is written without the dashes, as key = value; the keys are not "
    "command-line options.\n";

// The command options; `for_help` adds the line on --config -h, which is only shown: as an option it
// would make every prefix of --config ambiguous.
void add_command_options(po::options_description& desc, settings& s, bool& trace, bool& debug, bool for_help)
{
    desc.add_options()("help,h", "produce help message")("version,v", "print program info")(
        "config", po::value<std::string>(&s.config)->default_value("veltrak.conf")->implicit_value(""),
        "path to config file")(
        "section,s", po::value<std::string>(&s.section)->default_value("General")->implicit_value(""),
        "section in config file")("log", po::value<std::string>(&s.log)->default_value("log.txt"),
                                  "path to log file (not used: the log file is the profile's log-file)")(
        "trace,t", po::bool_switch(&trace), "debug level: trace, on the console instead of the log file")(
        "debug,d", po::bool_switch(&debug), "debug level, on the console instead of the log file")(
        "status", po::bool_switch(&s.status),
        "state events as JSON lines on stdout")("pin-fd", po::value<int>(&s.pin_fd)->default_value(-1),
                                                "descriptor to read a token's PIN from (the control panel's pipe)");
    if (for_help)
        desc.add_options()("config -h", "display help on the settings file");
}

// A profile is a few hundred bytes; anything far larger is no profile (or a device that never ends).
constexpr std::size_t max_profile_size = 1024 * 1024;

// Reads the profile with a bound, then parses it; the errors name the file as the reader does.
void read_profile(const std::string& path, pt::ptree& tree)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        throw pt::ini_parser_error("cannot open file", path, 0);
    std::string text(max_profile_size + 1, '\0');
    in.read(text.data(), static_cast<std::streamsize>(text.size()));
    if (in.bad())
        throw pt::ini_parser_error("read error", path, 0);
    text.resize(static_cast<std::size_t>(in.gcount()));
    if (text.size() > max_profile_size)
        throw pt::ini_parser_error("file too large (over 1 MiB): no connection profile", path, 0);
    std::istringstream stream(text);
    try {
        pt::read_ini(stream, tree);
    } catch (const pt::ini_parser_error& e) {
        throw pt::ini_parser_error(e.message(), path, e.line());
    }
}

// The checked text of a string key: a NUL would cut the value where the system reads it.
std::string text_value(const pt::ptree& tree, const std::string& key, const std::string& fallback)
{
    const std::string value = tree.get<std::string>(key, fallback);
    if (value.find('\0') != std::string::npos)
        throw pt::ptree_bad_data(key + " holds a NUL character", value);
    return value;
}

std::string required_text(const pt::ptree& tree, const std::string& key)
{
    tree.get<std::string>(key); // the library's "No such node" when it is missing
    return text_value(tree, key, "");
}

// True when the text is a number with an optional sign, which stream extraction would take even
// when it is negative (wrapped round) or too large (failed).
bool looks_numeric(const std::string& value)
{
    std::size_t i = !value.empty() && (value[0] == '-' || value[0] == '+') ? 1 : 0;
    if (i == value.size())
        return false;
    for (; i < value.size(); ++i)
        if (!std::isdigit(static_cast<unsigned char>(value[i])))
            return false;
    return true;
}

// A number of the 16-bit range without a sign, or nothing.
bool fits_unsigned_16(const std::string& value)
{
    if (value.empty() || value.size() > 5)
        return false;
    for (char c : value)
        if (!std::isdigit(static_cast<unsigned char>(c)))
            return false;
    return std::stoul(value) <= 65535;
}

unsigned short port_value(const pt::ptree& tree, const std::string& key)
{
    const std::string value = tree.get<std::string>(key);
    // Stream extraction wraps a negative number round instead of failing.
    if (looks_numeric(value) && value[0] == '-')
        throw pt::ptree_bad_data(key + " = " + value + " is no port number (0 to 65535)", value);
    return tree.get<unsigned short>(key); // the library's conversion error for anything else
}

} // namespace

severity_level level_from_profile(unsigned short value)
{
    switch (value) {
    case 0:
        return boost::log::trivial::error;
    case 1:
        return boost::log::trivial::warning;
    case 2:
        return boost::log::trivial::info;
    case 3:
        return boost::log::trivial::debug;
    case 4:
        return boost::log::trivial::trace;
    default:
        return boost::log::trivial::error;
    }
}

certs_path::certs_path(std::string& certificate, std::string& private_key, std::string& dh_params)
    : cert(certificate), key(private_key), dh(dh_params)
{}

bool settings::load(int argc, char** argv)
{
    bool trace = false;
    bool debug = false;

    po::options_description desc("Command options", line_length, line_length / 2);
    add_command_options(desc, *this, trace, debug, false);

    po::variables_map vm;
    po::store(po::command_line_parser(argc, argv).options(desc).run(), vm);
    po::notify(vm);

    if (vm.count("help")) {
        if (config.empty()) {
            std::cout << settings_file_intro << std::endl
                      << config_file_options() << std::endl
                      << settings_file_keys_note;
        } else {
            po::options_description shown("Command options", line_length, line_length / 2);
            bool unused_trace = false, unused_debug = false;
            settings unused;
            add_command_options(shown, unused, unused_trace, unused_debug, true);
            std::cout << shown << std::endl;
        }
        return false;
    }
    if (vm.count("version")) {
        std::cout << version_text;
        return false;
    }

    pt::ptree tree;
    read_profile(config, tree);
    // The library's text names only the first key it missed; a missing section is the likelier slip.
    if (tree.find(section) == tree.not_found())
        throw pt::ptree_error("No such node (" + section + ".remote-host): section [" + section + "] not found in " +
                              config);
    fill_points(tree);

    if (debug) {
        log.clear();
        level = boost::log::trivial::debug;
    } else if (trace) {
        log.clear();
        level = boost::log::trivial::trace;
    } else {
        fill_log(tree);
    }
    return true;
}

void settings::fill_points(const pt::ptree& tree)
{
    const std::string prefix = section + ".";
    const std::string default_log = "logs/" + section + ".log";

    log = text_value(tree, prefix + "log-file", default_log);
    if (log.empty())
        log = default_log;
    remote.host = required_text(tree, prefix + "remote-host");
    remote.port = port_value(tree, prefix + "remote-port");
    local.host = required_text(tree, prefix + "local-host");
    local.port = port_value(tree, prefix + "local-port");
    cn = text_value(tree, prefix + "cn", remote.host);
    cert = text_value(tree, prefix + "cert-filename", "certs/localhost.crt");
    key = text_value(tree, prefix + "key-filename", "certs/localhost.key");
    dh = text_value(tree, prefix + "dh-filename", "certs/dh.pem");
    client_cert = text_value(tree, prefix + "client-cert", "");
    local_tls_legacy = tree.get<bool>(prefix + "local-tls-legacy", false);
    proxy = parse_proxy_address(text_value(tree, prefix + "proxy", ""));
    // Its password is a secret like a private key: refused where others can read it.
    if (proxy && !proxy->password.empty())
        if (const std::string problem = readable_by_others(config, "the proxy password"); !problem.empty())
            throw std::runtime_error("proxy: " + problem);
    pkcs11_module = text_value(tree, prefix + "pkcs11-module", "");
}

void settings::fill_log(const pt::ptree& tree)
{
    // Text that is no number keeps the default; a number out of range is a mistake to point out.
    const std::string level_key = section + ".log-level";
    const std::string value = tree.get<std::string>(level_key, "2");
    if (looks_numeric(value) && !fits_unsigned_16(value))
        throw pt::ptree_bad_data(level_key + " = " + value + " is out of range (0 to 65535)", value);
    level = level_from_profile(tree.get<unsigned short>(level_key, 2));
}
