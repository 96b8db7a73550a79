// Process entry and top-level flow of the bridge: runtime, handlers, node start, parameters and
// the one WebSocket link.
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
#include <vector>

#include <ros/console.h>

#include "catalogue.hpp"
#include "params.hpp"
#include "platform/console.hpp"
#include "platform/fatal.hpp"
#include "platform/interrupt.hpp"
#include "platform/runtime.hpp"
#include "ros_interface/ros1.hpp"
#include "vant_panic/vant_panic.hpp"
#include "ws_handler.hpp"
#include "ws_url.hpp"

namespace {

namespace asio = boost::asio;

constexpr const char* kNodeName = "pelmar_bridge";
constexpr int kInterruptedStatus = 255;

// Ends the process at once: no queue is drained and nothing is unregistered from the master.
void on_interrupt() {
  std::fflush(stdout);
  _exit(kInterruptedStatus);
}

asio::awaitable<void> top_level_flow(platform::Handle rt, std::vector<std::string> args) {
  if (auto installed = platform::install_interrupt_handler(on_interrupt); !installed) {
    platform::fatal("Error setting Ctrl-C handler: " + installed.error().debug());
  }
  vant_panic::install_crash_handler(catalogue::select_language);

  platform::print_empty_line();
  platform::print_green_line(catalogue::message_text("ros-init-start"));
  auto params =
      co_await ros_interface::init_node<Params>(rt, kNodeName, std::move(args), &Params::load);
  if (!params) platform::fatal(params.error().debug());
  platform::print_green_line(catalogue::message_text("ros-init-finish"));
  platform::print_empty_line();

  // The URL may carry credentials; the log shows it with the password masked.
  const Params shown{params->read_only, ws_url::redact_password(params->url)};
  ROS_INFO("Loaded param %s", shown.debug().c_str());
  platform::print_empty_line();

  co_await ws_handler::run_ws_link(rt, params->url, params->read_only);
}

// Points any of standard input, output and error that the parent left closed at /dev/null.
// Otherwise the next descriptors the process opens (the interrupt handler's pipe, a socket)
// would take their numbers, and log lines would be written into them.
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
// reader, roscpp's network thread, the publisher). With glibc's defaults every one of those
// threads gets a heap of its own that keeps what was freed into it, so the peak under a flood
// grew with the threads; and until a large buffer had been mapped and freed once (which raises
// glibc's thresholds by itself), 128 KiB lying free at the top of a heap went back to the kernel,
// so the next 64 KiB message faulted its pages in afresh. So: one heap for all threads (one lock
// for them all too, which costs little at this many threads), buffers up to 2 MiB taken from it,
// and up to 4 MiB left free at its top. Fixed thresholds turn glibc's own adjustment off; larger
// buffers are still mapped and unmapped on their own. Settings the user gave glibc through its
// environment are left as they are.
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
  tune_allocator();  // before any other thread allocates
  // A write to a connection whose peer has gone must fail with an error, not end the process.
  std::signal(SIGPIPE, SIG_IGN);
  // An exception that escapes any thread is a fatal error like any other.
  platform::route_terminate_to_fatal();
  // Log lines reach a pipe or a log file as they happen, not when a buffer fills.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);

  std::optional<platform::Runtime> runtime;
  try {
    runtime.emplace();
  } catch (const std::exception& e) {
    platform::fatal(std::string("Failed building the Runtime: ") + e.what());
  }

  runtime->block_on(top_level_flow(runtime->handle(), std::vector<std::string>(argv, argv + argc)));
  // ROS first: its callbacks deliver into the runtime's queues, which go with the runtime.
  ros_interface::stop_node();
  runtime->shutdown();
  std::fflush(stdout);
  return 0;
}
