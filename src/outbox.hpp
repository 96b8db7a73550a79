// The messages waiting to go to the server, drained by one writer (the pattern of Asio's
// chat_server: a deque and a timer that is never due, cancelled to wake the writer).
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <optional>
#include <utility>  // Boost 1.74 awaitable.hpp uses std::exchange without including it

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "platform/bytes.hpp"

namespace pelmar {

// At most `capacity` messages, in arrival order. A place is reserved where a message arrives,
// on any thread, before the message is handed to the executor: a full outbox drops the newest
// there, so messages never pile up on their way to a busy executor. Everything else runs on the
// executor.
class Outbox {
 public:
  Outbox(const boost::asio::any_io_executor& ex, std::size_t capacity)
      : capacity_(capacity), wake_(ex, boost::asio::steady_timer::time_point::max()) {}

  // Any thread: reserves a place for one message, to be filled with push(). False when the
  // outbox is full: the message is dropped, and counted.
  bool reserve() {
    std::size_t taken = reserved_.load(std::memory_order_relaxed);
    do {
      if (taken >= capacity_) {
        dropped_.fetch_add(1, std::memory_order_relaxed);
        return false;
      }
    } while (!reserved_.compare_exchange_weak(taken, taken + 1, std::memory_order_relaxed));
    return true;
  }

  // Queues `message` in its reserved place and wakes the writer; a closed outbox drops it.
  void push(platform::Bytes message) {
    if (closed_) {
      reserved_.fetch_sub(1, std::memory_order_relaxed);
      return;
    }
    waiting_.push_back(std::move(message));
    wake_.cancel_one();
  }

  // The oldest waiting message, waiting while there is none; nothing once closed.
  boost::asio::awaitable<std::optional<platform::Bytes>> pop() {
    while (waiting_.empty() && !closed_) {
      boost::system::error_code woken;  // operation_aborted: push or close cancelled the wait
      co_await wake_.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, woken));
    }
    if (closed_) co_return std::nullopt;
    platform::Bytes message = std::move(waiting_.front());
    waiting_.pop_front();
    reserved_.fetch_sub(1, std::memory_order_relaxed);  // free once taken: one more is written
    co_return message;
  }

  // Drops what waits and wakes the writer for good.
  void close() {
    closed_ = true;
    reserved_.fetch_sub(waiting_.size(), std::memory_order_relaxed);
    waiting_.clear();
    wake_.cancel();
  }

  std::size_t size() const { return waiting_.size(); }
  std::uint64_t dropped() const { return dropped_.load(std::memory_order_relaxed); }

 private:
  const std::size_t capacity_;
  // Places taken: waiting here, or on their way to push(). Only a count: the messages
  // themselves reach the executor through its own queue.
  std::atomic<std::size_t> reserved_{0};
  std::atomic<std::uint64_t> dropped_{0};
  std::deque<platform::Bytes> waiting_;
  boost::asio::steady_timer wake_;
  bool closed_ = false;
};

}  // namespace pelmar
