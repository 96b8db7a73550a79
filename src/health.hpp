// The link's health as /diagnostics reports it: the counts the bridge keeps, and the status
// made of them. No ROS here: the status is plain data, published by ros_interface.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "ros_interface/status.hpp"

namespace pelmar {

// What crossed the link, counted on the executor.
struct Traffic {
  std::uint64_t up_messages = 0;  // server → /ws_up
  std::uint64_t up_bytes = 0;
  std::uint64_t down_messages = 0;  // /ws_down → server
  std::uint64_t down_bytes = 0;
};

// One report's facts.
struct HealthFacts {
  std::string server;  // the URL, password masked
  Traffic traffic;
  std::uint64_t dropped_outbox_full = 0;
  std::uint64_t dropped_invalid_layout = 0;
  std::uint64_t dropped_up_queue_full = 0;  // lost by /ws_up subscriber connections
  bool dropped_since_last_report = false;
  std::optional<std::chrono::steady_clock::duration> ping_round_trip;  // of the last pong
  std::chrono::steady_clock::duration connected_for{};
  std::chrono::steady_clock::duration since_activity{};
  std::chrono::steady_clock::duration since_pong{};
  std::chrono::steady_clock::duration pong_overdue{};  // a pong later than this is a warning
  bool ending = false;                                  // the last report before the link ends
};

// The status named `name`: ERROR when the link is ending; WARN when messages were dropped since
// the last report or no pong came for longer than `pong_overdue`; OK otherwise; with every
// count and time as a key and value.
ros_interface::Status assess(const std::string& name, const HealthFacts& facts);

}  // namespace pelmar
