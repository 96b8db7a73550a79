// The connection attempt under one time limit, and the link that runs on the connection.
#include "ws_handler.hpp"

#include <memory>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <ros/console.h>

#include "platform/fatal.hpp"
#include "ws_url.hpp"

namespace ws_handler {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using boost::system::error_code;

using Strand = asio::strand<asio::io_context::executor_type>;
using WsStream = websocket::stream<beast::tcp_stream>;

struct Connection {
  enum class Outcome { Connected, Failed, TimedOut };
  Outcome outcome = Outcome::Failed;
  std::string error;            // the client's description, for Failed
  std::unique_ptr<WsStream> ws;  // bound to its strand, for Connected
};

// State of one connection attempt, shared with the deadline timer's handler. Everything in it
// is touched only on `strand`.
struct Attempt {
  explicit Attempt(Strand s) : strand(s), resolver(s), ws(std::make_unique<WsStream>(s)), timer(s) {}
  Strand strand;
  tcp::resolver resolver;
  std::unique_ptr<WsStream> ws;
  asio::steady_timer timer;
  bool finished = false;
  bool timed_out = false;
};

// Resolve, connect and upgrade, abandoned as a whole when the deadline passes: the timer cancels
// the resolver and closes the socket, and no later step starts.
asio::awaitable<Connection> connect_within_limit(std::shared_ptr<Attempt> a, ws_url::Target t) {
  a->timer.expires_after(kConnectTimeout);
  a->timer.async_wait([a](error_code ec) {
    if (ec || a->finished) return;
    a->timed_out = true;
    a->resolver.cancel();
    beast::get_lowest_layer(*a->ws).close();
  });

  error_code ec;
  const auto endpoints =
      co_await a->resolver.async_resolve(t.host, t.port, asio::redirect_error(asio::use_awaitable, ec));
  if (!ec && !a->timed_out) {
    co_await beast::get_lowest_layer(*a->ws).async_connect(
        endpoints, asio::redirect_error(asio::use_awaitable, ec));
  }
  if (!ec && !a->timed_out) {
    co_await a->ws->async_handshake(t.host_header, t.resource,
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
  co_return co_await asio::co_spawn(attempt->strand,
                                    connect_within_limit(attempt, std::move(*target)),
                                    asio::use_awaitable);
}

}  // namespace

asio::awaitable<void> run_ws_link(platform::Handle rt, std::string url, bool read_only) {
  (void)read_only;  // used by the link once it runs
  Connection c = co_await connect(rt, url);
  switch (c.outcome) {
    case Connection::Outcome::Failed:
      ROS_ERROR("Error during websocket handshake: %s", c.error.c_str());
      co_return;
    case Connection::Outcome::TimedOut:
      ROS_ERROR("Connection timeout after %llds",
                static_cast<long long>(kConnectTimeout.count()));
      co_return;
    case Connection::Outcome::Connected:
      break;
  }
  ROS_INFO("Connected to: %s successfully", ws_url::redact_password(url).c_str());

  // Small messages go out at once instead of waiting to be combined with later ones.
  error_code ec;
  beast::get_lowest_layer(*c.ws).socket().set_option(tcp::no_delay(true), ec);
  if (ec) platform::fatal("Failed to set TCP no-delay on the WebSocket connection: " + ec.message());

  // The link tasks take over the connection here; until they exist the routine ends with it.
  co_return;
}

}  // namespace ws_handler
