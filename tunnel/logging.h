#pragma once

// Record conventions for every file of the tunnel:
//   BOOST_LOG_TRIVIAL(trace) << "void bridge::close()" << name_suffix;   // entry, full signature
//   BOOST_LOG_TRIVIAL(info) << "starting veltrak...";                     // milestone
//   BOOST_LOG_TRIVIAL(error) << "acceptor exception: " << e.what();       // failure: prefix + detail
// A record carries no line end of its own; the sink adds it.
#include <boost/log/trivial.hpp>

#include <string>

class settings;

// Sets the filter, the time stamp and the severity formatter; adds the file sink unless path is empty
// (then records go to the library's default console output).
void init_log(boost::log::trivial::severity_level level, std::string& path);

// The settings report: ten debug records, written before init_log so they always reach the console.
void print_setting(const settings& s);

// Writes out whatever the sinks still buffer (orderly stop).
void flush_log();
