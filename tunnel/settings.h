#pragma once

#include <boost/log/trivial.hpp>
#include <boost/property_tree/ptree.hpp>

#include "bridge_limits.h"
#include "proxy_address.h"

#include <chrono>
#include <map>
#include <optional>
#include <string>

// Every run-time parameter of one veltrak process: the command line picks the profile file and
// its section, the section supplies the connection.
class settings
{
public:
    struct point
    {
        std::string host;
        unsigned short port = 0;
    };

    std::string section;
    std::string config;
    std::string log;
    boost::log::trivial::severity_level level = boost::log::trivial::info;
    point local;
    point remote;
    std::string cn;
    std::string cert;
    std::string key;
    std::string dh;
    // --status: state events as JSON lines on standard output.
    bool status = false;
    std::string client_cert;   // SHA-1 thumbprint or subject part; empty: the usual choice
    std::string pkcs11_module; // module for a pkcs11: client-cert; empty: p11-kit's proxy
    // --pin-fd: the descriptor the control panel writes a token's PIN to (-1: none).
    int pin_fd = -1;
    bool local_tls_legacy = false;      // TLS 1.0/1.1 and old suites for local clients beyond loopback too
    std::optional<proxy_address> proxy; // the upstream goes through it; empty: direct
    // Each upstream connect (to every address of the server or the proxy in turn) may take this long.
    std::chrono::seconds connect_timeout{10};
    // local-mode: the local side probed (auto), or fixed to plain TCP or TLS.
    local_side local_mode = local_side::probe;
    // The value of each profile key as the settings report shows it, by key name.
    std::map<std::string, std::string> reported;

    // True when the program is to run; false when help or version text was printed.
    // Command-line and profile errors propagate as the libraries' exceptions.
    bool load(int argc, char** argv);

    void fill_points(const boost::property_tree::ptree& pt);
    void fill_log(const boost::property_tree::ptree& pt);
};

// The three PEM files the local TLS server context is built from.
struct certs_path
{
    std::string cert;
    std::string key;
    std::string dh;

    certs_path(std::string& certificate, std::string& private_key, std::string& dh_params);
};

// Maps a profile "log-level" number to the least severity written (anything unknown: errors only).
boost::log::trivial::severity_level level_from_profile(unsigned short value);
