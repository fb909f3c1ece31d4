#include "acceptor.h"
#include "logging.h"
#include "orderly_stop.h"
#include "platform/gost_engine.h"
#include "settings.h"
#include "status_events.h"

#include "platform/cert_selection.h"

#include <boost/asio/io_context.hpp>
#include <boost/filesystem/operations.hpp>
#include <boost/program_options/errors.hpp>
#include <boost/property_tree/exceptions.hpp>

#include <clocale>
#include <exception>
#include <iostream>
#include <stdexcept>

namespace {

// The command line may have asked for --status before the profile failed to load.
void report_start_failure(const settings& s, const char* text)
{
    if (s.status)
        status_events::enable();
    status_events::error(0, text);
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

        if (!s.log.empty() && !boost::filesystem::exists(s.log)) {
            std::cerr << "Log file path error " << s.log;
            s.log = "logs/" + s.section + ".log";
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
            throw std::runtime_error(problem);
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
        status_events::error(0, e.what());
        status_events::finish();
        flush_log();
        return 1;
    }

    status_events::finish();
    flush_log();
    return 0;
}
