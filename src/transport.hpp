// The byte stream under the WebSocket: plain TCP, or TLS over TCP, chosen when connecting. The
// link's roles only ever see this one type.
#pragma once

#include <chrono>
#include <utility>
#include <variant>

#include <boost/asio/async_result.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream_base.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/beast/websocket/teardown.hpp>

namespace pelmar {

class Transport {
 public:
  using Tcp = boost::beast::tcp_stream;
  using Tls = boost::beast::ssl_stream<Tcp>;
  using executor_type = Tcp::executor_type;

  // Plain TCP until use_tls() is called.
  explicit Transport(const executor_type& ex) : stream_(std::in_place_type<Tcp>, ex) {}

  // Switches to TLS with `context`, which must outlive the transport. Call before connecting.
  void use_tls(boost::asio::ssl::context& context) {
    stream_.emplace<Tls>(get_executor(), context);
  }

  bool is_tls() const { return std::holds_alternative<Tls>(stream_); }
  // The TLS stream; only when is_tls().
  Tls& tls() { return std::get<Tls>(stream_); }

  executor_type get_executor() { return next_layer().get_executor(); }

  // The TCP stream in either case, the lowest layer (named as Beast's layers are, so that
  // beast::get_lowest_layer finds it).
  Tcp& next_layer() {
    return std::visit(
        [](auto& s) -> Tcp& {
          if constexpr (std::is_same_v<std::decay_t<decltype(s)>, Tcp>) {
            return s;
          } else {
            return s.next_layer();
          }
        },
        stream_);
  }

  template <class MutableBuffers, class Handler>
  auto async_read_some(const MutableBuffers& buffers, Handler&& handler) {
    return boost::asio::async_initiate<Handler, void(boost::system::error_code, std::size_t)>(
        [this, buffers](auto h) {
          std::visit([&](auto& s) { s.async_read_some(buffers, std::move(h)); }, stream_);
        },
        handler);
  }

  template <class ConstBuffers, class Handler>
  auto async_write_some(const ConstBuffers& buffers, Handler&& handler) {
    return boost::asio::async_initiate<Handler, void(boost::system::error_code, std::size_t)>(
        [this, buffers](auto h) {
          std::visit([&](auto& s) { s.async_write_some(buffers, std::move(h)); }, stream_);
        },
        handler);
  }

  // The end of a WebSocket session: over TCP, the socket is shut down and the server's close
  // awaited; over TLS, a close_notify is sent and the server's awaited. The caller bounds the
  // wait; the socket itself closes with the process.
  template <class TeardownHandler>
  friend void async_teardown(boost::beast::role_type role, Transport& t,
                             TeardownHandler&& handler) {
    std::visit(
        [&](auto& s) {
          using boost::beast::websocket::async_teardown;
          async_teardown(role, s, std::forward<TeardownHandler>(handler));
        },
        t.stream_);
  }

 private:
  std::variant<Tcp, Tls> stream_;
};

}  // namespace pelmar
