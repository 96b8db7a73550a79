// Test-only program: installs the crash handler the way the bridge does, then raises a fatal
// error of the kind and on the thread named by its argument.
#include <chrono>
#include <csignal>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <thread>

#include "catalogue.hpp"
#include "platform/fatal.hpp"
#include "platform/runtime.hpp"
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

asio::awaitable<void> throwing_job(platform::Handle rt) {
  auto job = []() -> int { throw std::runtime_error("exception escaped a blocking job"); };
  co_await platform::spawn_blocking(rt, std::move(job));
}

}  // namespace

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  vant_panic::install_crash_handler(catalogue::select_language);
  const std::string mode = argc > 1 ? argv[1] : "";

  if (mode == "main") platform::fatal("boom on the main thread");
  if (mode == "expect") platform::expect(1 + 1 == 3, "expectation failed: 1 + 1 == 3");
  if (mode == "thread") {
    std::thread([] { throw std::runtime_error("exception escaped a thread"); }).join();
  }
  if (mode == "thread-unknown") std::thread([] { throw 42; }).join();
  if (mode == "multiline") platform::fatal("first line\nsecond line");

  platform::Runtime rt(2, 1);
  if (mode == "worker") platform::spawn(rt.handle().workers, fatal_task());
  if (mode == "task") platform::spawn(rt.handle().workers, throwing_task());
  if (mode == "blocking") platform::spawn(rt.handle().workers, throwing_job(rt.handle()));
  // The crash ends the process; reaching the end means it did not happen.
  std::this_thread::sleep_for(std::chrono::seconds(20));
  std::fprintf(stderr, "no crash for mode '%s'\n", mode.c_str());
  return 2;
}
