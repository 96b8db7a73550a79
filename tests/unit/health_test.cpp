// The /diagnostics status of the link: its level and message from the facts of one report.
#include <chrono>
#include <map>
#include <string>

#include <gtest/gtest.h>

#include "health.hpp"

namespace {

using namespace std::chrono_literals;
using Level = ros_interface::Status::Level;

// The baseline every case starts from: facts that assess should report as Ok with the message
// "linked". The traffic numbers are, in order, messages up, bytes up, messages down and bytes
// down, as the Values test reads them back.
pelmar::HealthFacts linked() {
  pelmar::HealthFacts f;
  f.server = "wss://robot:***@h/";
  f.traffic = {3, 30, 4, 28};
  f.ping_round_trip = 1500us;
  f.connected_for = 12s;
  f.since_activity = 300ms;
  f.since_pong = 1s;
  f.pong_overdue = 4s;
  return f;
}

// Each case applies its change to a fresh copy of the baseline. With pong_overdue at 4 s, a
// since_pong of exactly 4 s stays Ok and 4.5 s warns, so only a wait strictly longer than the
// limit counts as overdue.
TEST(Health, LevelAndMessage) {
  const struct {
    const char* what;
    void (*change)(pelmar::HealthFacts&);
    Level level;
    const char* message;
  } cases[] = {
      {"linked", [](pelmar::HealthFacts&) {}, Level::Ok, "linked"},
      {"a drop since the last report",
       [](pelmar::HealthFacts& f) { f.dropped_since_last_report = true; }, Level::Warn,
       "messages dropped"},
      {"a pong just in time", [](pelmar::HealthFacts& f) { f.since_pong = 4s; }, Level::Ok,
       "linked"},
      {"a pong overdue", [](pelmar::HealthFacts& f) { f.since_pong = 4500ms; }, Level::Warn,
       "no pong for 4.5 s"},
      {"both",
       [](pelmar::HealthFacts& f) {
         // Both warnings join with "; ", the drop first, and the 5 s wait prints with one decimal
         // as "5.0".
         f.dropped_since_last_report = true;
         f.since_pong = 5s;
       },
       Level::Warn, "messages dropped; no pong for 5.0 s"},
      {"the last report, whatever else",
       [](pelmar::HealthFacts& f) {
         // Ending outranks everything: the drop set beside it does not appear in the Error
         // message.
         f.ending = true;
         f.dropped_since_last_report = true;
       },
       Level::Error, "link ended"},
  };
  for (const auto& c : cases) {
    pelmar::HealthFacts f = linked();
    c.change(f);
    const ros_interface::Status s = pelmar::assess("/pelmar_bridge", f);
    EXPECT_EQ(s.level, c.level) << c.what;
    EXPECT_EQ(s.message, c.message) << c.what;
    EXPECT_EQ(s.name, "/pelmar_bridge");
    EXPECT_EQ(s.hardware_id, "wss://robot:***@h/");
  }
}

TEST(Health, Values) {
  pelmar::HealthFacts f = linked();
  f.dropped_outbox_full = 7;
  f.dropped_invalid_layout = 2;
  f.dropped_up_queue_full = 11;
  const ros_interface::Status status = pelmar::assess("/b", f);
  // The values come as name and value pairs; the map compares them without regard to their order.
  const std::map<std::string, std::string> values(status.values.begin(), status.values.end());
  // Precision differs per entry: 1500 µs becomes "1.500" ms with three decimals, while 300 ms
  // becomes "0.3" s and 12 s becomes "12.0" with one.
  const std::map<std::string, std::string> expected = {
      {"server", "wss://robot:***@h/"},
      {"connected for (s)", "12.0"},
      {"messages up (server to ROS)", "3"},
      {"bytes up (server to ROS)", "30"},
      {"messages down (ROS to server)", "4"},
      {"bytes down (ROS to server)", "28"},
      {"dropped: outbox full", "7"},
      {"dropped: invalid layout", "2"},
      {"dropped: /ws_up subscriber queue full", "11"},
      {"ping round trip (ms)", "1.500"},
      {"since last activity (s)", "0.3"},
  };
  EXPECT_EQ(values, expected);
  f.ping_round_trip.reset();
  // With no round trip measured, the entry stays at the same position with the text "none yet";
  // index 9 relies on that position.
  const auto rtt = pelmar::assess("/b", f).values[9];
  EXPECT_EQ(rtt.first, "ping round trip (ms)");
  EXPECT_EQ(rtt.second, "none yet");
}

}  // namespace
