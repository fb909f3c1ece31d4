/*
 * Registers a sink with the global Boost.Log core for the lifetime of a log_capture and keeps
 * severity and text of each record it receives. The sink's backend appends to a store that it
 * shares with the log_capture, under the store's mutex, since records may come from other threads
 * than the reader's. The queries work on a copy taken by lines(), so logging is not held up while
 * a test searches or prints.
 */
#include "log_capture.h"

#include <boost/log/attributes/value_extraction.hpp>
#include <boost/log/core.hpp>
#include <boost/log/expressions/message.hpp>
#include <boost/log/sinks/basic_sink_backend.hpp>
#include <boost/log/sinks/sync_frontend.hpp>
#include <boost/make_shared.hpp>

#include <mutex>
#include <sstream>

namespace logging = boost::log;

struct log_capture::store
{
    mutable std::mutex mutex;
    std::vector<log_line> lines;
};

namespace {

class capture_backend : public logging::sinks::basic_sink_backend<logging::sinks::synchronized_feeding>
{
public:
    explicit capture_backend(std::shared_ptr<log_capture::store> store) : captured(std::move(store)) {}

    void consume(const logging::record_view& record)
    {
        // A record without a severity or message attribute is still kept, as trace or with empty
        // text.
        log_line line{logging::trivial::trace, {}};
        if (auto severity = logging::extract<logging::trivial::severity_level>("Severity", record))
            line.severity = *severity;
        if (auto text = logging::extract<std::string>(logging::expressions::smessage.get_name(), record))
            line.text = *text;
        // The synchronized feeding only serializes calls of consume; this lock also keeps out a
        // test that is reading the lines.
        std::lock_guard<std::mutex> lock(captured->mutex);
        captured->lines.push_back(std::move(line));
    }

private:
    std::shared_ptr<log_capture::store> captured;
};

} // namespace

log_capture::log_capture() : captured(std::make_shared<store>())
{
    // A synchronous frontend calls the backend within the logging statement, so a line is in the
    // store by the time that statement returns and a test can check it without waiting.
    auto sink = boost::make_shared<logging::sinks::synchronous_sink<capture_backend>>(
        boost::make_shared<capture_backend>(captured));
    logging::core::get()->add_sink(sink);
    // Kept because the core removes a sink by its pointer.
    capture_sink = sink;
}

log_capture::~log_capture()
{
    logging::core::get()->remove_sink(capture_sink);
}

std::vector<log_line> log_capture::lines() const
{
    std::lock_guard<std::mutex> lock(captured->mutex);
    return captured->lines;
}

std::vector<log_line> log_capture::matching(const std::string& part) const
{
    std::vector<log_line> found;
    for (auto& line : lines())
        if (line.text.find(part) != std::string::npos)
            found.push_back(line);
    return found;
}

bool log_capture::contains(logging::trivial::severity_level severity, const std::string& text) const
{
    for (auto& line : lines())
        if (line.severity == severity && line.text == text)
            return true;
    return false;
}

std::string log_capture::dump() const
{
    std::ostringstream out;
    for (auto& line : lines())
        out << line.severity << ": " << line.text << "\n";
    return out.str();
}
