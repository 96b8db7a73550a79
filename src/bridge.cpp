// The connection attempt under one time limit, and the roles of the link that runs on it.
#include "bridge.hpp"

#include <algorithm>

#include <ros/console.h>
#include <ros/this_node.h>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "blocking.hpp"
#include "platform/fatal.hpp"
#include "ros_interface/topics.hpp"
#include "tls.hpp"
#include "ws_url.hpp"

namespace pelmar {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using asio::use_awaitable;
using boost::system::error_code;

// The client offers no extension and no subprotocol, so a server that selects one speaks a
// protocol the client cannot follow: the connection must fail (RFC 6455, 4.1).
enum class UpgradeError { UnofferedExtension = 1, UnofferedSubprotocol };

class UpgradeCategory final : public boost::system::error_category {
 public:
  const char* name() const noexcept override { return "upgrade"; }
  std::string message(int e) const override {
    return static_cast<UpgradeError>(e) == UpgradeError::UnofferedExtension
               ? "The WebSocket handshake response selects an extension the client did not offer"
               : "The WebSocket handshake response selects a subprotocol the client did not offer";
  }
};

error_code unrequested_in(const websocket::response_type& response) {
  static const UpgradeCategory category;
  if (response.count(beast::http::field::sec_websocket_extensions) != 0) {
    return {static_cast<int>(UpgradeError::UnofferedExtension), category};
  }
  if (response.count(beast::http::field::sec_websocket_protocol) != 0) {
    return {static_cast<int>(UpgradeError::UnofferedSubprotocol), category};
  }
  return {};
}

constexpr auto kNever = asio::steady_timer::time_point::max();

}  // namespace

Bridge::Bridge(asio::io_context& io, asio::thread_pool& ros_pool, Config config,
               std::optional<asio::ssl::context> tls)
    : io_(io),
      ros_pool_(ros_pool),
      config_(std::move(config)),
      tls_(std::move(tls)),
      resolver_(io),
      deadline_(io),
      resolved_(io, kNever),
      ws_(config_.max_frame_bytes, config_.close_wait, io.get_executor()),
      outbox_(io.get_executor(), config_.queue_size),
      ping_timer_(io),
      watchdog_timer_(io),
      up_ready_(io, kNever),
      up_room_(io),
      closing_deadline_(io),
      report_timer_(io),
      roles_done_(io, kNever) {}

std::optional<ws_url::Target> Bridge::prepare(const Params& params, std::string& failure) {
  error_code ec;
  ws_url::Target target = ws_url::parse(params.url, ec);
  if (!ec && target.tls) {
    platform::expect(tls_.has_value(), "a wss:// URL comes with a TLS context");
    Transport& transport = ws_.next_layer().next_layer();
    transport.use_tls(*tls_);
    ec = expect_server(transport.tls(), target.host);
  }
  if (ec) {
    failure = ec.message();
    return std::nullopt;
  }
  if (!target.tls && sends_credentials(target, params.headers)) {
    ROS_WARN("Credentials go to the server in the clear: the URL is ws://, not wss://");
  }
  ws_.set_option(websocket::stream_base::decorator(
      [fields = upgrade_fields(target, params.headers)](websocket::request_type& request) {
        for (const auto& [name, value] : fields) request.set(name, value);
      }));
  return target;
}

asio::awaitable<error_code> Bridge::resolve(const ws_url::Target& target) {
  // getaddrinfo cannot be interrupted, so the attempt does not wait on the resolver itself but
  // on a timer that either the resolver's answer or the deadline wakes.
  resolver_.async_resolve(target.host, target.port, [this](error_code e, auto results) {
    resolution_.emplace(e, std::move(results));
    resolved_.cancel();
  });
  error_code woken;
  while (!resolution_ && !timed_out_) {
    co_await resolved_.async_wait(asio::redirect_error(use_awaitable, woken));
  }
  co_return timed_out_ ? asio::error::operation_aborted : resolution_->first;
}

