/*
 * Turns SIGINT and SIGTERM into a two-stage shutdown. The constructor blocks both signals and
 * starts a waiter thread that collects them with sigwait. The first one is posted to the I/O
 * context, where the listener, the bridges and the status reporter are stopped in turn; the
 * destructor wakes the same thread and joins it.
 */
#include "orderly_stop.h"

#include "acceptor.h"
#include "bridge.h"
#include "status_reporter.h"

#include <boost/asio/post.hpp>
#include <boost/log/trivial.hpp>

#include <pthread.h>
#include <signal.h>

namespace {
sigset_t stop_signals()
{
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    return set;
}
} // namespace

orderly_stop::orderly_stop(boost::asio::io_context& context, acceptor& accepting, status_reporter& reporter)
    : io(context), listener(accepting), status(reporter)
{
    sigset_t set = stop_signals();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    waiter = std::thread([this] { wait_for_signals(); });
}

orderly_stop::~orderly_stop()
{
    finished = true;
    // The flag alone would not wake a thread that sits in sigwait. SIGTERM is blocked there, so it
    // only makes sigwait return, and finished is checked next.
    pthread_kill(waiter.native_handle(), SIGTERM);
    waiter.join();
}

void orderly_stop::wait_for_signals()
{
    sigset_t set = stop_signals();
    bool stopping = false;
    for (;;) {
        int signal_number = 0;
        if (sigwait(&set, &signal_number) != 0)
            continue;
        if (finished)
            return;
        if (stopping) {
            // Second signal: end now, with the signal's own default action.
            signal(signal_number, SIG_DFL);
            pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
            raise(signal_number);
            return;
        }
        stopping = true;
        boost::asio::post(io, [this, signal_number] { stop_on_io_thread(signal_number); });
    }
}

void orderly_stop::stop_on_io_thread(int signal_number)
{
    BOOST_LOG_TRIVIAL(info) << "stopping veltrak on signal " << signal_number;
    listener.stop();
    bridge::close_all();
    status.stop();
}
