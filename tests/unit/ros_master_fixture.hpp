// A private rosmaster on a free loopback port, started and stopped by PID.
#pragma once

#include <sys/types.h>

#include <string>

namespace test_support {

class RosMaster {
 public:
  // Starts `rosmaster --core` on a free port and waits until it accepts connections.
  RosMaster();
  ~RosMaster();
  RosMaster(const RosMaster&) = delete;
  RosMaster& operator=(const RosMaster&) = delete;

  const std::string& uri() const { return uri_; }
  // Stops the master (SIGTERM, then SIGKILL) and reaps it.
  void stop();

 private:
  pid_t pid_ = -1;
  std::string uri_;
};

}  // namespace test_support
