// The bridge: one WebSocket connection and the two topics, run by a few coroutines on one
// executor. The roles share plain members; nothing here is touched from another thread except
// through a post to the executor.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <utility>  // Boost 1.74 awaitable.hpp uses std::exchange without including it

#include <ros/publisher.h>
#include <ros/subscriber.h>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "config.hpp"
#include "frame_limit.hpp"
#include "health.hpp"
#include "outbox.hpp"
#include "params.hpp"
#include "ros_interface/up_publisher.hpp"
#include "transport.hpp"
#include "ws_url.hpp"

namespace pelmar {

// The stream every role works on, over TCP or TLS alike. The frame limit sits below Beast, on
// the bytes as they come off the transport (decrypted, over TLS).
using WsStream = boost::beast::websocket::stream<FrameLimitedStream<Transport>>;

class Bridge {
 public:
  // `ros_pool` runs the calls that block on the ROS master (advertise, subscribe); `tls` is the
  // context of a wss:// connection, needed only for one.
  Bridge(boost::asio::io_context& io, boost::asio::thread_pool& ros_pool, Config config,
         std::optional<boost::asio::ssl::context> tls);

  // Makes one connection attempt to `params.url` and runs the link until it ends; logs every
  // outcome and never retries. /ws_up is advertised, and /ws_down subscribed unless read-only,
  // only once connected.
  boost::asio::awaitable<void> run(const Params& params);

 private:
  using Clock = std::chrono::steady_clock;

  // Why a connection attempt failed: the time ran out, or `reason`.
  struct ConnectFailure {
    bool timed_out = false;
    std::string reason;
  };

  // Resolves, connects, makes the TLS handshake for wss:// and upgrades, all within
  // config_.connect_timeout. Nothing when connected.
  boost::asio::awaitable<std::optional<ConnectFailure>> connect(const Params& params);

  // Before connecting: parses the URL, picks the transport and sets the upgrade's extra fields.
  // Nothing, with `failure` set, when the URL or the server name cannot be used.
  std::optional<ws_url::Target> prepare(const Params& params, std::string& failure);

  // The target's addresses, or an error; operation_aborted once the deadline has passed.
  boost::asio::awaitable<boost::system::error_code> resolve(const ws_url::Target& target);

  // The roles of a live link; the first one to end the link logs why.
  boost::asio::awaitable<void> read_loop();
  boost::asio::awaitable<void> write_loop();
  boost::asio::awaitable<void> ping_loop();
  boost::asio::awaitable<void> watchdog();
  boost::asio::awaitable<void> report_loop();  // /diagnostics, once a period

  // Publishes the link's status on /diagnostics, once it is advertised; `ending`: the last one.
  void report(bool ending);

  // The topics, made on ros_pool_ while the link runs.
  boost::asio::awaitable<void> advertise_topics();
  boost::asio::awaitable<void> subscribe_down();

  // Publishes one server message on /ws_up, first waiting for the topic to be advertised and then
  // for a subscriber connection to have room for it. False when the link ended first.
  boost::asio::awaitable<bool> publish_up(boost::asio::const_buffer message);

  // Waits for the next tick of `timer`: `next`, then every `period`; a tick already due comes at
  // once, so missed ticks are caught up one after the other. False once the link has ended.
  boost::asio::awaitable<bool> tick(boost::asio::steady_timer& timer, Clock::time_point& next,
                                    Clock::duration period);

  // Ends the link, once: cancels every wait of the roles, and the socket's operations unless the
  // closing handshake is under way. True for the first caller, who then logs why.
  bool end_link(bool close_socket);

  // The last sign of life from the server: a binary message, a pong, or data of a binary
  // message still arriving.
  Clock::time_point last_activity() const;

  // Runs `role` on the executor; run() returns once every role has finished.
  void spawn_role(boost::asio::awaitable<void> role);

  boost::asio::io_context& io_;
  boost::asio::thread_pool& ros_pool_;
  Config config_;
  std::optional<boost::asio::ssl::context> tls_;

  // Connecting.
  boost::asio::ip::tcp::resolver resolver_;
  boost::asio::steady_timer deadline_;
  boost::asio::steady_timer resolved_;  // woken by the resolver's answer or by the deadline
  std::optional<std::pair<boost::system::error_code, boost::asio::ip::tcp::resolver::results_type>>
      resolution_;
  bool connecting_ = false;
  bool timed_out_ = false;

  // The link.
  WsStream ws_;
  boost::beast::flat_buffer inbox_;  // the message being read
  Outbox outbox_;                    // messages for the server
  boost::asio::steady_timer ping_timer_;
  boost::asio::steady_timer watchdog_timer_;
  boost::asio::steady_timer up_ready_;          // woken once /ws_up is advertised, or the link ends
  boost::asio::steady_timer up_room_;  // room on /ws_up, the end of the link, or up_room_wait
  boost::asio::steady_timer closing_deadline_;  // bounds a closing handshake the server began
  std::unique_ptr<ros_interface::UpPublisher> up_;
  std::optional<ros::Subscriber> down_;
  Clock::time_point last_activity_;  // the last complete binary message or pong

  // Health, for /diagnostics.
  std::optional<ros::Publisher> diagnostics_;
  boost::asio::steady_timer report_timer_;
  std::string server_;  // the URL, password masked
  Traffic traffic_;
  std::atomic<std::uint64_t> invalid_layouts_{0};  // counted on roscpp's thread
  std::uint64_t drops_reported_ = 0;
  Clock::time_point connected_at_;
  std::optional<Clock::time_point> ping_sent_;  // of the ping no pong has answered yet
  Clock::time_point last_pong_;
  std::optional<Clock::duration> ping_round_trip_;
  bool ended_ = false;
  bool closed_by_server_ = false;  // the link ended on the server's close frame
  std::size_t roles_ = 0;
  boost::asio::steady_timer roles_done_;  // woken when the last role finishes
};

}  // namespace pelmar
