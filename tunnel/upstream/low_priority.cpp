#include "upstream/low_priority.h"

#include <boost/asio/execution_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/query.hpp>

#include <deque>
#include <mutex>
#include <utility>

namespace {
// The waiting steps of one I/O context; at most one turn of it is posted at a time.
class low_priority_queue : public boost::asio::execution_context::service
{
public:
    using key_type = low_priority_queue;
    static boost::asio::execution_context::id id;

    explicit low_priority_queue(boost::asio::execution_context& context)
        : boost::asio::execution_context::service(context)
    {}

    void add(const boost::asio::any_io_executor& executor, std::function<void()> work)
    {
        std::lock_guard<std::mutex> lock(guard);
        waiting.push_back(std::move(work));
        if (!turn_posted)
            post_turn(executor);
    }

private:
    void shutdown() override
    {
        std::deque<std::function<void()>> dropped;
        {
            std::lock_guard<std::mutex> lock(guard);
            dropped.swap(waiting);
        }
    }

    // A turn is two hops through the handler queue. The first goes behind the events that are
    // ready now; by the time the second runs, the loop has also polled the sockets, so everything
    // that became ready while the previous step ran has gone first.
    void post_turn(const boost::asio::any_io_executor& executor)
    {
        turn_posted = true;
        boost::asio::post(executor,
                          [this, executor] { boost::asio::post(executor, [this, executor] { run_one(executor); }); });
    }

    void run_one(const boost::asio::any_io_executor& executor)
    {
        std::function<void()> work;
        {
            std::lock_guard<std::mutex> lock(guard);
            if (waiting.empty()) {
                turn_posted = false;
                return;
            }
            work = std::move(waiting.front());
            waiting.pop_front();
        }
        work();
        std::lock_guard<std::mutex> lock(guard);
        turn_posted = false;
        if (!waiting.empty())
            post_turn(executor);
    }

    std::mutex guard;
    std::deque<std::function<void()>> waiting;
    bool turn_posted = false;
};

boost::asio::execution_context::id low_priority_queue::id;
} // namespace

void post_low_priority(const boost::asio::any_io_executor& executor, std::function<void()> work)
{
    auto& context = boost::asio::query(executor, boost::asio::execution::context);
    boost::asio::use_service<low_priority_queue>(context).add(executor, std::move(work));
}
