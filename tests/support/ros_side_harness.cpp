// Test-only program: runs one ROS-side task of the bridge against stdin/stdout instead of the
// WebSocket link, so that tests can drive it with real ROS peers.
//
//   ros_side_harness up    each stdin line (hex bytes) is a byte message for the upstream queue;
//                          run_ws_up_publisher publishes them on /ws_up
//   ros_side_harness down  run_ws_down_subscriber fills the downstream queue from /ws_down; each
//                          byte message is written to stdout as a line of hex bytes
//   ros_side_harness listen TOPIC
//                          a plain roscpp subscriber (incoming queue of 1000) that writes each
//                          message as "<size:stride,... or -> <data_offset> <hex data>"
#include <csignal>
#include <cstdio>
#include <iostream>
#include <string>

#include <ros/init.h>
#include <ros/node_handle.h>

#include "platform/channel.hpp"
#include "platform/fatal.hpp"
#include "platform/runtime.hpp"
#include "ros_handler.hpp"
#include "ros_interface/message.hpp"
#include "ros_interface/ros1.hpp"

namespace {

namespace asio = boost::asio;
using ros_handler::ByteMessage;

ros_interface::RosResult<platform::Unit> no_params(const std::string&) { return platform::Unit{}; }

asio::awaitable<void> start(platform::Handle rt, std::vector<std::string> args) {
  auto started = co_await ros_interface::init_node<platform::Unit>(rt, "ros_side_harness",
                                                                   std::move(args), &no_params);
  if (!started) platform::fatal(started.error().debug());
}

ByteMessage from_hex(const std::string& line) {
  ByteMessage bytes;
  for (std::size_t i = 0; i + 1 < line.size(); i += 2) {
    bytes.push_back(static_cast<std::uint8_t>(std::stoul(line.substr(i, 2), nullptr, 16)));
  }
  return bytes;
}

asio::awaitable<void> feed(platform::Sender<ByteMessage>& tx, ByteMessage m) {
  platform::expect(co_await tx.send(std::move(m)), "the publisher task is gone");
}

asio::awaitable<void> print_all(platform::Receiver<ByteMessage>& rx) {
  while (auto m = co_await rx.recv()) {
    for (std::uint8_t b : *m) std::printf("%02x", b);
    std::printf("\n");
    std::fflush(stdout);
  }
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
  platform::Runtime rt(2, 2);
  rt.block_on(start(rt.handle(), {argv[0]}));

  if (mode == "up") {
    auto [tx, rx] = platform::channel<ByteMessage>(1);
    platform::spawn(rt.handle().workers, ros_handler::run_ws_up_publisher(rt.handle(), rx));
    { auto drop = std::move(rx); }
    for (std::string line; std::getline(std::cin, line);) rt.block_on(feed(tx, from_hex(line)));
    return 0;
  }
  if (mode == "down") {
    auto [tx, rx] = platform::channel<ByteMessage>(1);
    platform::spawn(rt.handle().workers, ros_handler::run_ws_down_subscriber(rt.handle(), tx));
    { auto drop = std::move(tx); }
    rt.block_on(print_all(rx));
    return 0;
  }
  if (mode == "listen" && argc > 2) {
    ros::NodeHandle nh;
    ros::Subscriber sub = nh.subscribe<ros_interface::MultiArrayMsg>(argv[2], 1000, print_message);
    ros::waitForShutdown();  // until the test stops this process
    return 0;
  }
  std::fprintf(stderr, "usage: ros_side_harness up|down|listen TOPIC\n");
  return 2;
}
