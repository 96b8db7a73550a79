// Test-only program: the bridge's two topics against stdin/stdout instead of the WebSocket link,
// so that tests can drive them with real ROS peers.
//
//   ros_side_harness up    each stdin line (hex bytes) is a server message; the non-empty ones
//                          are published on /ws_up as the bridge publishes them
//   ros_side_harness down  the data the bridge takes from each /ws_down message is written to
//                          stdout as a line of hex bytes
//   ros_side_harness listen TOPIC
//                          a plain roscpp subscriber (incoming queue of 1000) that writes each
//                          message as "<size:stride,... or -> <data_offset> <hex data>"
#include <atomic>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <iostream>
#include <mutex>
#include <string>

#include <ros/init.h>
#include <ros/node_handle.h>
#include <ros/this_node.h>

#include "config.hpp"
#include "platform/bytes.hpp"
#include "platform/fatal.hpp"
#include "ros_interface/message.hpp"
#include "ros_interface/node.hpp"
#include "ros_interface/topics.hpp"
#include "ros_interface/up_publisher.hpp"

namespace {

platform::Bytes from_hex(const std::string& line) {
  platform::Bytes bytes;
  for (std::size_t i = 0; i + 1 < line.size(); i += 2) {
    bytes.push_back(static_cast<std::uint8_t>(std::stoul(line.substr(i, 2), nullptr, 16)));
  }
  return bytes;
}

void print_hex(const platform::Bytes& bytes) {
  for (std::uint8_t b : bytes) std::printf("%02x", b);
  std::printf("\n");
  std::fflush(stdout);
}

void print_message(const ros_interface::MultiArrayMsg::ConstPtr& msg) {
  std::string dims;
  for (const auto& d : msg->layout.dim) {
    dims += (dims.empty() ? "" : ",") + std::to_string(d.size) + ":" + std::to_string(d.stride);
  }
  std::printf("%s %u ", dims.empty() ? "-" : dims.c_str(), msg->layout.data_offset);
  for (std::uint8_t b : msg->data) std::printf("%02x", b);
  std::printf("\n");
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  platform::route_terminate_to_fatal();
  const std::string mode = argc > 1 ? argv[1] : "";
  const pelmar::Config config;
  ros_interface::start_node("ros_side_harness", {argv[0]});

  if (mode == "up") {
    std::mutex mutex;
    std::condition_variable room;
    ros_interface::UpPublisher up(config.up_topic, config.queue_size, [&] {
      std::lock_guard lock(mutex);
      room.notify_one();
    });
    for (std::string line; std::getline(std::cin, line);) {
      const platform::Bytes message = from_hex(line);
      if (message.empty()) continue;
      std::unique_lock lock(mutex);
      while (!up.offer(message)) room.wait(lock);
    }
    return 0;
  }
  if (mode == "down") {
    std::atomic<std::uint64_t> invalid{0};
    const ros::Subscriber down =
        ros_interface::subscribe_bytes(config.down_topic, config.queue_size, print_hex, invalid);
    ros::waitForShutdown();  // until the test stops this process
    return 0;
  }
  if (mode == "listen" && argc > 2) {
    ros::NodeHandle nh;
    ros::Subscriber sub = nh.subscribe<ros_interface::MultiArrayMsg>(argv[2], 1000, print_message);
    ros::waitForShutdown();
    return 0;
  }
  std::fprintf(stderr, "usage: ros_side_harness up|down|listen TOPIC\n");
  return 2;
}
