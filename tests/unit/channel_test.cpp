// The bounded channel: capacity, close rules, and many producers and consumers across threads.
#include <atomic>
#include <map>
#include <thread>

#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>

#include "platform/channel.hpp"
#include "platform/runtime.hpp"

namespace {

namespace asio = boost::asio;
using platform::TrySend;

TEST(Channel, CapacityIsExactlyHonoured) {
  for (std::size_t cap : {1u, 2u, 5u}) {
    auto [tx, rx] = platform::channel<int>(cap);
    for (std::size_t i = 0; i < cap; ++i)
      EXPECT_EQ(tx.try_send(static_cast<int>(i)), TrySend::Sent);
    EXPECT_EQ(tx.try_send(99), TrySend::Full);
    EXPECT_EQ(rx.queued(), cap);
  }
}

TEST(Channel, TrySendAfterReceiverIsGoneIsClosed) {
  auto [tx, rx] = platform::channel<int>(1);
  { auto gone = std::move(rx); }
  EXPECT_EQ(tx.try_send(1), TrySend::Closed);
}

// Runs `flow` on a runtime with two workers, with a handle to the workers.
void run(std::function<asio::awaitable<void>(platform::Handle)> flow) {
  platform::Runtime rt(2, 1);
  rt.block_on(flow(rt.handle()));
}

TEST(Channel, ItemsComeOutInOrderThenTheEnd) {
  run([](platform::Handle) -> asio::awaitable<void> {
    auto [tx, rx] = platform::channel<int>(2);
    EXPECT_TRUE(co_await tx.send(1));
    EXPECT_TRUE(co_await tx.send(2));
    { auto gone = std::move(tx); }
    EXPECT_EQ(co_await rx.recv(), 1);  // queued items outlive the senders
    EXPECT_EQ(co_await rx.recv(), 2);
    EXPECT_EQ(co_await rx.recv(), std::nullopt);
  });
}

asio::awaitable<void> send_all(platform::Sender<int> tx, int from, int count,
                               std::atomic<int>* failed) {
  for (int i = from; i < from + count; ++i) {
    if (!co_await tx.send(i)) ++*failed;
  }
}

TEST(Channel, FullSenderWaitsUntilRoom) {
  run([](platform::Handle rt) -> asio::awaitable<void> {
    auto [tx, rx] = platform::channel<int>(1);
    std::atomic<int> failed = 0;
    platform::spawn(rt.workers, send_all(tx, 0, 100, &failed));
    for (int i = 0; i < 100; ++i) {
      EXPECT_LE(rx.queued(), 1u);
      EXPECT_EQ(co_await rx.recv(), i);
    }
    EXPECT_EQ(failed, 0);
  });
}

asio::awaitable<void> recv_one(platform::Receiver<int> rx, std::optional<int>* got,
                               std::atomic<bool>* done) {
  *got = co_await rx.recv();
  *done = true;
}

TEST(Channel, WaitingReceiverSeesTheEndWhenSendersGo) {
  run([](platform::Handle rt) -> asio::awaitable<void> {
    std::optional<int> got = 7;
    std::atomic<bool> done = false;
    {
      auto [tx, rx] = platform::channel<int>(1);
      platform::spawn(rt.workers, recv_one(rx, &got, &done));
      asio::steady_timer t(rt.workers, std::chrono::milliseconds(20));
      co_await t.async_wait(asio::use_awaitable);
      EXPECT_FALSE(done);
    }  // tx goes here
    asio::steady_timer t(rt.workers);
    for (int i = 0; i < 500 && !done; ++i) {
      t.expires_after(std::chrono::milliseconds(10));
      co_await t.async_wait(asio::use_awaitable);
    }
    EXPECT_TRUE(done);
    EXPECT_EQ(got, std::nullopt);
  });
}

// `result` turns from -1 (still waiting) to the send's outcome, 0 or 1.
asio::awaitable<void> send_one(platform::Sender<int> tx, int v, std::atomic<int>* result) {
  *result = (co_await tx.send(v)) ? 1 : 0;
}

TEST(Channel, WaitingSenderFailsWhenTheReceiverGoes) {
  run([](platform::Handle rt) -> asio::awaitable<void> {
    std::atomic<int> result = -1;
    auto [tx, rx] = platform::channel<int>(1);
    EXPECT_EQ(tx.try_send(1), TrySend::Sent);
    platform::spawn(rt.workers, send_one(tx, 2, &result));
    asio::steady_timer t(rt.workers, std::chrono::milliseconds(20));
    co_await t.async_wait(asio::use_awaitable);
    EXPECT_EQ(result, -1);  // still waiting: the channel is full
    { auto gone = std::move(rx); }
    for (int i = 0; i < 500 && result == -1; ++i) {
      t.expires_after(std::chrono::milliseconds(10));
      co_await t.async_wait(asio::use_awaitable);
    }
    EXPECT_EQ(result, 0);
    EXPECT_FALSE(co_await tx.send(3));  // and at once from now on
  });
}

asio::awaitable<void> drain(platform::Receiver<int> rx, std::vector<int>* got,
                            std::atomic<int>* finished) {
  while (auto v = co_await rx.recv()) got->push_back(*v);
  ++*finished;
}

TEST(Channel, ManyProducersAndConsumersAcrossThreads) {
  constexpr int kTasks = 4;
  constexpr int kThreads = 2;
  constexpr int kPerProducer = 5000;
  std::vector<std::vector<int>> received(3);
  {
    platform::Runtime rt(2, 1);
    auto [tx, rx] = platform::channel<int>(3);
    std::atomic<int> failed = 0;
    std::atomic<int> finished = 0;
    for (auto& r : received) platform::spawn(rt.handle().workers, drain(rx, &r, &finished));
    { auto drop = std::move(rx); }
    for (int p = 0; p < kTasks; ++p) {
      platform::spawn(rt.handle().workers, send_all(tx, p * kPerProducer, kPerProducer, &failed));
    }
    // Plain threads offer without waiting, retrying while full, as the ROS callback thread does.
    std::vector<std::thread> threads;
    for (int p = kTasks; p < kTasks + kThreads; ++p) {
      threads.emplace_back([tx, p] {
        auto mine = tx;
        for (int i = p * kPerProducer; i < (p + 1) * kPerProducer;) {
          if (mine.try_send(i) == TrySend::Sent) ++i;
        }
      });
    }
    for (auto& t : threads) t.join();
    { auto drop = std::move(tx); }
    // The consumers see the end once every producer task has finished and dropped its sender.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (finished < 3 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_EQ(finished, 3);
    rt.shutdown();
    EXPECT_EQ(failed, 0);
  }
  std::map<int, int> seen;
  for (const auto& r : received) {
    // Each consumer sees each producer's items in the order they were sent.
    std::map<int, int> last;
    for (int v : r) {
      ++seen[v];
      const int producer = v / kPerProducer;
      if (last.count(producer)) {
        EXPECT_LT(last[producer], v);
      }
      last[producer] = v;
    }
  }
  EXPECT_EQ(seen.size(), static_cast<std::size_t>((kTasks + kThreads) * kPerProducer));
  for (const auto& [v, n] : seen) ASSERT_EQ(n, 1) << v;
}

// Sets a flag when the task frame holding it is destroyed.
struct FrameSentinel {
  std::shared_ptr<std::atomic<bool>> gone;
  ~FrameSentinel() { gone->store(true); }
};

// Waits on a channel whose only sending end lives in this same frame: nothing can ever end the
// wait, and the channel keeps the frame alive through the parked handler.
asio::awaitable<void> park_in_own_channel(std::shared_ptr<std::atomic<bool>> gone) {
  FrameSentinel sentinel{std::move(gone)};
  auto [tx, rx] = platform::channel<int>(1);
  (void)co_await rx.recv();
}

// Waits to send into a full channel whose receiving end outlives the runtime.
asio::awaitable<void> park_as_sender(std::shared_ptr<std::atomic<bool>> gone,
                                     platform::Sender<int> tx) {
  FrameSentinel sentinel{std::move(gone)};
  (void)co_await tx.send(1);
  (void)co_await tx.send(2);
}

TEST(Channel, TasksParkedAtShutdownAreDestroyedWithTheRuntime) {
  auto receiving = std::make_shared<std::atomic<bool>>(false);
  auto sending = std::make_shared<std::atomic<bool>>(false);
  auto other_runtime = std::make_shared<std::atomic<bool>>(false);
  auto [tx, rx] = platform::channel<int>(1);
  platform::Runtime survivor(1, 1);
  {
    platform::Runtime rt(1, 1);
    platform::spawn(rt.handle().workers, park_in_own_channel(receiving));
    platform::spawn(rt.handle().workers, park_as_sender(sending, std::move(tx)));
    platform::spawn(survivor.handle().workers, park_in_own_channel(other_runtime));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (rx.queued() == 0 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // both tasks reach their wait
    EXPECT_FALSE(*receiving);
    EXPECT_FALSE(*sending);
  }
  EXPECT_TRUE(*receiving);
  EXPECT_TRUE(*sending);
  // A task of a runtime that still runs keeps waiting.
  EXPECT_FALSE(*other_runtime);
  // Nothing is left for the receiving end to complete on the runtime that is gone.
  { auto gone = std::move(rx); }
}

}  // namespace
