#include "settings.h"

#include "veltrak_version.h"

#include <boost/program_options.hpp>
#include <boost/property_tree/ini_parser.hpp>

#include <iostream>

namespace po = boost::program_options;
namespace pt = boost::property_tree;
using boost::log::trivial::severity_level;

namespace {

const char* const settings_file_intro =
    "The program veltrak supports the syntax INI-file settings. Each individual connection must "
    "begin with the [Name], should go after setting type \"parameter = value\". The name of the "
    "connection, which will run the program, the key is \"-s NameOfConnection.\" If you do not "
    "specify this key, the program will use the default value (section [General]).\n";

const char* const version_text =
    "Veltrak " VELTRAK_VERSION "\n"
    "Local GOST TLS tunnel for ordinary desktop applications.\n"
    "Written by the Veltrak developers; see license.txt for the terms of use.\n";

const unsigned line_length = po::options_description::m_default_line_length;

// Documents the profile keys in the help; never parsed.
po::options_description config_file_options()
{
    po::options_description desc("Config file options", line_length, line_length / 2);
    desc.add_options()
        ("log-file", po::value<std::string>()->default_value("logs/General.log"), "path to log file")
        ("log-level", po::value<int>()->default_value(2), "= log level (0 - error only, 4 - trace log)")
        ("remote-host", po::value<std::string>(), "remote host (ip|uri)")
        ("remote-port", po::value<unsigned short>(), "remote port")
        ("local-host", po::value<std::string>(), "local host (ip only)")
        ("local-port", po::value<unsigned short>(), "local port")
        ("cn", po::value<std::string>()->implicit_value(""),
         "field \"Common Name\" server certificate, by default, equal to the parameter \"remote-host\"; "
         "the certificate's DNS subject alternative names are matched first, its Common Name only when it has "
         "none")
        ("cert-filename", po::value<std::string>()->default_value("certs/localhost.crt"), "certificate chain file")
        ("key-filename", po::value<std::string>()->default_value("certs/localhost.key"), "private key file")
        ("dh-filename", po::value<std::string>()->default_value("certs/dh.pem"),
         "the specified file to obtain the temporary Diffie-Hellman parameters")
        ("client-cert", po::value<std::string>(),
         "client certificate from the store's MY folder: SHA-1 thumbprint (hex) or a part of the subject; "
         "overrides VELTRAK_CLIENT_CERT; by default the only certificate, else the one the server's request "
         "accepts; or a key on a token as a PKCS#11 URI (pkcs11:token=...;object=...)")
        ("pkcs11-module", po::value<std::string>(),
         "PKCS#11 module (path) for a token's key; by default p11-kit's proxy, which reaches every module "
         "registered with p11-kit");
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
    desc.add_options()
        ("help,h", "produce help message")
        ("version,v", "print program info")
        ("config", po::value<std::string>(&s.config)->default_value("veltrak.conf")->implicit_value(""),
         "path to config file")
        ("section,s", po::value<std::string>(&s.section)->default_value("General")->implicit_value(""),
         "section in config file")
        ("log", po::value<std::string>(&s.log)->default_value("log.txt"),
         "path to log file (not used: the log file is the profile's log-file)")
        ("trace,t", po::bool_switch(&trace), "debug level: trace, on the console instead of the log file")
        ("debug,d", po::bool_switch(&debug), "debug level, on the console instead of the log file")
        ("status", po::bool_switch(&s.status), "state events as JSON lines on stdout")
        ("pin-fd", po::value<int>(&s.pin_fd)->default_value(-1),
         "descriptor to read a token's PIN from (the control panel's pipe)");
    if (for_help)
        desc.add_options()("config -h", "display help on the settings file");
}

} // namespace

severity_level level_from_profile(unsigned short value)
{
    switch (value) {
    case 0: return boost::log::trivial::error;
    case 1: return boost::log::trivial::warning;
    case 2: return boost::log::trivial::info;
    case 3: return boost::log::trivial::debug;
    case 4: return boost::log::trivial::trace;
    default: return boost::log::trivial::error;
    }
}

certs_path::certs_path(std::string& cert, std::string& key, std::string& dh)
    : cert(cert), key(key), dh(dh)
{
}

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
            std::cout << settings_file_intro << std::endl << config_file_options() << std::endl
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
    pt::read_ini(config, tree);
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

    log = tree.get<std::string>(prefix + "log-file", default_log);
    if (log.empty())
        log = default_log;
    remote.host = tree.get<std::string>(prefix + "remote-host");
    remote.port = tree.get<unsigned short>(prefix + "remote-port");
    local.host = tree.get<std::string>(prefix + "local-host");
    local.port = tree.get<unsigned short>(prefix + "local-port");
    cn = tree.get<std::string>(prefix + "cn", remote.host);
    cert = tree.get<std::string>(prefix + "cert-filename", "certs/localhost.crt");
    key = tree.get<std::string>(prefix + "key-filename", "certs/localhost.key");
    dh = tree.get<std::string>(prefix + "dh-filename", "certs/dh.pem");
    client_cert = tree.get<std::string>(prefix + "client-cert", "");
    pkcs11_module = tree.get<std::string>(prefix + "pkcs11-module", "");
}

void settings::fill_log(const pt::ptree& tree)
{
    level = level_from_profile(tree.get<unsigned short>(section + ".log-level", 2));
}
