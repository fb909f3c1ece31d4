#pragma once

// Record conventions for every file of the tunnel:
//   BOOST_LOG_TRIVIAL(trace) << "void bridge::close()" << name_suffix;   // entry, full signature
//   BOOST_LOG_TRIVIAL(info) << "starting veltrak...";                     // milestone
//   BOOST_LOG_TRIVIAL(error) << "acceptor exception: " << e.what();       // failure: prefix + detail
// A record carries no line end of its own; the sink adds it.
#include <boost/log/trivial.hpp>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

class settings;

// Sets the filter, the time stamp and the severity formatter; adds the file sink unless path is empty
// (then records go to the library's default console output).
void init_log(boost::log::trivial::severity_level level, std::string& path);

// Whether init_log lets records of `level` through; every level before it is called. An atomic
// read: Boost.Log takes the logger's and the core's locks for every record, even one it then drops,
// and the relay path of every I/O thread takes none.
bool log_wanted(boost::log::trivial::severity_level level);

// BOOST_LOG_TRIVIAL for the relay path: nothing at all is done for a level the log does not keep.
// A loop rather than an if, so that an else after it cannot dangle.
#define RELAY_LOG(level)                                                                                               \
    for (bool relay_log_wanted = log_wanted(boost::log::trivial::level); relay_log_wanted; relay_log_wanted = false)   \
    BOOST_LOG_TRIVIAL(level)

// The settings report: the profile file, the section and one debug record per report prefix of the
// profile key table (and the warning of warn_beyond_loopback), written before init_log so they always
// reach the console.
void print_setting(const settings& s);

// Writes out whatever the sinks still buffer (orderly stop).
void flush_log();

// True for a listening host other than a loopback address (or "localhost"): other machines reach it.
bool listens_beyond_loopback(const std::string& host);
// A warning record when the listening host lets other machines in.
void warn_beyond_loopback(const std::string& host);

// Writes the log out every `every` on a thread of its own, so that a reader (or a killed tunnel)
// finds the records within about that time; warnings and errors are written at once anyway.
class log_flusher
{
public:
    explicit log_flusher(std::chrono::milliseconds every = std::chrono::milliseconds(500));
    ~log_flusher();
    log_flusher(const log_flusher&) = delete;
    log_flusher& operator=(const log_flusher&) = delete;

private:
    std::mutex mutex;
    std::condition_variable wake;
    bool stopping = false;
    std::thread thread;
};
