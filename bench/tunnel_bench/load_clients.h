// The local applications of the benchmark: plain TCP clients of a tunnel on 127.0.0.1.
// Every payload starts with an ASCII letter, so a tunnel that probes the first byte relays
// the connection in plain mode.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace bench {

// Connected socket with TCP_NODELAY and send/receive time limits; -1 on failure.
int connect_local(unsigned short port, double timeout_seconds = 10);

// One short echo through the tunnel; true when it came back intact.
bool echo_once(int fd, std::size_t size);

// Sends `bytes` to the upstream sink through the tunnel and waits for the sink to confirm
// that all arrived. Wall seconds; throws on failure.
double upload(unsigned short port, std::uint64_t bytes);

// `streams` uploads of `bytes_each` at once. Wall seconds until the last is confirmed.
double parallel_upload(unsigned short port, int streams, std::uint64_t bytes_each);

struct connection_rate
{
    double per_second;
    int failures;
};

// `count` connections, `concurrency` at a time, each: connect, one echo, close.
connection_rate open_echo_close(unsigned short port, int count, int concurrency);

// The same at a steady `per_second`: connection i starts no earlier than i / per_second after
// the first (0: as fast as they go); `concurrency` bounds how many are open at once. The rate
// reached is returned.
connection_rate open_echo_close_paced(unsigned short port, int count, double per_second, int concurrency);

// `count` connections that each completed one echo and stay open; failed ones are left out.
std::vector<int> open_idle(unsigned short port, int count, int concurrency);
void close_all(std::vector<int>& fds);

struct latency_samples
{
    std::vector<double> milliseconds; // one per completed echo
    int timeouts = 0;                 // echoes that did not come back within the limit
};

// Every connection sends a 64-byte echo every `interval_ms` (phases spread) until `stop` is
// set; samples whose send time lies between `*window_start` and `*window_end` (both set by the
// caller, as seconds of the steady clock; all samples when null) are kept.
class latency_probe
{
public:
    latency_probe(std::vector<int> fds, double interval_ms, double timeout_ms);
    ~latency_probe();
    void start();
    latency_samples finish(double window_start = -1, double window_end = -1);

private:
    struct impl;
    impl* probe_state;
};

double steady_seconds();

} // namespace bench