asio::awaitable<std::optional<Bridge::ConnectFailure>> Bridge::connect(const Params& params) {
  std::string reason;
  const std::optional<ws_url::Target> target = prepare(params, reason);
  if (!target) co_return ConnectFailure{false, reason};

  // One deadline for the whole attempt: when it passes, it abandons whatever step is running.
  connecting_ = true;
  deadline_.expires_after(config_.connect_timeout);
  deadline_.async_wait([this](error_code cancelled) {
    if (cancelled || !connecting_) return;
    timed_out_ = true;
    resolver_.cancel();
    resolved_.cancel();
    beast::get_lowest_layer(ws_).close();
  });

  Transport& transport = ws_.next_layer().next_layer();
  error_code ec = co_await resolve(*target);
  if (!ec) {
    co_await transport.next_layer().async_connect(resolution_->second,
                                                  asio::redirect_error(use_awaitable, ec));
  }
  if (!ec && transport.is_tls()) {
    co_await transport.tls().async_handshake(asio::ssl::stream_base::client,
                                             asio::redirect_error(use_awaitable, ec));
    if (ec) reason = describe_tls_failure(transport.tls(), ec, target->host);
  }
  websocket::response_type response;
  if (!ec) {
    co_await ws_.async_handshake(response, target->host_header, target->resource,
                                 asio::redirect_error(use_awaitable, ec));
  }
  connecting_ = false;
  deadline_.cancel();

  if (!ec && !timed_out_) ec = unrequested_in(response);
  if (!ec && !timed_out_) co_return std::nullopt;
  transport.next_layer().close();
  if (timed_out_) co_return ConnectFailure{true, {}};
  co_return ConnectFailure{false, reason.empty() ? ec.message() : reason};
}

asio::awaitable<void> Bridge::run(const Params& params) {
  if (const auto failed = co_await connect(params)) {
    if (failed->timed_out) {
      ROS_ERROR("Connection timeout after %llds",
                static_cast<long long>(config_.connect_timeout.count()));
    } else {
      ROS_ERROR("Error during websocket handshake: %s", failed->reason.c_str());
    }
    // Nothing else runs yet but a resolution that may still be in getaddrinfo, which cannot be
    // interrupted: the process ends now instead of waiting for it.
    io_.stop();
    co_return;
  }
  // The URL may carry credentials: the log shows it with the password masked.
  server_ = ws_url::redact_password(params.url);
  ROS_INFO("Connected to: %s successfully", server_.c_str());
  const bool read_only = params.read_only;

  // Small messages go out at once instead of waiting to be combined with later ones.
  error_code ec;
  beast::get_lowest_layer(ws_).socket().set_option(asio::ip::tcp::no_delay(true), ec);
  if (ec)
    platform::fatal("Failed to set TCP no-delay on the WebSocket connection: " + ec.message());

  ws_.read_message_max(config_.max_message_bytes);
  ws_.binary(true);  // every message the bridge sends is binary
  ws_.write_buffer_bytes(config_.write_buffer_bytes);
  // Pongs and close frames arrive here while a read is in progress. A close frame ends the link
  // at once; the read then completes after the closing handshake.
  ws_.control_callback([this](websocket::frame_type kind, beast::string_view) {
    if (kind == websocket::frame_type::pong) {
      last_activity_ = last_pong_ = Clock::now();
      if (ping_sent_) ping_round_trip_ = last_pong_ - *std::exchange(ping_sent_, std::nullopt);
    }
    if (kind == websocket::frame_type::close && end_link(false)) {
      closed_by_server_ = true;
      ROS_WARN("WebSocket received Close frame");
      // The reply waits for a write in progress, which a server that no longer reads never
      // lets finish: after the idle limit the socket goes, and the read with it.
      closing_deadline_.expires_after(config_.idle_limit);
      closing_deadline_.async_wait([this](error_code cancelled) {
        if (!cancelled) beast::get_lowest_layer(ws_).close();
      });
    }
  });
  connected_at_ = last_activity_ = last_pong_ = Clock::now();

  // Not roles: the end of the link does not wait for the master, only the end of the process.
  asio::co_spawn(io_, advertise_topics(), platform::FatalOnException{});
  if (!read_only) asio::co_spawn(io_, subscribe_down(), platform::FatalOnException{});

  spawn_role(read_loop());
  if (!read_only) spawn_role(write_loop());
  spawn_role(ping_loop());
  spawn_role(watchdog());
  spawn_role(report_loop());
  error_code woken;
  while (roles_ > 0) co_await roles_done_.async_wait(asio::redirect_error(use_awaitable, woken));
  ROS_ERROR("WebSocket disconnected");
  // Nothing more is taken from /ws_down: its connections go now. roscpp's network thread reads
  // a connection for as long as data waits on it, and ros::shutdown waits for that thread, so a
  // publisher that sends faster than the bridge drops its messages would hold up the exit.
  down_.reset();
}

