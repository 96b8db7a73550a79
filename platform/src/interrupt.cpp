// The interrupt handler: the signals stay blocked everywhere and one thread takes them with
// sigwait, so a signal is served in every phase, even while the main thread blocks in roscpp.
#include "platform/interrupt.hpp"

#include <pthread.h>
#include <signal.h>

#include <system_error>
#include <thread>

namespace platform {

void install_interrupt_handler(std::function<void()> on_signal) {
  sigset_t signals;
  sigemptyset(&signals);
  for (const int sig : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&signals, sig);
  if (const int err = pthread_sigmask(SIG_BLOCK, &signals, nullptr); err != 0) {
    throw std::system_error(err, std::system_category(), "pthread_sigmask");
  }
  std::thread([signals, on_signal = std::move(on_signal)] {
    for (;;) {
      int sig = 0;
      if (sigwait(&signals, &sig) == 0) on_signal();
    }
  }).detach();
}

}  // namespace platform
