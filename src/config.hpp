// Every period, limit and capacity of the bridge, in one place.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

namespace pelmar {

// The depth of every queue of the bridge when the queue_size parameter is not set.
inline constexpr std::uint32_t kDefaultQueueSize = 5;

struct Config {
  // Name resolution, TCP connection and the opening handshake together.
  std::chrono::seconds connect_timeout{5};
  // A ping with an empty payload right after connecting, then one per period.
  std::chrono::seconds ping_period{2};
  // How often the watchdog looks at the last activity, first right after connecting.
  std::chrono::seconds watchdog_period{1};
  // The link ends after strictly more than this without a binary message or a pong.
  std::chrono::seconds idle_limit{5};
  // How long a closing handshake waits for the server to close the TCP connection.
  std::chrono::seconds close_wait{1};
  // How often /diagnostics gets a report while the link is up; a pong later than
  // pong_overdue_periods ping periods turns it to WARN.
  std::chrono::seconds report_period{1};
  int pong_overdue_periods = 2;

  // A longer incoming message or frame is a read error; a frame is refused from its header.
  std::uint64_t max_message_bytes = std::uint64_t{64} << 20;
  std::uint64_t max_frame_bytes = std::uint64_t{16} << 20;
  // A client masks what it sends through this buffer: one frame and one socket write per
  // buffer-full (Beast's 4 KiB made 256 of each for a 1 MiB message).
  std::size_t write_buffer_bytes = std::size_t{64} << 10;
  // The read buffer is reused from message to message, but not kept above this size.
  std::size_t read_buffer_keep_bytes = std::size_t{1} << 20;

  // A message from the server that waited this long for room on /ws_up goes into the bridge's
  // own queue for /ws_up anyway, which then drops its oldest; at once while roscpp's I/O thread
  // has not come round for as long (a flood on /ws_down keeps it reading). Longer than a stalled
  // subscriber holds the reader (1 s, and a round of that thread, 0.1 s), well below the idle
  // limit, since no pong is read meanwhile.
  std::chrono::milliseconds up_room_wait{2000};

  // The depth of the /ws_up publisher queue, the /ws_down subscriber queue and the outbox of
  // messages waiting for the server.
  std::uint32_t queue_size = kDefaultQueueSize;
  std::string up_topic = "/ws_up";
  std::string down_topic = "/ws_down";
};

}  // namespace pelmar
