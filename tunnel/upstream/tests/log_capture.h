#pragma once

// Collects every record written through the global trivial logger while it lives, so that a test can
// assert the exact lines a user would find in the log.
#include <boost/log/sinks/sink.hpp>
#include <boost/log/trivial.hpp>
#include <boost/shared_ptr.hpp>

#include <memory>
#include <string>
#include <vector>

struct log_line
{
    boost::log::trivial::severity_level severity;
    std::string text;
};

class log_capture
{
public:
    log_capture();
    ~log_capture();
    log_capture(const log_capture&) = delete;
    log_capture& operator=(const log_capture&) = delete;

    std::vector<log_line> lines() const;
    // Lines whose text contains `part`, in order.
    std::vector<log_line> matching(const std::string& part) const;
    bool contains(boost::log::trivial::severity_level severity, const std::string& text) const;
    // Every line as "severity: text", one per row, for failure messages.
    std::string dump() const;

    struct store;

private:
    std::shared_ptr<store> captured;
    boost::shared_ptr<boost::log::sinks::sink> capture_sink;
};
