// A bounded channel between tasks (and plain threads) with the close rules of the bridge's
// queues: a send finding the channel full waits; a send with no receiving end left fails at
// once; a receive with no sending end left and nothing queued reports the end.
#pragma once

#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/execution.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace platform {

namespace detail {

// A suspended send or receive: resumed once, on its own executor, with its result.
template <class R>
struct Waiter {
  virtual ~Waiter() = default;
  virtual void complete(R result) = 0;
};

template <class R, class Handler>
struct HandlerWaiter final : Waiter<R> {
  explicit HandlerWaiter(Handler h)
      : handler(std::move(h)),
        home(boost::asio::prefer(boost::asio::get_associated_executor(handler),
                                 boost::asio::execution::outstanding_work.tracked)) {}
  void complete(R result) override {
    boost::asio::post(home, [h = std::move(handler), r = std::move(result)]() mutable {
      std::move(h)(std::move(r));
    });
  }
  Handler handler;
  decltype(boost::asio::prefer(boost::asio::get_associated_executor(std::declval<Handler&>()),
                               boost::asio::execution::outstanding_work.tracked)) home;
};

template <class T>
struct ChannelState {
  explicit ChannelState(std::size_t cap) : capacity(cap) {}

  std::mutex mutex;
  const std::size_t capacity;
  std::deque<T> items;
  std::size_t senders = 0;
  std::size_t receivers = 0;
  std::deque<std::unique_ptr<Waiter<std::optional<T>>>> waiting_receivers;
  std::deque<std::pair<std::unique_ptr<Waiter<bool>>, T>> waiting_senders;

  // After an item left the queue: the first waiting sender's item takes the free place.
  void admit_waiting_sender() {
    if (waiting_senders.empty()) return;
    auto [waiter, item] = std::move(waiting_senders.front());
    waiting_senders.pop_front();
    items.push_back(std::move(item));
    waiter->complete(true);
  }
};

}  // namespace detail

enum class TrySend { Sent, Full, Closed };

template <class T>
class Receiver;

template <class T>
class Sender {
 public:
  Sender(const Sender& o) : state_(o.state_) { attach(); }
  Sender(Sender&& o) noexcept : state_(std::move(o.state_)) {}
  Sender& operator=(Sender o) noexcept {
    std::swap(state_, o.state_);
    return *this;
  }
  ~Sender() { detach(); }

  // Queues `item`, waiting while the channel is full. False, with the item dropped, when no
  // receiving end is left (at once, or while waiting).
  boost::asio::awaitable<bool> send(T item) {
    {
      std::lock_guard lock(state_->mutex);
      if (auto done = offer(item)) co_return *done;
    }
    auto wait = [state = state_](auto handler, T item) {
      using H = decltype(handler);
      std::lock_guard lock(state->mutex);
      auto waiter = std::make_unique<detail::HandlerWaiter<bool, H>>(std::move(handler));
      if (state->receivers == 0) {
        waiter->complete(false);
      } else if (!state->waiting_receivers.empty() || state->items.size() < state->capacity) {
        // Room appeared between the first look and now.
        deliver(*state, std::move(item));
        waiter->complete(true);
      } else {
        state->waiting_senders.emplace_back(std::move(waiter), std::move(item));
      }
    };
    co_return co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&,
                                                   void(bool)>(std::move(wait),
                                                               boost::asio::use_awaitable,
                                                               std::move(item));
  }

  // Queues `item` if there is room now; never waits. Callable from any thread.
  TrySend try_send(T item) {
    std::lock_guard lock(state_->mutex);
    if (state_->receivers == 0) return TrySend::Closed;
    if (state_->waiting_receivers.empty() && state_->items.size() >= state_->capacity) {
      return TrySend::Full;
    }
    deliver(*state_, std::move(item));
    return TrySend::Sent;
  }

 private:
  friend class Receiver<T>;
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> channel(std::size_t capacity);

  explicit Sender(std::shared_ptr<detail::ChannelState<T>> s) : state_(std::move(s)) { attach(); }

