// The connection attempt under one time limit, and the link that runs on the connection.
#include "ws_handler.hpp"

#include <atomic>
#include <memory>
#include <string>

#include <ros/console.h>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "frame_limit.hpp"
#include "platform/async_mutex.hpp"
#include "platform/channel.hpp"
#include "platform/fatal.hpp"
#include "ros_handler.hpp"
#include "ws_url.hpp"

namespace ws_handler {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using boost::system::error_code;

using Strand = asio::strand<asio::io_context::executor_type>;
using WsStream = websocket::stream<FrameLimitedStream<beast::tcp_stream>>;
using ros_handler::ByteMessage;
using Signal = platform::Unit;
using Clock = std::chrono::steady_clock;

constexpr std::uint64_t kMaxMessageBytes = 64ull << 20;  // a longer message is a read error
constexpr std::uint64_t kMaxFrameBytes = 16ull << 20;    // a longer frame is a read error
constexpr std::chrono::seconds kPingPeriod{2};
constexpr std::chrono::seconds kWatchdogPeriod{1};
constexpr std::chrono::seconds kInactivityLimit{5};
constexpr std::size_t kQueueCapacity = 1;  // upstream, downstream and end-of-link
constexpr std::size_t kWriteBufferBytes = 64 << 10;

// The time of the last binary message or pong from the server. Written by the reader task only,
// read by the watchdog only; a read sees the newest complete value.
class ActivityCell {
 public:
  ActivityCell() { touch(); }
  void touch() { last_.store(Clock::now().time_since_epoch().count(), std::memory_order_relaxed); }
  Clock::time_point last() const {
    return Clock::time_point(Clock::duration(last_.load(std::memory_order_relaxed)));
  }

 private:
  std::atomic<Clock::rep> last_;
};

// The write half: every message or ping is sent under this lock, flush included.
struct WriteHalf {
  std::shared_ptr<WsStream> ws;
  platform::AsyncMutex lock;
};

struct Connection {
  enum class Outcome { Connected, Failed, TimedOut };
  Outcome outcome = Outcome::Failed;
  std::string error;             // the client's description, for Failed
  std::unique_ptr<WsStream> ws;  // bound to its strand, for Connected
};

// State of one connection attempt, shared with the deadline timer's handler. Everything in it
// is touched only on `strand`.
struct Attempt {
  explicit Attempt(Strand s)
      : strand(s), resolver(s), ws(std::make_unique<WsStream>(kMaxFrameBytes, s)), timer(s) {}
  Strand strand;
  tcp::resolver resolver;
  std::unique_ptr<WsStream> ws;
  asio::steady_timer timer;
  bool finished = false;
  bool timed_out = false;
};

// The outcome of name resolution, or of the deadline when it comes first.
using Resolved = std::pair<error_code, tcp::resolver::results_type>;

// getaddrinfo cannot be interrupted, so resolution runs in a task of its own that reports into
// `out`; the attempt takes whichever arrives first, the answer or the deadline's report.
asio::awaitable<void> resolve_task(std::shared_ptr<Attempt> a, ws_url::Target t,
                                   platform::Sender<Resolved> out) {
  error_code ec;
  auto results = co_await a->resolver.async_resolve(t.host, t.port,
                                                    asio::redirect_error(asio::use_awaitable, ec));
  (void)out.try_send(Resolved{ec, std::move(results)});  // too late: nobody is waiting
}

// The client offers no extension and no subprotocol, so a server that selects one speaks a
// protocol the client cannot follow: the connection must fail (RFC 6455, 4.1).
const char* unrequested_in_response(const websocket::response_type& response) {
  if (response.count(beast::http::field::sec_websocket_extensions) != 0) {
    return "The WebSocket handshake response selects an extension the client did not offer";
  }
  if (response.count(beast::http::field::sec_websocket_protocol) != 0) {
    return "The WebSocket handshake response selects a subprotocol the client did not offer";
  }
  return nullptr;
}

// Resolve, connect and upgrade, abandoned as a whole when the deadline passes: the timer cancels
// the resolver and closes the socket, and no later step starts.
asio::awaitable<Connection> connect_within_limit(std::shared_ptr<Attempt> a, ws_url::Target t) {
  auto [resolved_tx, resolved_rx] = platform::channel<Resolved>(1);
  a->timer.expires_after(kConnectTimeout);
  a->timer.async_wait([a, deadline = resolved_tx](error_code ec) mutable {
    if (ec || a->finished) return;
    a->timed_out = true;
    a->resolver.cancel();
    (void)deadline.try_send(Resolved{asio::error::timed_out, {}});
    beast::get_lowest_layer(*a->ws).close();
  });
  platform::spawn(a->strand, resolve_task(a, t, std::move(resolved_tx)));

  // Nothing at all only when the runtime is going away: as good as the deadline.
  auto [ec, endpoints] =
      (co_await resolved_rx.recv()).value_or(Resolved{asio::error::timed_out, {}});
  if (!ec && !a->timed_out) {
    co_await beast::get_lowest_layer(*a->ws).async_connect(
        endpoints, asio::redirect_error(asio::use_awaitable, ec));
  }
  websocket::response_type response;
  if (!ec && !a->timed_out) {
    co_await a->ws->async_handshake(response, t.host_header, t.resource,
                                    asio::redirect_error(asio::use_awaitable, ec));
  }
  a->finished = true;
  a->timer.cancel();

  Connection c;
  if (a->timed_out) {
    c.outcome = Connection::Outcome::TimedOut;
    beast::get_lowest_layer(*a->ws).close();
  } else if (ec) {
    c.error = ec.message();
  } else if (const char* refused = unrequested_in_response(response)) {
    c.error = refused;  // the stream goes with the attempt, closing the socket
  } else {
    c.outcome = Connection::Outcome::Connected;
    c.ws = std::move(a->ws);
  }
  co_return c;
}

asio::awaitable<Connection> connect(platform::Handle rt, const std::string& url) {
  auto target = ws_url::parse(url);
  if (!target) co_return Connection{Connection::Outcome::Failed, std::move(target).error(), {}};
  auto attempt = std::make_shared<Attempt>(asio::make_strand(rt.workers));
  co_return co_await asio::co_spawn(
      attempt->strand, connect_within_limit(attempt, std::move(*target)), asio::use_awaitable);
}

// Tick times of an interval timer: start plus whole periods; a tick already due fires at once,
// so ticks missed while busy are delivered one after the other until caught up.
class Interval {
 public:
  Interval(const asio::any_io_executor& ex, Clock::duration period)
      : timer_(ex), period_(period), next_(Clock::now()) {}
  asio::awaitable<void> tick() {
    timer_.expires_at(next_);
    next_ += period_;
    co_await timer_.async_wait(asio::use_awaitable);
  }