void Bridge::spawn_role(asio::awaitable<void> role) {
  ++roles_;
  asio::co_spawn(io_, std::move(role), [this](std::exception_ptr error) {
    if (error) platform::fatal_exception(error);
    if (--roles_ == 0) roles_done_.cancel();
  });
}

bool Bridge::end_link(bool close_socket) {
  if (ended_) return false;
  ended_ = true;
  report(/*ending=*/true);
  report_timer_.cancel();
  outbox_.close();
  ping_timer_.cancel();
  watchdog_timer_.cancel();
  up_ready_.cancel();
  up_room_.cancel();
  // The socket itself closes with the process, as it would have without any of this; what
  // the roles still wait for fails at once.
  if (close_socket) beast::get_lowest_layer(ws_).cancel();
  return true;
}

asio::awaitable<void> Bridge::read_loop() {
  error_code ec;
  // Another role may end the link while a read completes or a publish waits: no read after.
  while (!ended_) {
    co_await ws_.async_read(inbox_, asio::redirect_error(use_awaitable, ec));
    if (ec) break;
    if (ws_.got_binary()) {
      // The message's arrival is activity, not the end of a wait for room on /ws_up. An empty
      // message counts as activity but is not published.
      last_activity_ = Clock::now();
      if (const std::size_t n = inbox_.size(); n > 0 && co_await publish_up(inbox_.data())) {
        ++traffic_.up_messages;
        traffic_.up_bytes += n;
      }
    }
    inbox_.consume(inbox_.size());
    if (inbox_.capacity() > config_.read_buffer_keep_bytes) inbox_.shrink_to_fit();
  }
  closing_deadline_.cancel();
  if (closed_by_server_) {
    ROS_WARN("WebSocket read stream closed");
  } else if (end_link(true)) {
    ROS_WARN("WebSocket receive error, connection likely closed");
    ROS_WARN("WebSocket read stream closed");
  }
}

asio::awaitable<bool> Bridge::publish_up(asio::const_buffer message) {
  // Nothing more is read until /ws_up exists, and then while every subscriber connection that
  // keeps up has a full queue: TCP's window holds the server back, and nothing is dropped.
  // Waiting for room is not activity: the watchdog goes on counting.
  error_code woken;
  while (!up_ && !ended_) co_await up_ready_.async_wait(asio::redirect_error(use_awaitable, woken));
  const std::span bytes{static_cast<const std::uint8_t*>(message.data()), message.size()};
  // A stalled subscriber lets go within about the stall limit (1 s); room that has not come by
  // up_room_wait means roscpp's I/O thread is not coming round (a flood on /ws_down keeps it
  // reading), and the message goes into the bridge's own queue for /ws_up anyway, so that the
  // reader, and with it the server's pongs, is never held up to the watchdog's limit.
  std::optional<Clock::time_point> give_up;
  while (!ended_) {
    if (up_->offer(bytes)) co_return true;
    if (!give_up) give_up = Clock::now() + config_.up_room_wait;
    if (Clock::now() >= *give_up || up_->starved(config_.up_room_wait)) {
      up_->force(bytes);
      co_return true;
    }
    up_room_.expires_at(*give_up);
    co_await up_room_.async_wait(asio::redirect_error(use_awaitable, woken));
  }
  co_return false;
}

asio::awaitable<void> Bridge::write_loop() {
  while (std::optional<platform::Bytes> message = co_await outbox_.pop()) {
    error_code ec;
    co_await ws_.async_write(asio::buffer(*message), asio::redirect_error(use_awaitable, ec));
    if (ec) {
      if (end_link(true)) ROS_ERROR("WebSocket send error: %s", ec.message().c_str());
      co_return;
    }
    ++traffic_.down_messages;
    traffic_.down_bytes += message->size();
  }
}

