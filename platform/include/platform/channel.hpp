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
#include <vector>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/execution.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "platform/fatal.hpp"

namespace platform {

namespace detail {

// A suspended send or receive: resumed once, on its own executor, with its result.
template <class R>
struct Waiter {
  virtual ~Waiter() = default;
  virtual void complete(R result) = 0;
  // The execution context the waiter resumes on.
  virtual const boost::asio::execution_context* home_context() const = 0;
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
  const boost::asio::execution_context* home_context() const override {
    return &boost::asio::query(home, boost::asio::execution::context);
  }
  Handler handler;
  decltype(boost::asio::prefer(boost::asio::get_associated_executor(std::declval<Handler&>()),
                               boost::asio::execution::outstanding_work.tracked)) home;
};

// Completions decided under the channel's lock and run after it is released: completing a
// waiter may destroy a suspended task (when its executor is shutting down), and that task's own
// channel ends then lock their channels in turn.
template <class T>
struct Pending {
  std::vector<std::pair<std::unique_ptr<Waiter<std::optional<T>>>, std::optional<T>>> receivers;
  std::vector<std::pair<std::unique_ptr<Waiter<bool>>, bool>> senders;

  void run() {
    for (auto& [w, item] : receivers) w->complete(std::move(item));
    for (auto& [w, ok] : senders) w->complete(ok);
  }
};

// A task parked in a channel holds an end of that channel in its frame, and the channel holds
// the task's handler: a cycle that nothing breaks once the task's executor has stopped. Every
// channel is listed here so that a stopping runtime can release the tasks parked on it.
struct ParkedWaiters : std::enable_shared_from_this<ParkedWaiters> {
  ParkedWaiters() = default;
  virtual ~ParkedWaiters();  // leaves the list
  ParkedWaiters(const ParkedWaiters&) = delete;
  ParkedWaiters& operator=(const ParkedWaiters&) = delete;
  // Destroys, without completing them, the waiters that resume on `context`.
  virtual void release(const boost::asio::execution_context* context) = 0;
};

// Lists a channel once its owning pointer exists, so that the list can always take a new owner.
void track_channel(const std::shared_ptr<ParkedWaiters>& channel);

// Releases the waiters of every channel that resume on `context`, whose threads have stopped.
// Their tasks are destroyed when the context destroys its queued work.
void release_parked_waiters(const boost::asio::execution_context* context);

template <class T>
struct ChannelState final : ParkedWaiters {
  explicit ChannelState(std::size_t cap) : capacity(cap) {}

  void release(const boost::asio::execution_context* context) override {
    std::deque<std::unique_ptr<Waiter<std::optional<T>>>> receivers;
    std::deque<std::pair<std::unique_ptr<Waiter<bool>>, T>> senders;
    {
      std::lock_guard lock(mutex);
      // Each queue is split in two, keeping the order of the waiters that stay.
      receivers.swap(waiting_receivers);
      for (auto& w : receivers) {
        if (w->home_context() != context) waiting_receivers.push_back(std::move(w));
      }
      senders.swap(waiting_senders);
      for (auto& entry : senders) {
        if (entry.first->home_context() != context) waiting_senders.push_back(std::move(entry));
      }
    }
    // Destroyed here, after the lock: a handler's end may post the unwinding of its task.
  }

  std::mutex mutex;
  const std::size_t capacity;
  std::deque<T> items;
  std::size_t senders = 0;
  std::size_t receivers = 0;
  std::deque<std::unique_ptr<Waiter<std::optional<T>>>> waiting_receivers;
  std::deque<std::pair<std::unique_ptr<Waiter<bool>>, T>> waiting_senders;

  // The rest of this struct is called under `mutex`.

  bool has_room() const { return !waiting_receivers.empty() || items.size() < capacity; }

  // Hands the item to a waiting receiver, or queues it. Needs room.
  void deliver(T item, Pending<T>& done) {
    if (!waiting_receivers.empty()) {
      done.receivers.emplace_back(std::move(waiting_receivers.front()), std::move(item));
      waiting_receivers.pop_front();
    } else {
      items.push_back(std::move(item));
    }
  }

