// The asynchronous runtime: worker threads, blocking pool and the calling thread's flow.
#include "platform/runtime.hpp"

#include "platform/channel.hpp"

#include <sched.h>

#include <algorithm>

namespace platform {
namespace {

// Blocking jobs are few and short (node start, adapter creation); a small pool serves them.
constexpr unsigned kBlockingThreads = 4;

void run_worker(asio::io_context& ctx) {
  try {
    ctx.run();
  } catch (...) {
    fatal_current_exception();
  }
}

}  // namespace

unsigned Runtime::available_cores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    const int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<unsigned>(n);
  }
  return std::max(1u, std::thread::hardware_concurrency());
}

Runtime::Runtime() : Runtime(available_cores(), kBlockingThreads) {}

Runtime::Runtime(unsigned worker_threads, unsigned blocking_threads)
    : workers_(static_cast<int>(worker_threads)),
      keep_alive_(asio::make_work_guard(workers_)),
      blocking_(blocking_threads) {
  threads_.reserve(worker_threads);
  try {
    for (unsigned i = 0; i < worker_threads; ++i) {
      threads_.emplace_back([this] { run_worker(workers_); });
    }
  } catch (...) {
    shutdown();  // the threads that did start are joined before the error goes on
    throw;
  }
}

Runtime::~Runtime() { shutdown(); }

Handle Runtime::handle() { return Handle{workers_.get_executor(), blocking_.get_executor()}; }

void Runtime::block_on(asio::awaitable<void> flow) {
  asio::io_context here(1);
  auto guard = asio::make_work_guard(here);
  asio::co_spawn(here, std::move(flow), [&guard](std::exception_ptr e) {
    guard.reset();
    if (!e) return;
    try {
      std::rethrow_exception(e);
    } catch (...) {
      fatal_current_exception();
    }
  });
  try {
    here.run();
  } catch (...) {
    fatal_current_exception();
  }
}

void Runtime::shutdown() {
  if (shut_down_) return;
  shut_down_ = true;
  keep_alive_.reset();
  workers_.stop();
  for (auto& t : threads_) t.join();
  threads_.clear();
  blocking_.join();
  // Tasks parked in channels would keep each other alive for good; released here, they are
  // destroyed with the rest of the stopped work when the worker context goes.
  detail::release_parked_waiters(&workers_);
}

}  // namespace platform
