// A private rosmaster for tests: free port, readiness by connection, stop by PID.
#include "ros_master_fixture.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "ros_interface/node.hpp"

namespace test_support {
namespace {

// Binds a loopback socket with port 0 so the kernel picks an unused port, reads the port back with
// getsockname, and closes the socket so rosmaster can bind it.
int free_port() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    close(fd);
    throw std::runtime_error("no free port");
  }
  close(fd);
  return ntohs(addr.sin_port);
}

// Readiness is a completed TCP connect to the port; a refused connect means nothing is listening
// there yet.
bool accepts_connections(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  close(fd);
  return ok;
}

}  // namespace

RosMaster::RosMaster() {
  const int port = free_port();
  const std::string port_text = std::to_string(port);
  const char* argv[] = {"rosmaster", "--core", "-p", port_text.c_str(), "-w", "2", nullptr};
  pid_ = fork();
  if (pid_ < 0) throw std::runtime_error("cannot fork for rosmaster");
  if (pid_ == 0) {
    // The master must not outlive a test binary that crashes.
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    // Only standard output is silenced; rosmaster's standard error still reaches the test's.
    const int devnull = open("/dev/null", O_WRONLY);
    dup2(devnull, STDOUT_FILENO);
    execvp("rosmaster", const_cast<char* const*>(argv));
    // If exec fails, the child exits with 127 at once through _exit, which runs none of the exit
    // handlers it inherited from the test binary.
    _exit(127);
  }
  uri_ = "http://127.0.0.1:" + port_text + "/";

  // Polls every 50 ms for up to 30 s. On timeout, stop() is called here because a constructor that
  // throws never runs its destructor.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!accepts_connections(port)) {
    if (std::chrono::steady_clock::now() > deadline) {
      stop();
      throw std::runtime_error("rosmaster did not come up");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

RosMaster::~RosMaster() { stop(); }

void RosMaster::stop() {
  // A second call, or a call after a failed fork, does nothing, since pid_ is reset to -1.
  if (pid_ <= 0) return;
  kill(pid_, SIGTERM);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  int status = 0;
  // Waits up to 10 s, checking every 20 ms, for the master to exit on SIGTERM; past that it is
  // killed with SIGKILL and reaped with a blocking wait.
  while (waitpid(pid_, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      kill(pid_, SIGKILL);
      waitpid(pid_, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  pid_ = -1;
}

int run_tests_as_node(RosMaster& master, const char* node_name) {
  // ROS_MASTER_URI and ROS_HOSTNAME are set before start_node so that the node finds this master
  // and gives its address as loopback.
  setenv("ROS_MASTER_URI", master.uri().c_str(), 1);
  setenv("ROS_HOSTNAME", "127.0.0.1", 1);
  try {
    ros_interface::start_node(node_name, {node_name});
  } catch (const ros_interface::RosError& e) {
    std::fprintf(stderr, "start_node failed: %s\n", e.what());
    // The tests are never run when the node cannot start.
    return 1;
  }
  const int rc = RUN_ALL_TESTS();
  ros_interface::stop_node();  // as the bridge does: before roscpp's singletons go at exit
  return rc;
}

}  // namespace test_support
