/*
 * Puts load on a loopback TCP port with blocking sockets and plain threads: bulk uploads, short
 * echo connections, idle connections and timed echoes. Connections are opened by connect_local,
 * which sets the time limits, and bytes move through send_all and receive_exact, so a stalled peer
 * ends as a failed call and not as a hang. Worker threads take their work from shared atomic
 * counters and are joined before results are returned. latency_probe works on descriptors
 * connected beforehand and is used in the order start, then finish.
 */
#include "load_clients.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

namespace bench {
namespace {

// Splits the limit into whole seconds and microseconds: 1.5 becomes 1 s and 500000 us. It applies
// to each single send or recv, not to a whole transfer, and zero would mean no limit.
void set_timeouts(int fd, double seconds)
{
    timeval limit{};
    limit.tv_sec = static_cast<time_t>(seconds);
    limit.tv_usec = static_cast<suseconds_t>((seconds - static_cast<double>(limit.tv_sec)) * 1e6);
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
}

bool send_all(int fd, const char* data, std::size_t size)
{
    while (size > 0) {
        // send may accept only part of the buffer, hence the loop. MSG_NOSIGNAL turns a closed
        // peer into an error return instead of a SIGPIPE.
        ssize_t n = send(fd, data, size, MSG_NOSIGNAL);
        if (n <= 0)
            return false;
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

bool receive_exact(int fd, char* data, std::size_t size)
{
    while (size > 0) {
        ssize_t n = recv(fd, data, size, 0);
        // Zero means that the peer closed the connection, a failure here because bytes are still
        // owed.
        if (n <= 0)
            return false;
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

const std::vector<char>& payload()
{
    // Built once on first use and only read afterwards, so parallel uploads share it without a
    // lock; the language makes the initialisation of a local static thread-safe.
    static const std::vector<char> data = [] {
        std::vector<char> d(256 * 1024);
        for (std::size_t i = 0; i < d.size(); ++i)
            d[i] = static_cast<char>('a' + i % 26);
        return d;
    }();
    return data;
}

} // namespace

double steady_seconds()
{
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

int connect_local(unsigned short port, double timeout_seconds)
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0)
        return -1;
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // Set before connect, because Linux applies the send limit to connect as well.
    set_timeouts(fd, timeout_seconds);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// Needs a size of at least 1. The first byte differs from the others, so a longer answer that is
// shifted by a byte does not compare equal. The descriptor stays open and remains the caller's.
bool echo_once(int fd, std::size_t size)
{
    std::string message(size, 'e');
    message[0] = 'E';
    std::string answer(size, '\0');
    return send_all(fd, message.data(), size) && receive_exact(fd, answer.data(), size) && answer == message;
}

double upload(unsigned short port, std::uint64_t bytes)
{
    // The clock starts before the connect, so the time includes setting up the connection.
    const double start = steady_seconds();
    int fd = connect_local(port, 120);
    if (fd < 0)
        throw std::runtime_error("upload: cannot connect to port " + std::to_string(port));
    const std::string command = "SINK " + std::to_string(bytes) + "\n";
    bool ok = send_all(fd, command.data(), command.size());
    const std::vector<char>& data = payload();
    std::uint64_t left = bytes;
    while (ok && left > 0) {
        // With the 262144-byte payload, 600000 bytes go out as 262144, 262144 and 75712.
        std::size_t chunk = static_cast<std::size_t>(std::min<std::uint64_t>(left, data.size()));
        ok = send_all(fd, data.data(), chunk);
        left -= chunk;
    }
    char done[5];
    // send returns once the kernel has the data; without waiting for this reply the time would
    // leave out bytes still on their way.
    ok = ok && receive_exact(fd, done, sizeof done) && std::memcmp(done, "DONE\n", 5) == 0;
    const double elapsed = steady_seconds() - start;
    close(fd);
    if (!ok)
        throw std::runtime_error("upload through port " + std::to_string(port) + " failed after " +
                                 std::to_string(bytes - left) + " bytes");
    return elapsed;
}

double parallel_upload(unsigned short port, int streams, std::uint64_t bytes_each)
{
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    const double start = steady_seconds();
    for (int i = 0; i < streams; ++i)
        threads.emplace_back([&] {
            // An exception that leaves a thread function ends the process, so failures are counted
            // here and reported after the joins.
            try {
                upload(port, bytes_each);
            } catch (const std::exception&) {
                ++failures;
            }
        });
    for (std::thread& t : threads)
        t.join();
    if (failures > 0)
        throw std::runtime_error(std::to_string(failures.load()) + " parallel uploads failed");
    return steady_seconds() - start;
}

connection_rate open_echo_close(unsigned short port, int count, int concurrency)
{
    return open_echo_close_paced(port, count, 0, concurrency);
}

connection_rate open_echo_close_paced(unsigned short port, int count, double per_second, int concurrency)
{
    std::atomic<int> next{0}, failures{0};
    std::vector<std::thread> threads;
    const double start = steady_seconds();
    for (int i = 0; i < concurrency; ++i)
        threads.emplace_back([&] {
            // Each worker draws the next unused number until the numbers reach count, so a slow
            // connection holds up only its own worker.
            for (int ticket = next++; ticket < count; ticket = next++) {
                // Due times count from the common start: at 50 per second, ticket 100 is due 2 s
                // after it. A late ticket starts at once, which lets the workers catch up. With no
                // rate, due is 0 and nobody sleeps.
                const double due = per_second > 0 ? start + ticket / per_second : 0;
                const double now = steady_seconds();
                if (due > now)
                    std::this_thread::sleep_for(std::chrono::duration<double>(due - now));
                int fd = connect_local(port);
                if (fd < 0 || !echo_once(fd, 6))
                    ++failures;
                if (fd >= 0)
                    close(fd);
            }
        });
    for (std::thread& t : threads)
        t.join();
    // The rate covers all attempts, failed ones included; failures are returned beside it.
    return {count / (steady_seconds() - start), failures.load()};
}

// The result can be shorter than count and is in order of completion, not of opening. The caller
// owns the descriptors and can hand them to close_all.
std::vector<int> open_idle(unsigned short port, int count, int concurrency)
{
    std::vector<int> fds;
    std::mutex guard;
    std::atomic<int> next{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < concurrency; ++i)
        threads.emplace_back([&] {
            while (next++ < count) {
                int fd = connect_local(port);
                if (fd >= 0 && echo_once(fd, 6)) {
                    std::lock_guard<std::mutex> lock(guard);
                    fds.push_back(fd);
                } else if (fd >= 0) {
                    close(fd);
                }
            }
        });
    for (std::thread& t : threads)
        t.join();
    return fds;
}

void close_all(std::vector<int>& fds)
{
    for (int fd : fds)
        close(fd);
    // Emptied so that a second call cannot close numbers that the system has since given to other
    // files.
    fds.clear();
}

struct latency_probe::impl
{
    std::vector<int> fds;
    double interval;
    double timeout;
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    std::mutex guard;
    std::vector<std::pair<double, double>> samples; // send time, round trip in ms (-1: lost)

    // Body of one probe thread, which is the sole user of its connection during the run. It sends
    // on a fixed schedule and waits for each echo before the next.
    void run(std::size_t index)
    {
        int fd = fds[index];
        set_timeouts(fd, timeout);
        char message[64];
        std::memset(message, 'l', sizeof message);
        message[0] = 'L';
        char answer[64];
        // Spreads the first sends over one interval: four connections at 100 ms start at 0, 25, 50
        // and 75 ms.
        double next_send = steady_seconds() + interval * static_cast<double>(index) / static_cast<double>(fds.size());
        std::vector<std::pair<double, double>> mine;
        while (!stop) {
            double now = steady_seconds();
            if (now < next_send) {
                // Sleeps at most 50 ms at a time, so a stop is noticed soon even with a long
                // interval.
                std::this_thread::sleep_for(std::chrono::duration<double>(std::min(next_send - now, 0.05)));
                continue;
            }
            // Advances from the planned time, not from now, so the schedule does not drift; after
            // a slow echo the next send follows at once.
            next_send += interval;
            const double sent = steady_seconds();
            if (!send_all(fd, message, sizeof message) || !receive_exact(fd, answer, sizeof answer)) {
                // The connection is out of step after a lost echo; it takes no further part.
                mine.emplace_back(sent, -1);
                break;
            }
            mine.emplace_back(sent, (steady_seconds() - sent) * 1e3);
        }
        // Samples stay local during the run and are merged once at the end, so the threads do not
        // contend for the lock while measuring.
        std::lock_guard<std::mutex> lock(guard);
        samples.insert(samples.end(), mine.begin(), mine.end());
    }
};

latency_probe::latency_probe(std::vector<int> fds, double interval_ms, double timeout_ms) : probe_state(new impl)
{
    probe_state->fds = std::move(fds);
    probe_state->interval = interval_ms / 1e3;
    probe_state->timeout = timeout_ms / 1e3;
}

// The threads use probe_state, so they must end before it is deleted. After finish there are none
// left to join. The descriptors are not closed here.
latency_probe::~latency_probe()
{
    probe_state->stop = true;
    for (std::thread& t : probe_state->threads)
        t.join();
    delete probe_state;
}

void latency_probe::start()
{
    for (std::size_t i = 0; i < probe_state->fds.size(); ++i)
        probe_state->threads.emplace_back([this, i] { probe_state->run(i); });
}

// Joins first, after which the samples can be read without the lock. The stop flag stays set, so a
// probe serves one run.
latency_samples latency_probe::finish(double window_start, double window_end)
{
    probe_state->stop = true;
    for (std::thread& t : probe_state->threads)
        t.join();
    probe_state->threads.clear();
    latency_samples result;
    for (const auto& [sent, ms] : probe_state->samples) {
        // Both ends of the window are inclusive and a lost echo is judged by its send time too. A
        // negative start keeps every sample.
        if (window_start >= 0 && (sent < window_start || sent > window_end))
            continue;
        if (ms < 0)
            ++result.timeouts;
        else
            result.milliseconds.push_back(ms);
    }
    probe_state->samples.clear();
    return result;
}

} // namespace bench
