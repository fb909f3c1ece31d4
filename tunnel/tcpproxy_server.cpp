#include "acceptor.h"
#include "error_kind.h"
#include "logging.h"
#include "orderly_stop.h"
#include "platform/gost_engine.h"
#include "settings.h"
#include "status_events.h"

#include "platform/cert_selection.h"

#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/filesystem/operations.hpp>
#include <boost/program_options/errors.hpp>
#include <boost/property_tree/exceptions.hpp>
#include <boost/system/system_error.hpp>

#include <clocale>
#include <exception>
#include <iostream>
#include <stdexcept>
#include <string>

namespace {

// The command line may have asked for --status before the profile failed to load.
void report_start_failure(const settings& s, const char* text)
{
    if (s.status)
        status_events::enable();
    status_events::error(0, text);
}

// The listener's port taken by another program is the one start failure with its own kind here.
error_kind::failure start_failure_kind(const std::exception& e, const settings& s)
{
    const auto* system = dynamic_cast<const boost::system::system_error*>(&e);
    if (system && system->code() == boost::asio::error::address_in_use)
        return error_kind::port_in_use(s.local.host + ":" + std::to_string(s.local.port));
    return error_kind::of_exception(e);
}

std::string fallback_log_path(const std::string& section)
{
    return "logs/" + section + ".log";
}

// A log file that does not exist yet is created where the profile puts it when its folder is
// there; only a path into a missing folder falls back to logs/, which the logging creates.
bool log_path_unusable(const std::string& log, const std::string& section)
{
    namespace fs = boost::filesystem;
    if (log.empty() || log == fallback_log_path(section))
        return false;
    boost::system::error_code ec;
    if (fs::exists(log, ec))
        return false;
    const fs::path folder = fs::path(log).parent_path();
    return !folder.empty() && !fs::is_directory(folder, ec);
}

} // namespace

int main(int argc, char** argv)
{
    std::setlocale(LC_ALL, "");

    settings s;
    try {
        if (!s.load(argc, argv))
            return 0;
        if (s.status)
            status_events::enable();

        print_setting(s);

        if (log_path_unusable(s.log, s.section)) {
            std::cerr << "Log file path error " << s.log;
            status_events::error(0, "Log file path error " + s.log, error_kind::log_path(s.log));
            s.log = fallback_log_path(s.section);
        }

        init_log(s.level, s.log);
        warn_beyond_loopback(s.local.host);
    } catch (const boost::property_tree::ptree_error& e) {
        std::cerr << "Error: " << e.what() << std::endl;
        report_start_failure(s, e.what());
        return 1;
    } catch (const boost::program_options::error& e) {
        std::cerr << "Error: " << e.what() << std::endl;
        report_start_failure(s, e.what());
        return 1;
    } catch (const std::exception& e) {
        std::cerr << "Error: " << e.what() << std::endl;
        report_start_failure(s, e.what());
        return 1;
    }

    boost::asio::io_context io;
    status_events::use_timer(io);

    try {
        // Without the engine no upstream session could ever be set up.
        if (!veltrak::platform::ensure_gost_engine())
            throw std::runtime_error("the GOST engine (gost) cannot be loaded; install the Debian package "
                                     "libengine-gost-openssl");
        // A client certificate named by the profile or the environment must exist, and be the only
        // one so named, before the first connection depends on it.
        if (const std::string problem = veltrak::platform::set_client_cert_choice(s.client_cert); !problem.empty())
            throw error_kind::error(problem, error_kind::of_client_cert_choice(problem));
        certs_path paths(s.cert, s.key, s.dh);
        acceptor listener(io, s.local.host, s.local.port, s.remote.host, s.remote.port, s.cn, paths);
        BOOST_LOG_TRIVIAL(info) << "accept connections on " << s.local.host << ":" << s.local.port
                                << ", remote host " << s.remote.host << ":" << s.remote.port;
        status_events::listening(listener.local_endpoint().address().to_string() + ":" +
                                     std::to_string(listener.local_endpoint().port()),
                                 s.remote.host + ":" + std::to_string(s.remote.port));
        orderly_stop stop(io, listener);
        log_flusher flusher;
        listener.accept_connections();
        io.run();
    } catch (const std::exception& e) {
        std::cerr << "Error: " << e.what() << std::endl;
        status_events::error(0, e.what(), start_failure_kind(e, s));
        status_events::finish();
        flush_log();
        return 1;
    }

    status_events::finish();
    flush_log();
    return 0;
}
