// The interrupt handler: signal handlers only write to a pipe; a dedicated thread reads it and
// runs the program's handler outside signal context.
#include "platform/interrupt.hpp"

#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <system_error>
#include <thread>

namespace platform {
namespace {

constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP};

std::atomic<bool> g_installed{false};
int g_wake_fd = -1;

extern "C" void on_signal(int) {
  const int saved = errno;
  const char byte = 1;
  // Nothing can be done about a failed write here; a full pipe already holds a wake-up.
  [[maybe_unused]] ssize_t n = write(g_wake_fd, &byte, 1);
  errno = saved;
}

void interrupt_thread(int fd, std::function<void()> handler) {
  for (;;) {
    char byte;
    const ssize_t n = read(fd, &byte, 1);
    if (n == 1) {
      handler();
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      return;
    }
  }
}

}  // namespace

std::string InterruptError::debug() const {
  switch (kind) {
    case Kind::MultipleHandlers:
      return "MultipleHandlers";
    case Kind::NoSuchSignal:
      return std::string("NoSuchSignal(SIG") + sigabbrev_np(signal) + ")";
    case Kind::System:
      return std::string("System(\"") + strerrordesc_np(os_error) + "\" (os error " +
             std::to_string(os_error) + "))";
  }
  return "Unknown";
}

Result<Unit, InterruptError> install_interrupt_handler(std::function<void()> handler) {
  using Kind = InterruptError::Kind;
  if (g_installed.exchange(true)) return Err{InterruptError{Kind::MultipleHandlers}};

  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return Err{InterruptError{Kind::System, 0, errno}};
  // The signal handler must never block, whatever the state of the pipe.
  if (fcntl(fds[1], F_SETFL, O_NONBLOCK) != 0) {
    const int err = errno;
    close(fds[0]);
    close(fds[1]);
    return Err{InterruptError{Kind::System, 0, err}};
  }
  g_wake_fd = fds[1];

  try {
    std::thread(interrupt_thread, fds[0], std::move(handler)).detach();
  } catch (const std::system_error& e) {
    return Err{InterruptError{Kind::System, 0, e.code().value()}};
  }

  struct sigaction action {};
  action.sa_handler = on_signal;
  action.sa_flags = SA_RESTART;
  sigemptyset(&action.sa_mask);
  for (const int sig : kSignals) {
    if (sigaction(sig, &action, nullptr) != 0) {
      return Err{errno == EINVAL ? InterruptError{Kind::NoSuchSignal, sig, 0}
                                 : InterruptError{Kind::System, 0, errno}};
    }
  }
  return Unit{};
}

}  // namespace platform