  // True when a receive's outcome is known without waiting: an item in `out`, or the end
  // (`out` left empty). A freed place goes to the first waiting sender's item.
  bool take(std::optional<T>& out, Pending<T>& done) {
    if (items.empty()) return senders == 0;
    out.emplace(std::move(items.front()));
    items.pop_front();
    if (!waiting_senders.empty()) {
      auto [waiter, item] = std::move(waiting_senders.front());
      waiting_senders.pop_front();
      items.push_back(std::move(item));
      done.senders.emplace_back(std::move(waiter), true);
    }
    return true;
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
      detail::Pending<T> done;
      std::optional<bool> outcome;
      {
        std::lock_guard lock(state_->mutex);
        if (state_->receivers == 0) {
          outcome = false;
        } else if (state_->has_room()) {
          state_->deliver(std::move(item), done);
          outcome = true;
        }
      }
      done.run();
      if (outcome) co_return *outcome;
    }
    auto wait = [state = state_](auto handler, T item) {
      using H = decltype(handler);
      auto waiter = std::make_unique<detail::HandlerWaiter<bool, H>>(std::move(handler));
      detail::Pending<T> done;
      {
        std::lock_guard lock(state->mutex);
        if (state->receivers == 0) {
          done.senders.emplace_back(std::move(waiter), false);
        } else if (state->has_room()) {  // room appeared between the first look and now
          state->deliver(std::move(item), done);
          done.senders.emplace_back(std::move(waiter), true);
        } else {
          state->waiting_senders.emplace_back(std::move(waiter), std::move(item));
        }
      }
      done.run();
    };
    co_return co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&,
                                                   void(bool)>(
        std::move(wait), boost::asio::use_awaitable, std::move(item));
  }

  // Queues `item` if there is room now; never waits. Callable from any thread.
  TrySend try_send(T item) {
    detail::Pending<T> done;
    TrySend outcome = TrySend::Sent;
    {
      std::lock_guard lock(state_->mutex);
      if (state_->receivers == 0) {
        outcome = TrySend::Closed;
      } else if (!state_->has_room()) {
        outcome = TrySend::Full;
      } else {
        state_->deliver(std::move(item), done);
      }
    }
    done.run();
    return outcome;
  }

 private:
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> channel(std::size_t capacity);

  explicit Sender(std::shared_ptr<detail::ChannelState<T>> s) : state_(std::move(s)) { attach(); }

  void attach() {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    ++state_->senders;
  }
  void detach() {
    if (!state_) return;  // moved from
    detail::Pending<T> done;
    {
      std::lock_guard lock(state_->mutex);
      if (--state_->senders > 0) return;
      // The last sending end is gone: waiting receivers see the end (nothing is queued for them).
      for (auto& w : state_->waiting_receivers) {
        done.receivers.emplace_back(std::move(w), std::nullopt);
      }
      state_->waiting_receivers.clear();
    }
    done.run();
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
      detail::Pending<T> done;
      std::optional<T> item;
      bool known = false;
      {
        std::lock_guard lock(state_->mutex);
        known = state_->take(item, done);
      }
      done.run();
      if (known) co_return item;
    }
    auto wait = [state = state_](auto handler) {
      using H = decltype(handler);
      auto waiter =
          std::make_unique<detail::HandlerWaiter<std::optional<T>, H>>(std::move(handler));
      detail::Pending<T> done;
      {
        std::lock_guard lock(state->mutex);
        std::optional<T> item;
        if (state->take(item, done)) {
          done.receivers.emplace_back(std::move(waiter), std::move(item));
        } else {
          state->waiting_receivers.push_back(std::move(waiter));
        }
      }
      done.run();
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

  explicit Receiver(std::shared_ptr<detail::ChannelState<T>> s) : state_(std::move(s)) { attach(); }

  void attach() {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    ++state_->receivers;
  }
  void detach() {
    if (!state_) return;  // moved from
    detail::Pending<T> done;
    std::deque<T> dropped;  // destroyed after the lock is released
    {
      std::lock_guard lock(state_->mutex);
      if (--state_->receivers > 0) return;
      // The last receiving end is gone: waiting senders fail, queued items are dropped.
      for (auto& [w, item] : state_->waiting_senders) {
        done.senders.emplace_back(std::move(w), false);
      }
      state_->waiting_senders.clear();
      dropped.swap(state_->items);
    }
    done.run();
  }

  std::shared_ptr<detail::ChannelState<T>> state_;
};

// A channel holding at most `capacity` (at least 1) queued items.
template <class T>
std::pair<Sender<T>, Receiver<T>> channel(std::size_t capacity) {
  // With no room at all a sender could only meet a waiting receiver; nothing here needs that.
  expect(capacity >= 1, "a channel needs a capacity of at least 1");
  auto state = std::make_shared<detail::ChannelState<T>>(capacity);
  detail::track_channel(state);
  return {Sender<T>(state), Receiver<T>(state)};
}

}  // namespace platform
