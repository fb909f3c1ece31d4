#include "logging.h"

#include "settings.h"

#include <boost/log/attributes/clock.hpp>
#include <boost/log/core.hpp>
#include <boost/log/expressions.hpp>
#include <boost/log/sinks/text_file_backend.hpp>
#include <boost/log/utility/setup/file.hpp>
#include <boost/log/utility/setup/formatter_parser.hpp>

namespace logging = boost::log;
namespace keywords = boost::log::keywords;

void init_log(logging::trivial::severity_level level, std::string& path)
{
    auto core = logging::core::get();
    core->set_filter(logging::trivial::severity >= level);
    core->add_global_attribute("TimeStamp", logging::attributes::local_clock());
    logging::register_simple_formatter_factory<logging::trivial::severity_level, char>("Severity");
    if (path.empty())
        return;
    logging::add_file_log(
        keywords::file_name = path,
        keywords::rotation_size = 5 * 1024 * 1024,
        keywords::time_based_rotation = logging::sinks::file::rotation_at_time_point(0, 0, 0),
        keywords::format = "[%TimeStamp%] (%Severity%)\t: %Message%");
}

void print_setting(const settings& s)
{
    BOOST_LOG_TRIVIAL(debug) << "config: " << s.config;
    BOOST_LOG_TRIVIAL(debug) << "section: " << s.section;
    BOOST_LOG_TRIVIAL(debug) << "log: " << s.log;
    BOOST_LOG_TRIVIAL(debug) << "level: " << s.level;
    BOOST_LOG_TRIVIAL(debug) << "remote: " << s.remote.host << ":" << s.remote.port;
    BOOST_LOG_TRIVIAL(debug) << "cname: " << s.cn;
    BOOST_LOG_TRIVIAL(debug) << "local: " << s.local.host << ":" << s.local.port;
    BOOST_LOG_TRIVIAL(debug) << "cert: " << s.cert;
    BOOST_LOG_TRIVIAL(debug) << "key: " << s.key;
    BOOST_LOG_TRIVIAL(debug) << "dh: " << s.dh;
    BOOST_LOG_TRIVIAL(debug) << "client-cert: " << s.client_cert;
}

void flush_log()
{
    logging::core::get()->flush();
}