 private:
  asio::steady_timer timer_;
  Clock::duration period_;
  Clock::time_point next_;
};

// A task's way to end the link. Once one task has ended it, the stream is failed or closed and
// the other tasks' operations fail as a consequence: only the first task reports why, and only
// it signals the end, after its lines, so that "WebSocket disconnected" comes last.
class LinkEnd {
 public:
  LinkEnd(platform::Sender<Signal> tx, std::shared_ptr<std::atomic<bool>> ended)
      : tx_(std::move(tx)), ended_(std::move(ended)) {}

  // True for the first task that ends the link, which then logs the reason and signals.
  bool claim() const { return !ended_->exchange(true); }

  // Signals the end of the link; whether anyone still waits for it does not matter.
  asio::awaitable<void> signal() { (void)co_await tx_.send(Signal{}); }

  // Ends the link with an ERROR line `what`, unless another task ended it first.
  asio::awaitable<void> fail(const std::string& what) {
    if (!claim()) co_return;
    ROS_ERROR("%s", what.c_str());
    co_await signal();
  }

 private:
  platform::Sender<Signal> tx_;
  std::shared_ptr<std::atomic<bool>> ended_;
};

asio::awaitable<void> reader_task(std::shared_ptr<WsStream> ws,
                                  platform::Sender<ByteMessage> upstream,
                                  std::shared_ptr<ActivityCell> activity, LinkEnd end) {
  // Set when this task ended the link on a close frame, while the read still runs. The callback
  // runs on the stream's strand, as this task does.
  auto closed_by_server = std::make_shared<bool>(false);
  // Pongs and close frames arrive through the control callback while a read is in progress.
  // A close frame ends the link at once; the read then completes only after the closing
  // handshake, in which the client answers and waits (at most kTeardownLimit, see
  // frame_limit.hpp) for the server to close the connection.
  ws->control_callback(
      [activity, end, closed_by_server](websocket::frame_type kind, beast::string_view) {
        if (kind == websocket::frame_type::pong) activity->touch();
        if (kind == websocket::frame_type::close && end.claim()) {
          *closed_by_server = true;
          ROS_WARN("WebSocket received Close frame");
        }
      });
  error_code ec;
  for (;;) {
    // Read straight into the message that goes into the queue: no copy on this side.
    ByteMessage message;
    auto buffer = asio::dynamic_buffer(message);
    co_await ws->async_read(buffer, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) break;
    if (!ws->got_binary()) continue;                   // text messages are not ours to relay
    (void)co_await upstream.send(std::move(message));  // no receiver: the message is dropped
    activity->touch();
  }
  ws->control_callback();
  if (*closed_by_server || end.claim()) {
    if (!*closed_by_server) ROS_WARN("WebSocket receive error, connection likely closed");
    ROS_WARN("WebSocket read stream closed");
    co_await end.signal();
  }
}

asio::awaitable<void> writer_task(platform::Receiver<ByteMessage> downstream,
                                  std::shared_ptr<WriteHalf> out, LinkEnd end) {
  while (std::optional<ByteMessage> message = co_await downstream.recv()) {
    auto guard = co_await out->lock.lock();
    error_code ec;
    co_await out->ws->async_write(asio::buffer(*message),
                                  asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      co_await end.fail("WebSocket send error: " + ec.message());
      co_return;
    }
  }
}

asio::awaitable<void> ping_task(std::shared_ptr<WriteHalf> out, LinkEnd end) {
  Interval interval(co_await asio::this_coro::executor, kPingPeriod);
  for (;;) {
    co_await interval.tick();
    auto guard = co_await out->lock.lock();
    error_code ec;
    co_await out->ws->async_ping({}, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      co_await end.fail("WebSocket ping error: " + ec.message());
      co_return;
    }
  }
}

asio::awaitable<void> watchdog_task(std::shared_ptr<ActivityCell> activity, LinkEnd end) {
  Interval interval(co_await asio::this_coro::executor, kWatchdogPeriod);
  for (;;) {
    co_await interval.tick();
    const auto now = Clock::now();
    const auto last = activity->last();
    const auto idle = now > last ? now - last : Clock::duration::zero();
    if (idle > kInactivityLimit) {
      co_await end.fail("WebSocket timeout: no activity for " +
                        std::to_string(kInactivityLimit.count()) + "s");
      co_return;
    }
  }
}

// Runs the link on an established connection until a task reports its end.
asio::awaitable<void> run_link(platform::Handle rt, std::unique_ptr<WsStream> connection,
                               bool read_only) {
  // The reader and the writers share the stream; every task that touches it runs on its strand.
  const auto strand = connection->get_executor();
  std::shared_ptr<WsStream> ws = std::move(connection);
  ws->read_message_max(kMaxMessageBytes);
  ws->binary(true);  // every message the bridge sends is binary
  // A client masks what it sends through this buffer: one socket write, and one frame, per
  // buffer-full. Beast's 4 KiB made 256 of each for a 1 MiB message.
  ws->write_buffer_bytes(kWriteBufferBytes);
  auto out = std::make_shared<WriteHalf>(WriteHalf{ws, {}});
  auto [end_tx, end_rx] = platform::channel<Signal>(kQueueCapacity);
  auto activity = std::make_shared<ActivityCell>();
  auto [up_tx, up_rx] = platform::channel<ByteMessage>(kQueueCapacity);

  auto ended = std::make_shared<std::atomic<bool>>(false);
  auto link_end = [&] { return LinkEnd(end_tx, ended); };

  platform::spawn(strand, reader_task(ws, std::move(up_tx), activity, link_end()));
  platform::spawn(rt.workers, ros_handler::run_ws_up_publisher(rt, std::move(up_rx)));
  if (!read_only) {
    auto [down_tx, down_rx] = platform::channel<ByteMessage>(kQueueCapacity);
    // On the writer's strand: handing a message to the writer then queues it on this thread
    // rather than waking another worker for it.
    platform::spawn(strand, ros_handler::run_ws_down_subscriber(rt, std::move(down_tx)));
    platform::spawn(strand, writer_task(std::move(down_rx), out, link_end()));
  }
  platform::spawn(strand, ping_task(out, link_end()));
  platform::spawn(rt.workers, watchdog_task(activity, link_end()));
  { auto drop = std::move(end_tx); }  // only the tasks can end the link now

  (void)co_await end_rx.recv();
  ROS_ERROR("WebSocket disconnected");
}

}  // namespace

asio::awaitable<void> run_ws_link(platform::Handle rt, std::string url, bool read_only) {
  Connection c = co_await connect(rt, url);
  switch (c.outcome) {
    case Connection::Outcome::Failed:
      ROS_ERROR("Error during websocket handshake: %s", c.error.c_str());
      co_return;
    case Connection::Outcome::TimedOut:
      ROS_ERROR("Connection timeout after %llds", static_cast<long long>(kConnectTimeout.count()));
      co_return;
    case Connection::Outcome::Connected:
      break;
  }
  ROS_INFO("Connected to: %s successfully", ws_url::redact_password(url).c_str());

  // Small messages go out at once instead of waiting to be combined with later ones.
  error_code ec;
  beast::get_lowest_layer(*c.ws).socket().set_option(tcp::no_delay(true), ec);
  if (ec)
    platform::fatal("Failed to set TCP no-delay on the WebSocket connection: " + ec.message());

  co_await run_link(rt, std::move(c.ws), read_only);
}

}  // namespace ws_handler
