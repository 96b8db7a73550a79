// The asynchronous runtime: worker threads for tasks, a pool for blocking jobs, and the calling
// thread for the one top-level flow.
#pragma once

#include <exception>
#include <optional>
#include <source_location>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "platform/fatal.hpp"

namespace platform {

namespace asio = boost::asio;

// What a task needs of the runtime: where tasks run and where blocking jobs run.
struct Handle {
  asio::io_context::executor_type workers;
  asio::thread_pool::executor_type blocking;
};

class Runtime {
 public:
  // One worker thread per processor core available to the process. Throws std::system_error
  // when a thread cannot be started.
  Runtime();
  Runtime(unsigned worker_threads, unsigned blocking_threads);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  Handle handle();

  // Runs `flow` on the calling thread and returns when it has completed. An exception that
  // escapes the flow is a fatal error.
  void block_on(asio::awaitable<void> flow);

  // Cancels the tasks still running (they are dropped at their current waiting point), ends the
  // worker threads and waits, without a time limit, for every blocking job to finish.
  void shutdown();

  static unsigned available_cores();

 private:
  asio::io_context workers_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> keep_alive_;
  std::vector<std::thread> threads_;
  asio::thread_pool blocking_;
  bool shut_down_ = false;
};

// Spawns a detached task. An exception that escapes it is a fatal error; it is never dropped.
template <class Executor, class T>
void spawn(const Executor& ex, asio::awaitable<T> task,
           SourceLocation where = SourceLocation::current()) {
  asio::co_spawn(ex, std::move(task), [where](std::exception_ptr e, auto&&...) {
    if (!e) return;
    try {
      std::rethrow_exception(e);
    } catch (...) {
      fatal_current_exception(where);
    }
  });
}

// Runs `job` on the pool for blocking work and resumes the awaiting task with its result. The
// awaiting task's thread never blocks. An exception that escapes the job is a fatal error,
// raised on the job's thread.
template <class F>
asio::awaitable<std::invoke_result_t<F&>> spawn_blocking(const Handle& rt, F job) {
  using R = std::invoke_result_t<F&>;
  using Signature = std::conditional_t<std::is_void_v<R>, void(), void(R)>;
  auto initiate = [pool = rt.blocking](auto handler, F job) {
    // Keep the awaiting task's executor alive while the job runs: it may have no other work.
    auto home = asio::prefer(asio::get_associated_executor(handler),
                             asio::execution::outstanding_work.tracked);
    asio::post(pool, [job = std::move(job), handler = std::move(handler), home]() mutable {
      try {
        if constexpr (std::is_void_v<R>) {
          job();
          asio::post(home, std::move(handler));
        } else {
          asio::post(home, [handler = std::move(handler), r = job()]() mutable {
            std::move(handler)(std::move(r));
          });
        }
      } catch (...) {
        fatal_current_exception();
      }
    });
  };
  co_return co_await asio::async_initiate<const asio::use_awaitable_t<>&, Signature>(
      std::move(initiate), asio::use_awaitable, std::move(job));
}

}  // namespace platform
