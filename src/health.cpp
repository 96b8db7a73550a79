// The status /diagnostics shows for the link.
#include "health.hpp"

#include <cstdio>

namespace pelmar {
namespace {

using Seconds = std::chrono::duration<double>;

// Formats `value` with exactly `decimals` digits after the point, through a 64-byte stack buffer;
// a ping round trip of 1.5 ms at 3 decimals reads "1.500".
std::string fixed(double value, int decimals) {
  char text[64];
  std::snprintf(text, sizeof text, "%.*f", decimals, value);
  return text;
}

}  // namespace

ros_interface::Status assess(const std::string& name, const HealthFacts& facts) {
  using Level = ros_interface::Status::Level;
  ros_interface::Status status;
  status.name = name;
  status.hardware_id = facts.server;

  std::string warnings;
  // Joins the warnings with "; ", so both at once read "messages dropped; no pong for 7.2 s".
  auto warn = [&warnings](const std::string& what) {
    warnings += (warnings.empty() ? "" : "; ") + what;
  };
  if (facts.dropped_since_last_report) warn("messages dropped");
  // Strictly later: a pong exactly `pong_overdue` old is not yet a warning, while with a zero
  // `pong_overdue` any positive wait is.
  if (facts.since_pong > facts.pong_overdue) {
    warn("no pong for " + fixed(Seconds(facts.since_pong).count(), 1) + " s");
  }
  // Ending outranks every warning: the message is then only "link ended", and any warnings
  // gathered above are not shown.
  if (facts.ending) {
    status.level = Level::Error;
    status.message = "link ended";
  } else if (!warnings.empty()) {
    status.level = Level::Warn;
    status.message = warnings;
  } else {
    status.level = Level::Ok;
    status.message = "linked";
  }

  // The keys appear in this fixed order on every report; the round trip reads "none yet" until a
  // first pong has been timed.
  const Traffic& t = facts.traffic;
  status.values = {
      {"server", facts.server},
      {"connected for (s)", fixed(Seconds(facts.connected_for).count(), 1)},
      {"messages up (server to ROS)", std::to_string(t.up_messages)},
      {"bytes up (server to ROS)", std::to_string(t.up_bytes)},
      {"messages down (ROS to server)", std::to_string(t.down_messages)},
      {"bytes down (ROS to server)", std::to_string(t.down_bytes)},
      {"dropped: outbox full", std::to_string(facts.dropped_outbox_full)},
      {"dropped: invalid layout", std::to_string(facts.dropped_invalid_layout)},
      {"dropped: /ws_up subscriber queue full", std::to_string(facts.dropped_up_queue_full)},
      {"ping round trip (ms)",
       facts.ping_round_trip
           ? fixed(std::chrono::duration<double, std::milli>(*facts.ping_round_trip).count(), 3)
           : "none yet"},
      {"since last activity (s)", fixed(Seconds(facts.since_activity).count(), 1)},
  };
  return status;
}

}  // namespace pelmar
