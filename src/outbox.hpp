// The messages waiting to go to the server, drained by one writer (the pattern of Asio's
// chat_server: a deque and a timer that is never due, cancelled to wake the writer).
#pragma once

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

// At most `capacity` messages, in arrival order. Used on one executor only.
class Outbox {
 public:
  Outbox(const boost::asio::any_io_executor& ex, std::size_t capacity)
      : capacity_(capacity), wake_(ex, boost::asio::steady_timer::time_point::max()) {}

  // Queues `message` and wakes the writer. A full outbox drops it, the newest, and counts the
  // drop; a closed one drops it silently.
  void push(platform::Bytes message) {
    if (closed_) return;
    if (waiting_.size() >= capacity_) {
      ++dropped_;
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
    co_return message;
  }

  // Drops what waits and wakes the writer for good.
  void close() {
    closed_ = true;
    waiting_.clear();
    wake_.cancel();
  }

  std::size_t size() const { return waiting_.size(); }
  std::uint64_t dropped() const { return dropped_; }

 private:
  std::size_t capacity_;
  std::deque<platform::Bytes> waiting_;
  boost::asio::steady_timer wake_;
  bool closed_ = false;
  std::uint64_t dropped_ = 0;
};

}  // namespace pelmar
