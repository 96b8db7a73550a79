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

// The main of a gtest binary whose tests need a ROS node: points the environment at `master`,
// starts the node `node_name`, runs every test, stops the node. 1 when the node cannot start.
int run_tests_as_node(RosMaster& master, const char* node_name);

}  // namespace test_support
