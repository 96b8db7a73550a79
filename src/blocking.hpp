// Running a blocking call on a thread pool from a coroutine, without blocking its executor.
#pragma once

#include <type_traits>
#include <utility>  // Boost 1.74 awaitable.hpp uses std::exchange without including it

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace pelmar {

// Calls `job` on a thread of `pool` and resumes the caller on its own executor with the result,
// or with the exception `job` threw. The caller's executor keeps serving everything else, and
// counts as busy until the job is done.
template <class Job>
boost::asio::awaitable<std::invoke_result_t<Job&>> run_blocking(boost::asio::thread_pool& pool,
                                                                Job job) {
  using Result = std::invoke_result_t<Job&>;
  auto busy = boost::asio::make_work_guard(co_await boost::asio::this_coro::executor);
  // A named lambda, not a temporary: g++ 12 corrupts the captures of a lambda created inside a
  // co_await expression.
  auto on_pool = [job = std::move(job)]() mutable -> boost::asio::awaitable<Result> {
    co_return job();
  };
  co_return co_await boost::asio::co_spawn(pool, std::move(on_pool), boost::asio::use_awaitable);
}

}  // namespace pelmar
