// The interrupt handler: one process-wide handler for SIGINT, SIGTERM and SIGHUP, run on a
// thread of its own rather than in signal context.
#pragma once

#include <functional>
#include <string>

#include "platform/result.hpp"

namespace platform {

struct InterruptError {
  enum class Kind { MultipleHandlers, NoSuchSignal, System };
  Kind kind;
  int signal = 0;    // for NoSuchSignal
  int os_error = 0;  // errno, for System

  // For example `MultipleHandlers`, `NoSuchSignal(SIGHUP)` or
  // `System("Too many open files" (os error 24))`.
  std::string debug() const;
};

// Installs `handler` for SIGINT, SIGTERM and SIGHUP, replacing their previous dispositions. The
// handler runs on the interrupt thread once for each signal that arrives. Fails when a handler
// was installed before, when a signal cannot be caught, or when a system call fails.
Result<Unit, InterruptError> install_interrupt_handler(std::function<void()> handler);

}  // namespace platform
