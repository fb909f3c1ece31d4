// Steps posted as low priority must let socket events that became ready meanwhile go first, and
// must run in the order they were posted.
#include "upstream/low_priority.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace asio = boost::asio;

// All three steps are queued before the loop runs. Step 1 makes the socket readable, and the read
// must overtake step 2 although step 2 was posted long before; with plain posts "read" could come
// after the steps.
TEST(LowPriority, BytesThatArriveDuringAStepAreHandledBeforeTheNextStep)
{
    asio::io_context io;
    asio::local::stream_protocol::socket sender(io), receiver(io);
    asio::local::connect_pair(sender, receiver);
    std::vector<std::string> order;
    char byte = 0;
    receiver.async_read_some(asio::buffer(&byte, 1), [&](const boost::system::error_code& error, std::size_t) {
        order.push_back(error ? "read failed" : "read");
    });

    const auto executor = io.get_executor();
    post_low_priority(executor, [&] {
        order.push_back("step 1");
        // As when a relayed byte arrives while a handshake step computes.
        asio::write(sender, asio::buffer("x", 1));
    });
    post_low_priority(executor, [&] { order.push_back("step 2"); });
    post_low_priority(executor, [&] { order.push_back("step 3"); });
    // Returns once the read and the three steps are done, since nothing else keeps the loop busy.
    io.run();

    EXPECT_EQ(order, (std::vector<std::string>{"step 1", "read", "step 2", "step 3"}));
}

// Step 2 is already queued when step 1 posts step 3, so step 3 goes last, while the ordinary
// handler, posted just as late, passes both.
TEST(LowPriority, OrdinaryHandlersPostedByAStepRunBeforeTheNextStep)
{
    asio::io_context io;
    std::vector<std::string> order;
    const auto executor = io.get_executor();
    post_low_priority(executor, [&] {
        order.push_back("step 1");
        asio::post(io, [&] { order.push_back("handler"); });
        post_low_priority(executor, [&] { order.push_back("step 3"); });
    });
    post_low_priority(executor, [&] { order.push_back("step 2"); });
    io.run();

    EXPECT_EQ(order, (std::vector<std::string>{"step 1", "handler", "step 2", "step 3"}));
}

// The loop is never run: leaving the inner scope destroys the io_context together with the queued
// step. The flag lives outside that scope so that it can still be checked afterwards.
TEST(LowPriority, StepsLeftWhenTheLoopIsDestroyedAreDroppedUnrun)
{
    bool ran = false;
    {
        asio::io_context io;
        post_low_priority(io.get_executor(), [&] { ran = true; });
    }
    EXPECT_FALSE(ran);
}
