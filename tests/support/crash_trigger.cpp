// Test-only program: installs the crash handler the way the bridge does, then raises a fatal
// error of the kind and on the thread named by its argument.
#include <chrono>
#include <csignal>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>  // Boost 1.74 awaitable.hpp uses std::exchange without including it

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

#include "blocking.hpp"
#include "catalogue.hpp"
#include "platform/fatal.hpp"
#include "version.hpp"
#include "vant_panic/vant_panic.hpp"

namespace {

namespace asio = boost::asio;

asio::awaitable<void> fatal_task() {
  platform::fatal("boom on a worker thread");
  co_return;
}

asio::awaitable<void> throwing_task() {
  throw std::runtime_error("exception escaped a task");
  co_return;
}

asio::awaitable<void> throwing_job(asio::thread_pool& pool) {
  auto job = []() -> int { throw std::runtime_error("exception escaped a blocking job"); };
  co_await pelmar::run_blocking(pool, std::move(job));
}

}  // namespace

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  vant_panic::install_crash_handler(pelmar::kProgramName, pelmar::kProgramVersion,
                                    catalogue::select_language);
  const std::string mode = argc > 1 ? argv[1] : "";

  if (mode == "main") platform::fatal("boom on the main thread");
  if (mode == "expect") platform::expect(1 + 1 == 3, "expectation failed: 1 + 1 == 3");
  if (mode == "thread") {
    std::thread([] { throw std::runtime_error("exception escaped a thread"); }).join();
  }
  if (mode == "thread-unknown") std::thread([] { throw 42; }).join();
  if (mode == "multiline") platform::fatal("first line\nsecond line");

  asio::io_context io;
  asio::thread_pool pool(1);
  if (mode == "worker") asio::co_spawn(io, fatal_task(), platform::FatalOnException{});
  if (mode == "task") asio::co_spawn(io, throwing_task(), platform::FatalOnException{});
  if (mode == "blocking") asio::co_spawn(io, throwing_job(pool), platform::FatalOnException{});
  // A thread of its own runs the coroutines, as the link's executor is not the thread that
  // installed the handler in every program.
  std::thread([&io] { io.run(); }).join();
  std::this_thread::sleep_for(std::chrono::seconds(20));
  // The crash ends the process; reaching the end means it did not happen.
  std::fprintf(stderr, "no crash for mode '%s'\n", mode.c_str());
  return 2;
}