asio::awaitable<bool> Bridge::tick(asio::steady_timer& timer, Clock::time_point& next,
                                   Clock::duration period) {
  timer.expires_at(next);
  next += period;
  error_code cancelled;
  co_await timer.async_wait(asio::redirect_error(use_awaitable, cancelled));
  co_return !ended_;
}

asio::awaitable<void> Bridge::ping_loop() {
  auto next = Clock::now();
  while (co_await tick(ping_timer_, next, config_.ping_period)) {
    // Beast allows a ping while a message is being written: no lock between the two.
    ping_sent_ = Clock::now();
    error_code ec;
    co_await ws_.async_ping({}, asio::redirect_error(use_awaitable, ec));
    if (ec) {
      if (end_link(true)) ROS_ERROR("WebSocket ping error: %s", ec.message().c_str());
      co_return;
    }
  }
}

Bridge::Clock::time_point Bridge::last_activity() const {
  return std::max(last_activity_, ws_.next_layer().binary_data_arrived());
}

asio::awaitable<void> Bridge::watchdog() {
  auto next = Clock::now();
  while (co_await tick(watchdog_timer_, next, config_.watchdog_period)) {
    if (Clock::now() - last_activity() > config_.idle_limit && end_link(true)) {
      ROS_ERROR("WebSocket timeout: no activity for %llds",
                static_cast<long long>(config_.idle_limit.count()));
      co_return;
    }
  }
}

asio::awaitable<void> Bridge::advertise_topics() {
  // Called on roscpp's I/O thread when /ws_up has room again for a refused message.
  auto on_room = [this] { asio::post(io_, [this] { up_room_.cancel(); }); };
  auto advertise = [this, on_room] {
    return std::pair(
        std::make_unique<ros_interface::UpPublisher>(config_.up_topic, config_.queue_size, on_room),
        ros_interface::advertise_diagnostics());
  };
  std::tie(up_, diagnostics_) = co_await run_blocking(ros_pool_, std::move(advertise));
  up_ready_.cancel();
}

asio::awaitable<void> Bridge::report_loop() {
  auto next = Clock::now();
  while (co_await tick(report_timer_, next, config_.report_period)) report(/*ending=*/false);
}

void Bridge::report(bool ending) {
  if (!diagnostics_) return;
  const auto now = Clock::now();
  HealthFacts facts;
  facts.server = server_;
  facts.traffic = traffic_;
  facts.dropped_outbox_full = outbox_.dropped();
  facts.dropped_invalid_layout = invalid_layouts_.load(std::memory_order_relaxed);
  facts.dropped_up_queue_full = up_ ? up_->dropped() : 0;
  const std::uint64_t drops =
      facts.dropped_outbox_full + facts.dropped_invalid_layout + facts.dropped_up_queue_full;
  facts.dropped_since_last_report = drops > drops_reported_;
  drops_reported_ = drops;
  facts.ping_round_trip = ping_round_trip_;
  facts.connected_for = now - connected_at_;
  facts.since_activity = now - last_activity();
  facts.since_pong = now - last_pong_;
  facts.pong_overdue = config_.pong_overdue_periods * config_.ping_period;
  facts.ending = ending;
  ros_interface::publish_status(*diagnostics_, assess(ros::this_node::getName(), facts));
}

asio::awaitable<void> Bridge::subscribe_down() {
  // Called on roscpp's thread: the one hand-off of a /ws_down message, to this executor.
  auto deliver = [this](platform::Bytes&& data) {
    if (!outbox_.reserve()) return;  // full: dropped here, not queued on the executor
    asio::post(io_, [this, data = std::move(data)]() mutable { outbox_.push(std::move(data)); });
  };
  auto subscribe = [this, deliver] {
    return ros_interface::subscribe_bytes(config_.down_topic, config_.queue_size, deliver,
                                          invalid_layouts_);
  };
  down_ = co_await run_blocking(ros_pool_, std::move(subscribe));
}

}  // namespace pelmar
