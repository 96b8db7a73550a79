// The async lock and blocking jobs, across worker threads.
#include <atomic>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "platform/async_mutex.hpp"
#include "platform/runtime.hpp"

namespace {

namespace asio = boost::asio;

struct Shared {
  platform::AsyncMutex lock;
  int holders = 0;        // tasks inside the lock now; touched only under it
  long long counter = 0;  // a plain read-modify-write across a suspension, only under the lock
  int overlaps = 0;
};

// Holds the lock across a suspension, as the writer does across a socket write.
asio::awaitable<void> bump(Shared* s, int times, std::atomic<int>* done) {
  for (int i = 0; i < times; ++i) {
    auto guard = co_await s->lock.lock();
    if (++s->holders != 1) ++s->overlaps;
    const long long seen = s->counter;
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    s->counter = seen + 1;
    --s->holders;
  }
  ++*done;
}

template <class Pred>
bool wait_for(Pred pred) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!pred() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return pred();
}

TEST(AsyncMutex, OneHolderAtATimeAcrossThreads) {
  constexpr int kTasks = 8;
  constexpr int kTimes = 2000;
  Shared s;
  std::atomic<int> done = 0;
  platform::Runtime rt(2, 1);
  for (int t = 0; t < kTasks; ++t) platform::spawn(rt.handle().workers, bump(&s, kTimes, &done));
  ASSERT_TRUE(wait_for([&] { return done == kTasks; }));
  rt.shutdown();
  EXPECT_EQ(s.overlaps, 0);
  EXPECT_EQ(s.counter, kTasks * kTimes);
}

asio::awaitable<void> run_jobs(platform::Handle rt, int n, std::atomic<long long>* sum,
                               std::atomic<int>* done) {
  for (int i = 1; i <= n; ++i) {
    auto job = [i] { return i * 2; };
    *sum += co_await platform::spawn_blocking(rt, std::move(job));
  }
  ++*done;
}

TEST(Runtime, BlockingJobsReturnTheirResultsToTheTask) {
  std::atomic<long long> sum = 0;
  std::atomic<int> done = 0;
  platform::Runtime rt(2, 2);
  for (int t = 0; t < 4; ++t)
    platform::spawn(rt.handle().workers, run_jobs(rt.handle(), 500, &sum, &done));
  ASSERT_TRUE(wait_for([&] { return done == 4; }));
  EXPECT_EQ(sum, 4LL * 500 * 501);
}

}  // namespace
