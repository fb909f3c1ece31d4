#include "settings.h"

#include "owner_only_file.h"
#include "profile_keys.h"

#include "veltrak_version.h"

#include <boost/program_options.hpp>
#include <boost/property_tree/exceptions.hpp>
#include <boost/property_tree/ini_parser.hpp>

#include <cctype>
#include <fstream>
#include <iostream>
#include <map>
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

// Documents the profile keys in the help, from their table; never parsed.
po::options_description config_file_options()
{
    po::options_description desc("Config file options", line_length, line_length / 2);
    for (const auto& row : veltrak::profile::keys) {
        auto* value = po::value<std::string>();
        // The shown defaults are fixed texts: the default section's log file stands for every section's.
        std::string shown(row.default_value);
        if (const auto at = shown.find("<section>"); at != std::string::npos)
            shown.replace(at, std::string("<section>").size(), "General");
        if (!shown.empty())
            value->default_value(shown);
        desc.add_options()(std::string(row.name).c_str(), value, std::string(row.help).c_str());
    }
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

// Reads the keys of one section by their rows in the table: an absent key takes the row's default,
// a value is checked as the row's kind and range say, and what the settings report shows of it is
// noted in `shown`.
class section_reader
{
public:
    section_reader(const pt::ptree& profile, const std::string& section, std::map<std::string, std::string>& report)
        : tree(profile), prefix(section + "."), shown(report)
    {}

    // A text key; `fallback` stands for an absent key whose default follows from another key.
    std::string text(std::string_view name, const std::string& fallback)
    {
        row(name, kind::text);
        return note(name, checked_text(name, tree.get<std::string>(path(name), fallback)));
    }
    std::string text(std::string_view name) { return text(name, std::string(row(name, kind::text).default_value)); }

    std::string required_text(std::string_view name)
    {
        row(name, kind::text);
        tree.get<std::string>(path(name)); // the library's "No such node" when it is missing
        return note(name, checked_text(name, tree.get<std::string>(path(name))));
    }

    unsigned short port(std::string_view name)
    {
        const auto& r = row(name, kind::port);
        const std::string value = tree.get<std::string>(path(name));
        // Stream extraction wraps a negative number round instead of failing.
        if (looks_numeric(value) && value[0] == '-')
            throw pt::ptree_bad_data(path(name) + " = " + value + " is no port number (0 to 65535)", value);
        const auto port = tree.get<unsigned short>(path(name)); // the library's conversion error otherwise
        if (port < r.minimum)
            throw pt::ptree_bad_data(path(name) + " = " + value + " is out of range (" + std::to_string(r.minimum) +
                                         " to " + std::to_string(r.maximum) + ")",
                                     value);
        note(name, std::to_string(port));
        return port;
    }

    // A number within the row's range; anything else stops the start with the range named.
    long number(std::string_view name)
    {
        const auto& r = row(name, kind::number);
        const std::string value = tree.get<std::string>(path(name), std::string(r.default_value));
        const bool digits =
            !value.empty() && value.size() <= 9 && looks_numeric(value) && value[0] != '-' && value[0] != '+';
        const long number = digits ? std::stol(value) : -1;
        if (!digits || number < r.minimum || number > r.maximum)
            throw pt::ptree_bad_data(path(name) + " = " + value + " is no number from " + std::to_string(r.minimum) +
                                         " to " + std::to_string(r.maximum),
                                     value);
        note(name, std::to_string(number));
        return number;
    }

    bool flag(std::string_view name)
    {
        const auto& r = row(name, kind::flag);
        const bool value = tree.get<bool>(path(name), std::string(r.default_value) == "true");
        note(name, value ? "true" : "false");
        return value;
    }

    std::optional<proxy_address> proxy(std::string_view name)
    {
        const auto& r = row(name, kind::proxy);
        auto proxy =
            parse_proxy_address(checked_text(name, tree.get<std::string>(path(name), std::string(r.default_value))));
        note(name, proxy ? proxy->masked() : std::string("none")); // never the password
        return proxy;
    }

    std::string path(std::string_view name) const { return prefix + std::string(name); }

private:
    using kind = veltrak::profile::value_kind;

    static const veltrak::profile::key_row& row(std::string_view name, kind expected)
    {
        const auto& r = veltrak::profile::key(name);
        if (r.kind != expected)
            throw std::logic_error("profile key " + std::string(name) + " is read as another kind than its row says");
        return r;
    }

    // A NUL would cut the value where the system reads it.
    std::string checked_text(std::string_view name, const std::string& value) const
    {
        if (value.find('\0') != std::string::npos)
            throw pt::ptree_bad_data(path(name) + " holds a NUL character", value);
        return value;
    }

    const std::string& note(std::string_view name, const std::string& value)
    {
        return shown[std::string(name)] = value;
    }

    const pt::ptree& tree;
    const std::string prefix;
    std::map<std::string, std::string>& shown;
};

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
    // What the run uses, whichever of the profile and the switches decided it.
    reported["log-file"] = log;
    std::ostringstream level_name;
    level_name << level;
    reported["log-level"] = level_name.str();
    return true;
}

void settings::fill_points(const pt::ptree& tree)
{
    section_reader read(tree, section, reported);
    const std::string default_log = "logs/" + section + ".log";

    log = read.text("log-file", default_log);
    if (log.empty())
        log = default_log;
    remote.host = read.required_text("remote-host");
    remote.port = read.port("remote-port");
    local.host = read.required_text("local-host");
    local.port = read.port("local-port");
    cn = read.text("cn", remote.host);
    cert = read.text("cert-filename");
    key = read.text("key-filename");
    dh = read.text("dh-filename");
    client_cert = read.text("client-cert");
    local_tls_legacy = read.flag("local-tls-legacy");
    proxy = read.proxy("proxy");
    // Its password is a secret like a private key: refused where others can read it.
    if (proxy && !proxy->password.empty())
        if (const std::string problem = readable_by_others(config, "the proxy password"); !problem.empty())
            throw std::runtime_error("proxy: " + problem);
    pkcs11_module = read.text("pkcs11-module");
    connect_timeout = std::chrono::seconds(read.number("connect-timeout"));
    const std::string mode = read.text("local-mode");
    if (mode == "auto")
        local_mode = local_side::probe;
    else if (mode == "plain")
        local_mode = local_side::plain;
    else if (mode == "tls")
        local_mode = local_side::tls;
    else
        throw std::runtime_error(section + ".local-mode = " + mode + " is none of auto, plain, tls");
}

void settings::fill_log(const pt::ptree& tree)
{
    // The level keeps the lenience of its first form: text that is no number means the default, and
    // a number beyond the levels means errors only; a number out of range is a mistake to point out.
    const auto& row = veltrak::profile::key("log-level");
    const std::string level_key = section + ".log-level";
    const std::string value = tree.get<std::string>(level_key, std::string(row.default_value));
    if (looks_numeric(value) && !fits_unsigned_16(value))
        throw pt::ptree_bad_data(level_key + " = " + value + " is out of range (0 to 65535)", value);
    level = level_from_profile(
        tree.get<unsigned short>(level_key, static_cast<unsigned short>(veltrak::profile::default_number(row))));
}
