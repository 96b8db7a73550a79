// Process entry and top-level flow of the bridge: handlers, node start, parameters and the one
// WebSocket link, all on one io_context run by the main thread.
#include <fcntl.h>
#include <malloc.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <optional>
#include <string>
#include <utility>  // Boost 1.74 awaitable.hpp uses std::exchange without including it
#include <vector>

#include <ros/console.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

#include "blocking.hpp"
#include "bridge.hpp"
#include "catalogue.hpp"
#include "config.hpp"
#include "params.hpp"
#include "platform/console.hpp"
#include "platform/fatal.hpp"
#include "platform/interrupt.hpp"
#include "platform/log_text.hpp"
#include "ros_interface/node.hpp"
#include "tls.hpp"
#include "vant_panic/vant_panic.hpp"
#include "version.hpp"

namespace {

namespace asio = boost::asio;

constexpr int kInterruptedStatus = 255;
// Node start and parameter reads at start-up; advertise and subscribe once connected.
constexpr int kRosThreads = 2;

// Ends the process at once: no queue is drained and nothing is unregistered from the master.
void on_interrupt() {
  std::fflush(stdout);
  _exit(kInterruptedStatus);
}

// `bridge` is made here once the parameters are known; it belongs to main, so that it outlives
// every operation still pending on the executor when this flow ends.
asio::awaitable<void> top_level_flow(asio::io_context& io, asio::thread_pool& ros_pool,
                                     std::optional<pelmar::Bridge>& bridge,
                                     std::vector<std::string> args) {
  platform::print_empty_line();
  platform::print_green_line(catalogue::message_text("ros-init-start"));
  auto start = [&args] {
    ros_interface::start_node(pelmar::kProgramName, args);
    return Params::load(pelmar::kProgramName);
  };
  Params params;
  try {
    params = co_await pelmar::run_blocking(ros_pool, std::move(start));
  } catch (const std::exception& e) {  // RosError, or a header that is not a valid field
    platform::fatal(e.what());
  }
  platform::print_green_line(catalogue::message_text("ros-init-finish"));
  platform::print_empty_line();

  ROS_INFO("Loaded param %s", params.debug().c_str());
  if (const auto options = params.options()) ROS_INFO("%s", options->c_str());
  // Made only when TLS is wanted: OpenSSL's set-up costs memory a ws:// link never uses.
  std::optional<asio::ssl::context> tls;
  if (pelmar::wants_tls(params)) {
    try {
      tls.emplace(pelmar::make_tls_context(params.tls));
    } catch (const std::exception& e) {
      platform::fatal(e.what());
    }
  }
  platform::print_empty_line();

  pelmar::Config config;
  config.queue_size = params.queue_size;
  bridge.emplace(io, ros_pool, std::move(config), std::move(tls));
  co_await bridge->run(params);
}

// Points any of standard input, output and error that the parent left closed at /dev/null.
// Otherwise the next descriptors the process opens (a socket, a pipe) would take their
// numbers, and log lines would be written into them.
void occupy_standard_descriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) != -1) continue;
    // The lower ones are open by now, so /dev/null gets exactly this number.
    const int null = open("/dev/null", O_RDWR);
    if (null < 0) platform::fatal("Cannot open /dev/null for a closed standard descriptor");
    if (null != fd) {
      dup2(null, fd);
      close(null);
    }
  }
}

// Each message's buffers are allocated and freed once per message, on several threads (the
// executor, roscpp's network thread). With glibc's defaults every one of those threads gets a
// heap of its own that keeps what was freed into it, so the peak under a flood grew with the
// threads; and until a large buffer had been mapped and freed once (which raises glibc's
// thresholds by itself), 128 KiB lying free at the top of a heap went back to the kernel, so the
// next 64 KiB message faulted its pages in afresh. So: one heap for all threads, buffers up to
// 2 MiB taken from it, and up to 4 MiB left free at its top. Fixed thresholds turn glibc's own
// adjustment off; larger buffers are still mapped and unmapped on their own. Settings the user
// gave glibc through its environment are left as they are.
void tune_allocator() {
  for (const char* name :
       {"MALLOC_ARENA_MAX", "MALLOC_MMAP_THRESHOLD_", "MALLOC_TRIM_THRESHOLD_"}) {
    if (std::getenv(name) != nullptr) return;
  }
  if (const char* tunables = std::getenv("GLIBC_TUNABLES");
      tunables != nullptr && std::strstr(tunables, "glibc.malloc.") != nullptr) {
    return;
  }
  mallopt(M_ARENA_MAX, 1);
  mallopt(M_MMAP_THRESHOLD, 2 << 20);
  mallopt(M_TRIM_THRESHOLD, 4 << 20);
}

}  // namespace

int main(int argc, char** argv) {
  occupy_standard_descriptors();
  // Log lines carry UTF-8 (a URL's path, say) unchanged. A C library without C.UTF-8 leaves the
  // old behaviour: non-ASCII bytes logged as '?'.
  platform::keep_utf8_in_log_lines();
  tune_allocator();  // before any other thread allocates
  // A write to a connection whose peer has gone must fail with an error, not end the process.
  std::signal(SIGPIPE, SIG_IGN);
  // An exception that escapes any thread is a fatal error like any other.
  platform::route_terminate_to_fatal();
  // Log lines reach a pipe or a log file as they happen, not when a buffer fills.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);

  std::optional<asio::io_context> io;
  try {
    io.emplace(1);  // run by this thread alone
  } catch (const std::exception& e) {
    platform::fatal(std::string("Failed building the Runtime: ") + e.what());
  }
  // Before any other thread starts: they all inherit the blocked signals.
  try {
    platform::install_interrupt_handler(on_interrupt);
  } catch (const std::exception& e) {
    platform::fatal(std::string("Error setting Ctrl-C handler: ") + e.what());
  }
  vant_panic::install_crash_handler(pelmar::kProgramName, pelmar::kProgramVersion,
                                    catalogue::select_language);

  asio::thread_pool ros_pool(kRosThreads);
  std::optional<pelmar::Bridge> bridge;
  asio::co_spawn(*io,
                 top_level_flow(*io, ros_pool, bridge, std::vector<std::string>(argv, argv + argc)),
                 platform::FatalOnException{});
  io->run();
  // The topics may still be in the making: the run ends when the master has answered.
  ros_pool.join();
  // No roscpp callback posts to the executor after this.
  ros_interface::stop_node();
  std::fflush(stdout);
  // Not a return: the link's objects are left to the process's end, so its socket closes with
  // the process, not while the exit handlers still run, and no resolver thread is waited for.
  std::exit(0);
}
