#include "acceptor.h"
#include "error_kind.h"
#include "io_threads.h"
#include "journal_stream.h"
#include "local_tls_files.h"
#include "logging.h"
#include "orderly_stop.h"
#include "settings.h"
#include "status_reporter.h"

#include "engine_package.h"
#include "gost_engine.h"
#include "platform/cert_selection.h"
#include "pkcs11/pkcs11_uri.h"
#include "pkcs11/token_client_cert.h"
#include "pkcs11/token_problem.h"
#include "platform/record_primitives.h"

#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/filesystem/operations.hpp>
#include <boost/program_options/errors.hpp>
#include <boost/property_tree/exceptions.hpp>
#include <boost/system/system_error.hpp>

#include <malloc.h>

#include <clocale>
#include <exception>
#include <iostream>
#include <stdexcept>
#include <string>

namespace {

// Before the I/O loop exists: the command line may have asked for --status before the profile
// failed to load (or before the log path fell back).
void report_start_failure(const settings& s, const char* text, const error_kind::failure& why = error_kind::failure())
{
    boost::asio::io_context io;
    status_reporter status(io, s.status);
    status.error(0, text, why);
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
    // Memory freed at a connection's end stays with the process, up to a few MiB: giving it back
    // at once and taking it again costs page faults on every handshake.
    mallopt(M_TRIM_THRESHOLD, 8 << 20);
    mallopt(M_TOP_PAD, 1 << 20);

    settings s;
    try {
        if (!s.load(argc, argv))
            return 0;
        print_setting(s);

        if (log_path_unusable(s.log, s.section)) {
            const std::string problem = "Log file path error " + s.log;
            report_to_stderr(problem);
            report_start_failure(s, problem.c_str(), error_kind::log_path(s.log)); // an error event too, for the panel
            s.log = fallback_log_path(s.section);
        }

        init_log(s.level, s.log);
        warn_beyond_loopback(s.local.host);
    } catch (const boost::property_tree::ptree_error& e) {
        report_to_stderr(std::string("Error: ") + e.what() + "\n");
        report_start_failure(s, e.what());
        return 1;
    } catch (const boost::program_options::error& e) {
        report_to_stderr(std::string("Error: ") + e.what() + "\n");
        report_start_failure(s, e.what());
        return 1;
    } catch (const std::exception& e) {
        report_to_stderr(std::string("Error: ") + e.what() + "\n");
        report_start_failure(s, e.what());
        return 1;
    }

    io_threads threads(io_threads::per_core());
    // Declared after the threads, so destroyed before them: its timer lives on the main context.
    status_reporter status(threads.main_context(), s.status);

    try {
        // Without the engine no upstream session could ever be set up.
        if (!veltrak::platform::ensure_gost_engine())
            throw std::runtime_error("the GOST engine (gost) cannot be loaded; " +
                                     veltrak::platform::gost_engine_install_advice());
        // Our record protection in front of the engine's; the engine keeps the handshake.
        veltrak::platform::install_record_primitives();
        // A client certificate named by the profile or the environment must exist, and be the only
        // one so named, before the first connection depends on it.
        veltrak::pkcs11::set_token_options(s.pkcs11_module, s.pin_fd);
        const std::string choice_problem = veltrak::platform::set_client_cert_choice(s.client_cert);
        // An empty or unreadable store fails every connection: said at start, and fatal when a
        // certificate is named. A key on a token needs no store.
        const bool on_token = veltrak::pkcs11::is_pkcs11_uri(veltrak::platform::client_cert_choice());
        const std::string store_problem = on_token ? std::string() : veltrak::platform::client_store_problem();
        if (!choice_problem.empty()) {
            const bool pin_problem = veltrak::pkcs11::take_pin_problem();
            throw error_kind::error(store_problem.empty() ? choice_problem : store_problem,
                                    on_token && pin_problem ? error_kind::token_pin()
                                                            : error_kind::of_client_cert_choice(choice_problem));
        }
        if (!store_problem.empty())
            BOOST_LOG_TRIVIAL(warning) << store_problem;
        // A service-only user has no panel to make the default local TLS files; named ones are the user's.
        if (s.cert == default_local_cert && s.key == default_local_key && s.dh == default_local_dh) {
            const local_tls_outcome made = make_missing_local_tls_files(s.cert, s.key, s.dh);
            for (const std::string& file : made.made)
                BOOST_LOG_TRIVIAL(info) << "local TLS: made " << file;
            if (!made.error.empty())
                BOOST_LOG_TRIVIAL(error) << "local TLS: " << made.error;
        }
        certs_path paths(s.cert, s.key, s.dh);
        bridge_limits limits;
        limits.upstream_connect = s.connect_timeout;
        limits.local = s.local_mode;
        acceptor listener(threads, status, s.local.host, s.local.port, s.remote.host, s.remote.port, s.cn, paths,
                          limits, s.local_tls_legacy);
        listener.use_proxy(s.proxy);
        if (s.proxy)
            BOOST_LOG_TRIVIAL(info) << "upstream through proxy " << s.proxy->endpoint();
        BOOST_LOG_TRIVIAL(info) << "accept connections on " << s.local.host << ":" << s.local.port << ", remote host "
                                << s.remote.host << ":" << s.remote.port;
        status.listening(listener.local_endpoint().address().to_string() + ":" +
                             std::to_string(listener.local_endpoint().port()),
                         s.remote.host + ":" + std::to_string(s.remote.port));
        BOOST_LOG_TRIVIAL(info) << threads.size() << (threads.size() == 1 ? " I/O thread" : " I/O threads");
        // Before any other thread starts: they all inherit its blocked signals.
        orderly_stop stop(threads.main_context(), listener, status);
        log_flusher flusher;
        listener.accept_connections();
        threads.run();
    } catch (const std::exception& e) {
        report_to_stderr(std::string("Error: ") + e.what() + "\n");
        BOOST_LOG_TRIVIAL(error) << e.what();
        // The connections still queued go now, while the reporter they tell exists.
        status.stop();
        threads.discard();
        status.error(0, e.what(), start_failure_kind(e, s));
        status.finish();
        flush_log();
        return 1;
    }

    status.finish();
    flush_log();
    return 0;
}