  void attach() {
    std::lock_guard lock(state_->mutex);
    ++state_->senders;
  }
  void detach() {
    if (!state_) return;  // moved from
    std::lock_guard lock(state_->mutex);
    if (--state_->senders > 0) return;
    // The last sending end is gone: waiting receivers see the end (nothing is queued for them).
    for (auto& w : state_->waiting_receivers) w->complete(std::nullopt);
    state_->waiting_receivers.clear();
  }

  // Hands the item to a waiting receiver, or queues it. Needs room; called under the lock.
  static void deliver(detail::ChannelState<T>& s, T item) {
    if (!s.waiting_receivers.empty()) {
      auto w = std::move(s.waiting_receivers.front());
      s.waiting_receivers.pop_front();
      w->complete(std::move(item));
    } else {
      s.items.push_back(std::move(item));
    }
  }

  // The outcome when it is known without waiting; called under the lock.
  std::optional<bool> offer(T& item) {
    auto& s = *state_;
    if (s.receivers == 0) return false;
    if (!s.waiting_receivers.empty() || s.items.size() < s.capacity) {
      deliver(s, std::move(item));
      return true;
    }
    return std::nullopt;
  }

  std::shared_ptr<detail::ChannelState<T>> state_;
};

template <class T>
class Receiver {
 public:
  Receiver(const Receiver& o) : state_(o.state_) { attach(); }
  Receiver(Receiver&& o) noexcept : state_(std::move(o.state_)) {}
  Receiver& operator=(Receiver o) noexcept {
    std::swap(state_, o.state_);
    return *this;
  }
  ~Receiver() { detach(); }

  // The next item, waiting while the channel is empty; nothing once every sending end is gone
  // and the queue is drained.
  boost::asio::awaitable<std::optional<T>> recv() {
    {
      std::optional<T> item;
      std::lock_guard lock(state_->mutex);
      if (take(item)) co_return item;
    }
    auto wait = [state = state_](auto handler) {
      using H = decltype(handler);
      std::lock_guard lock(state->mutex);
      auto waiter = std::make_unique<detail::HandlerWaiter<std::optional<T>, H>>(std::move(handler));
      if (!state->items.empty()) {
        T item = std::move(state->items.front());
        state->items.pop_front();
        state->admit_waiting_sender();
        waiter->complete(std::move(item));
      } else if (state->senders == 0) {
        waiter->complete(std::nullopt);
      } else {
        state->waiting_receivers.push_back(std::move(waiter));
      }
    };
    co_return co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&,
                                                   void(std::optional<T>)>(
        std::move(wait), boost::asio::use_awaitable);
  }

  // The number of items queued now.
  std::size_t queued() const {
    std::lock_guard lock(state_->mutex);
    return state_->items.size();
  }

 private:
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> channel(std::size_t capacity);

  explicit Receiver(std::shared_ptr<detail::ChannelState<T>> s) : state_(std::move(s)) {
    attach();
  }

  void attach() {
    std::lock_guard lock(state_->mutex);
    ++state_->receivers;
  }
  void detach() {
    if (!state_) return;  // moved from
    std::lock_guard lock(state_->mutex);
    if (--state_->receivers > 0) return;
    // The last receiving end is gone: waiting senders fail, queued items are dropped.
    for (auto& [w, item] : state_->waiting_senders) w->complete(false);
    state_->waiting_senders.clear();
    state_->items.clear();
  }

  // True when the outcome is known without waiting: an item in `out`, or the end (`out` left
  // empty). Called under the lock.
  bool take(std::optional<T>& out) {
    auto& s = *state_;
    if (!s.items.empty()) {
      out.emplace(std::move(s.items.front()));
      s.items.pop_front();
      s.admit_waiting_sender();
      return true;
    }
    return s.senders == 0;
  }

  std::shared_ptr<detail::ChannelState<T>> state_;
};

// A channel holding at most `capacity` (at least 1) queued items.
template <class T>
std::pair<Sender<T>, Receiver<T>> channel(std::size_t capacity) {
  auto state = std::make_shared<detail::ChannelState<T>>(capacity);
  return {Sender<T>(state), Receiver<T>(state)};
}

}  // namespace platform
