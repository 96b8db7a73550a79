// The outbox of messages for the server: bounded, in order, dropping the newest when full.
#include <optional>
#include <thread>
#include <utility>  // Boost 1.74 awaitable.hpp uses std::exchange without including it
#include <vector>

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "outbox.hpp"
#include "platform/fatal.hpp"

namespace {

namespace asio = boost::asio;
using pelmar::Outbox;

// As the subscription does it: reserve where the message arrives, then hand it to the executor.
void arrive(asio::io_context& io, Outbox& outbox, std::uint8_t b) {
  if (!outbox.reserve()) return;
  asio::post(io, [&outbox, b] { outbox.push(platform::Bytes{b}); });
}

// A writer that takes every message until the outbox is closed.
asio::awaitable<void> drain(Outbox& outbox, std::vector<int>& taken, bool& ended) {
  while (auto m = co_await outbox.pop()) taken.push_back(m->front());
  ended = true;
}

TEST(Outbox, KeepsTheFirstWhenFullAndCountsTheRest) {
  asio::io_context io;
  Outbox outbox(io.get_executor(), 5);
  // Eight arrive on another thread while the executor is busy elsewhere: only five are handed
  // to it at all.
  std::thread([&] {
    for (std::uint8_t i = 1; i <= 8; ++i) arrive(io, outbox, i);
  }).join();
  EXPECT_EQ(outbox.dropped(), 3u);

  std::vector<int> taken;
  bool ended = false;
  asio::co_spawn(io, drain(outbox, taken, ended), platform::FatalOnException{});
  io.poll();
  EXPECT_EQ(taken, (std::vector<int>{1, 2, 3, 4, 5}));
  EXPECT_FALSE(ended);  // it waits for more

  arrive(io, outbox, 9);  // the places are free again once taken: a later message wakes it
  io.poll();
  EXPECT_EQ(taken.back(), 9);
  EXPECT_EQ(outbox.dropped(), 3u);
}

TEST(Outbox, CloseWakesTheWriterAndFreesThePlaces) {
  asio::io_context io;
  Outbox outbox(io.get_executor(), 2);
  std::vector<int> taken;
  bool ended = false;
  asio::co_spawn(io, drain(outbox, taken, ended), platform::FatalOnException{});
  io.poll();
  arrive(io, outbox, 1);
  arrive(io, outbox, 2);
  io.poll();
  EXPECT_EQ(taken, (std::vector<int>{1, 2}));

  arrive(io, outbox, 3);  // on its way to the executor when the link ends
  outbox.close();         // what still waits, or comes, is dropped with the link
  arrive(io, outbox, 4);
  io.poll();
  EXPECT_TRUE(ended);
  EXPECT_EQ(taken, (std::vector<int>{1, 2}));
  EXPECT_EQ(outbox.size(), 0u);
  EXPECT_EQ(outbox.dropped(), 0u);  // dropped because closed, not because full
  EXPECT_TRUE(outbox.reserve());    // no place is left taken by a message that went
}

}  // namespace
