#include "logging.h"

#include "profile_keys.h"
#include "settings.h"

#include <boost/asio/ip/address.hpp>
#include <boost/filesystem/operations.hpp>
#include <boost/log/attributes/clock.hpp>
#include <boost/log/core.hpp>
#include <boost/log/expressions.hpp>
#include <boost/log/sinks/sync_frontend.hpp>
#include <boost/log/sinks/text_file_backend.hpp>
#include <boost/log/utility/setup/filter_parser.hpp>
#include <boost/log/utility/setup/formatter_parser.hpp>
#include <boost/make_shared.hpp>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <vector>

namespace logging = boost::log;
namespace keywords = boost::log::keywords;
namespace sinks = boost::log::sinks;

namespace {

// The log carries what users send, so the tunnel's files and the folders it makes are the owner's.
constexpr mode_t owner_file_mode = 0600;
constexpr mode_t owner_folder_mode = 0700;

// Warnings and errors go to the disk with their record; the rest waits for the next periodic flush.
class log_file_backend : public sinks::text_file_backend
{
public:
    template <class... Args>
    explicit log_file_backend(const Args&... args) : sinks::text_file_backend(args...)
    {}

    void consume(const logging::record_view& record, const string_type& line)
    {
        sinks::text_file_backend::consume(record, line);
        const auto severity = record[logging::trivial::severity];
        if (severity && *severity >= logging::trivial::warning)
            flush();
    }
};

// Folders on the way to the log file that do not exist yet: the file sink makes them when it opens
// the file, and they are narrowed to the owner then.
std::vector<boost::filesystem::path> missing_folders(const std::string& path)
{
    std::vector<boost::filesystem::path> missing;
    boost::system::error_code error;
    for (auto folder = boost::filesystem::absolute(path, error).parent_path(); !folder.empty();
         folder = folder.parent_path()) {
        if (boost::filesystem::exists(folder, error))
            break;
        missing.push_back(folder);
        if (folder == folder.parent_path())
            break;
    }
    return missing;
}

// The sink reports a file it cannot open only at the first record and without the path or the true
// reason (a read-only folder of a hardened service shows as "Input/output error"), so the file, or
// the nearest folder there is on its way, is checked at start. Nothing is created here.
void check_writable(const std::string& path)
{
    boost::system::error_code error;
    auto target = boost::filesystem::absolute(path, error);
    int mode = W_OK;
    while (!boost::filesystem::exists(target, error) && target.has_parent_path() && target != target.parent_path()) {
        target = target.parent_path();
        mode = W_OK | X_OK;
    }
    if (mode != W_OK && !boost::filesystem::is_directory(target, error))
        throw std::runtime_error("cannot write the log file " + path + ": " + target.string() + " is not a folder");
    if (::access(target.c_str(), mode) != 0)
        throw std::runtime_error("cannot write the log file " + path + ": " + target.string() + ": " +
                                 std::strerror(errno));
}

} // namespace

namespace {
std::atomic<int> lowest_wanted{logging::trivial::trace};
}

bool log_wanted(logging::trivial::severity_level level)
{
    return level >= lowest_wanted.load(std::memory_order_relaxed);
}

void init_log(logging::trivial::severity_level level, std::string& path)
{
    auto core = logging::core::get();
    core->set_filter(logging::trivial::severity >= level);
    lowest_wanted.store(level, std::memory_order_relaxed);
    core->add_global_attribute("TimeStamp", logging::attributes::local_clock());
    logging::register_simple_formatter_factory<logging::trivial::severity_level, char>("Severity");
    if (path.empty())
        return;

    check_writable(path);

    // Appended to, never emptied at start: another run of the same profile (the panel's and a
    // service's share the working folder) may be writing it, and a failed second start must not
    // wipe it. A rotation keeps the previous file as <path>.1; the end of a run is no rotation.
    auto backend = boost::make_shared<log_file_backend>(
        keywords::file_name = path, keywords::open_mode = std::ios_base::out | std::ios_base::app,
        keywords::rotation_size = 5 * 1024 * 1024,
        keywords::time_based_rotation = sinks::file::rotation_at_time_point(0, 0, 0),
        keywords::enable_final_rotation = false);
    log_file_backend* file = backend.get();
    const auto folders = missing_folders(path);
    backend->set_open_handler([file, folders](std::ostream&) {
        for (const auto& folder : folders)
            ::chmod(folder.c_str(), owner_folder_mode);
        ::chmod(file->get_current_file_name().c_str(), owner_file_mode);
    });
    backend->set_close_handler([file](std::ostream&) {
        const std::string current = file->get_current_file_name().string();
        std::rename(current.c_str(), (current + ".1").c_str());
    });
    auto sink = boost::make_shared<sinks::synchronous_sink<log_file_backend>>(backend);
    sink->set_formatter(logging::parse_formatter("[%TimeStamp%] (%Severity%)\t: %Message%"));
    core->add_sink(sink);
}

bool listens_beyond_loopback(const std::string& host)
{
    boost::system::error_code error;
    const auto address = boost::asio::ip::make_address(host, error);
    if (error)
        return host != "localhost";
    return !address.is_loopback();
}

void warn_beyond_loopback(const std::string& host)
{
    if (listens_beyond_loopback(host))
        BOOST_LOG_TRIVIAL(warning) << "local: " << host
                                   << " is reachable from other machines: they can use the tunnel and your "
                                      "client certificate";
}

void print_setting(const settings& s)
{
    BOOST_LOG_TRIVIAL(debug) << "config: " << s.config;
    BOOST_LOG_TRIVIAL(debug) << "section: " << s.section;
    // One line per report prefix of the key table; neighbouring keys with the same prefix share it.
    const auto& keys = veltrak::profile::keys;
    const std::size_t count = veltrak::profile::key_count;
    for (std::size_t first = 0, end = 0; first < count; first = end) {
        std::string line;
        for (end = first; end < count && keys[end].report == keys[first].report; ++end) {
            const auto shown = s.reported.find(std::string(keys[end].name));
            line += (end == first ? "" : ":") + (shown == s.reported.end() ? std::string() : shown->second);
        }
        if (!keys[first].report.empty())
            BOOST_LOG_TRIVIAL(debug) << keys[first].report << ": " << line;
    }
    warn_beyond_loopback(s.local.host);
}

void flush_log()
{
    logging::core::get()->flush();
}

log_flusher::log_flusher(std::chrono::milliseconds every)
    : thread([this, every] {
          std::unique_lock<std::mutex> lock(mutex);
          while (!stopping) {
              wake.wait_for(lock, every, [this] { return stopping; });
              lock.unlock();
              flush_log();
              lock.lock();
          }
      })
{}

log_flusher::~log_flusher()
{
    {
        std::lock_guard<std::mutex> lock(mutex);
        stopping = true;
    }
    wake.notify_one();
    thread.join();
}
