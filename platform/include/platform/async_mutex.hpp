// An asynchronous mutual-exclusion lock: a task waiting for it suspends, no thread blocks.
#pragma once

#include <utility>  // Boost 1.74 awaitable.hpp uses std::exchange without including it

#include <boost/asio/awaitable.hpp>

#include "platform/channel.hpp"
#include "platform/fatal.hpp"
#include "platform/result.hpp"

namespace platform {

// The lock is one token in a channel of capacity 1: taking it locks, putting it back unlocks.
// Waiters get the lock in the order they asked for it.
class AsyncMutex {
 public:
  class Guard {
   public:
    explicit Guard(AsyncMutex* m) : m_(m) {}
    Guard(Guard&& o) noexcept : m_(std::exchange(o.m_, nullptr)) {}
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    Guard& operator=(Guard&&) = delete;
    ~Guard() {
      if (m_) (void)m_->tokens_.first.try_send(Unit{});
    }

   private:
    AsyncMutex* m_;
  };

  AsyncMutex() : tokens_(channel<Unit>(1)) { (void)tokens_.first.try_send(Unit{}); }

  // Waits for the lock; it is released when the guard goes.
  boost::asio::awaitable<Guard> lock() {
    auto token = co_await tokens_.second.recv();
    expect(token.has_value(), "AsyncMutex lost its token channel");
    co_return Guard(this);
  }

 private:
  std::pair<Sender<Unit>, Receiver<Unit>> tokens_;
};

}  // namespace platform
