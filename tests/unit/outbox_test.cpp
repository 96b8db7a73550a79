// The outbox of messages for the server: bounded, in order, dropping the newest when full.
#include <optional>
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

platform::Bytes msg(std::uint8_t b) { return platform::Bytes{b}; }

// A writer that takes every message until the outbox is closed.
asio::awaitable<void> drain(Outbox& outbox, std::vector<int>& taken, bool& ended) {
  while (auto m = co_await outbox.pop()) taken.push_back(m->front());
  ended = true;
}

TEST(Outbox, KeepsTheFirstWhenFullAndCountsTheRest) {
  asio::io_context io;
  Outbox outbox(io.get_executor(), 5);
  for (std::uint8_t i = 1; i <= 8; ++i) outbox.push(msg(i));  // nobody takes them yet
  EXPECT_EQ(outbox.size(), 5u);
  EXPECT_EQ(outbox.dropped(), 3u);

  std::vector<int> taken;
  bool ended = false;
  asio::co_spawn(io, drain(outbox, taken, ended), platform::FatalOnException{});
  io.poll();
  EXPECT_EQ(taken, (std::vector<int>{1, 2, 3, 4, 5}));
  EXPECT_FALSE(ended);  // it waits for more

  outbox.push(msg(9));  // room again: a message arriving later wakes the writer
  io.poll();
  EXPECT_EQ(taken.back(), 9);
  EXPECT_EQ(outbox.dropped(), 3u);
}

TEST(Outbox, CloseWakesTheWriterAndRefusesMore) {
  asio::io_context io;
  Outbox outbox(io.get_executor(), 2);
  std::vector<int> taken;
  bool ended = false;
  asio::co_spawn(io, drain(outbox, taken, ended), platform::FatalOnException{});
  io.poll();
  // Pushed from a handler, as the subscription's posts arrive: in order, each wakes the writer.
  asio::post(io, [&] {
    outbox.push(msg(1));
    outbox.push(msg(2));
  });
  io.poll();
  EXPECT_EQ(taken, (std::vector<int>{1, 2}));

  outbox.push(msg(3));
  outbox.close();  // what still waits is dropped with the link
  outbox.push(msg(4));
  io.poll();
  EXPECT_TRUE(ended);
  EXPECT_EQ(taken, (std::vector<int>{1, 2}));
  EXPECT_EQ(outbox.size(), 0u);
  EXPECT_EQ(outbox.dropped(), 0u);  // dropped because closed, not because full
}

}  // namespace
