// The interrupt handler: SIGINT, SIGTERM and SIGHUP handled on a thread of their own, outside
// signal context, whatever every other thread is doing.
#pragma once

#include <functional>

namespace platform {

// Runs `on_signal` on a dedicated thread each time SIGINT, SIGTERM or SIGHUP arrives. The three
// signals are blocked in the calling thread and so in every thread it starts later: call this
// before any other thread exists. Throws std::system_error when it cannot be set up.
void install_interrupt_handler(std::function<void()> on_signal);

}  // namespace platform
