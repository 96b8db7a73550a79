// A stream layer under the WebSocket stream that refuses frames longer than a limit as their
// headers arrive, before any payload of that size is read or allocated.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <utility>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/bind_handler.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/websocket/error.hpp>
#include <boost/beast/websocket/teardown.hpp>
#include <boost/system/error_code.hpp>

namespace pelmar {

// Follows the server-to-client byte stream: first the HTTP response of the upgrade (up to its
// empty line), then frame headers and payloads (RFC 6455, section 5.2). Reports a frame whose
// payload length exceeds the limit, and counts the payload bytes of binary messages.
class FrameScanner {
 public:
  explicit FrameScanner(std::uint64_t max_frame) : max_frame_(max_frame) {}

  // Feeds bytes read from the server; false once a frame over the limit has been announced.
  bool feed(const std::uint8_t* p, std::size_t n);

  // Payload bytes of binary messages fed so far: of binary frames and of the continuation frames
  // of a binary message, not of text or control frames.
  std::uint64_t binary_payload() const { return binary_payload_; }

  // True until the HTTP response of the upgrade has been read in full.
  bool in_handshake() const { return state_ == State::HttpHeader; }

  // Feeds bytes of the HTTP response only, stopping after its end; returns how many it took.
  std::size_t feed_handshake(const std::uint8_t* p, std::size_t n);

 private:
  enum class State { HttpHeader, FrameStart, Length, ExtendedLength, Mask, Payload, Refused };
  std::uint64_t max_frame_;
  State state_ = State::HttpHeader;
  std::uint32_t http_tail_ = 0;  // the last four bytes of the HTTP response so far
  unsigned length_bytes_ = 0;    // extended length bytes still to read
  unsigned mask_bytes_ = 0;      // masking key bytes still to read
  std::uint64_t payload_left_ = 0;
  bool binary_message_ = false;  // the data message under way is binary
  bool binary_frame_ = false;    // the frame being read carries binary message data
  std::uint64_t binary_payload_ = 0;
};

// Wraps the TCP stream of the WebSocket connection and fails a read with message_too_big when
// a frame over the limit is announced; every later read fails the same way, at once. It also
// notes when the last bytes of a binary message arrived: on a slow link a large message takes
// longer than the idle limit, and its data is what shows the server is alive meanwhile.
//
// A server may send its first frames in the same segment as the upgrade's response, so one read
// of the handshake can end the response and announce a frame over the limit. That read delivers
// the response alone, since the handshake itself succeeded, and the link's first read fails: the
// frame header never reaches the WebSocket stream, just as when it comes in a later read.
template <class Next>
class FrameLimitedStream {
 public:
  using next_layer_type = Next;
  using executor_type = typename Next::executor_type;

  // `close_wait` bounds how long a closing handshake waits for the server to close its end.
  template <class... Args>
  FrameLimitedStream(std::uint64_t max_frame, std::chrono::steady_clock::duration close_wait,
                     Args&&... args)
      : next_(std::forward<Args>(args)...), scanner_(max_frame), close_wait_(close_wait) {}

  executor_type get_executor() { return next_.get_executor(); }
  std::chrono::steady_clock::duration close_wait() const { return close_wait_; }
  // When a read last brought payload of a binary message; the clock's epoch before the first.
  std::chrono::steady_clock::time_point binary_data_arrived() const { return binary_data_at_; }
  Next& next_layer() { return next_; }
  const Next& next_layer() const { return next_; }

  template <class MutableBuffers, class Handler>
  auto async_read_some(const MutableBuffers& buffers, Handler&& handler) {
    return boost::asio::async_initiate<Handler, void(boost::system::error_code, std::size_t)>(
        [this, buffers](auto h) {
          auto ex = boost::asio::get_associated_executor(h, next_.get_executor());
          if (refused_) {
            boost::asio::post(ex, boost::beast::bind_front_handler(
                                      std::move(h), boost::beast::websocket::error::message_too_big,
                                      std::size_t{0}));
            return;
          }
          next_.async_read_some(
              buffers, boost::asio::bind_executor(
                           ex, [this, buffers, h = std::move(h)](boost::system::error_code ec,
                                                                 std::size_t n) mutable {
                             if (!ec) n = scan(buffers, n, ec);
                             std::move(h)(ec, n);
                           }));
        },
        handler);
  }

  template <class ConstBuffers, class Handler>
  auto async_write_some(const ConstBuffers& buffers, Handler&& handler) {
    return next_.async_write_some(buffers, std::forward<Handler>(handler));
  }

 private:
  // Scans the `n` bytes a read put into `buffers`; returns how many of them the read delivers.
  // On a refusal outside the handshake, sets `ec` instead.
  template <class Buffers>
  std::size_t scan(const Buffers& buffers, std::size_t n, boost::system::error_code& ec) {
    const std::uint64_t binary_before = scanner_.binary_payload();
    // Bytes of the upgrade's response in this read: none unless the read began inside it.
    std::size_t answer = 0;
    bool ok = true;
    std::size_t left = n;
    for (auto it = boost::asio::buffer_sequence_begin(buffers);
         ok && left > 0 && it != boost::asio::buffer_sequence_end(buffers); ++it) {
      const boost::asio::mutable_buffer b = *it;
      const auto* p = static_cast<const std::uint8_t*>(b.data());
      const std::size_t k = std::min(left, b.size());
      const std::size_t taken = scanner_.in_handshake() ? scanner_.feed_handshake(p, k) : 0;
      answer += taken;
      ok = scanner_.feed(p + taken, k - taken);
      left -= k;
    }
    if (scanner_.binary_payload() != binary_before) {
      binary_data_at_ = std::chrono::steady_clock::now();
    }
    if (ok) return n;
    refused_ = true;
    if (answer > 0) return answer;  // the handshake's read: the response alone
    ec = boost::beast::websocket::error::message_too_big;
    return n;
  }

  Next next_;
  FrameScanner scanner_;
  std::chrono::steady_clock::duration close_wait_;
  std::chrono::steady_clock::time_point binary_data_at_{};
  bool refused_ = false;  // every read from now on fails
};

// Closing the WebSocket stream tears down the TCP stream underneath.
template <class Next>
void teardown(boost::beast::role_type role, FrameLimitedStream<Next>& s,
              boost::system::error_code& ec) {
  using boost::beast::websocket::teardown;
  teardown(role, s.next_layer(), ec);
}

// After a close, whoever started it (a close frame from the server, or a protocol error Beast
// found), the client reads until the server closes the connection. A server that never does
// would hold the read, and the write side with it, for good: the socket is closed under it
// after the stream's close_wait() instead. The timer and the completion both run on the stream's
// executor.
template <class Next, class TeardownHandler>
void async_teardown(boost::beast::role_type role, FrameLimitedStream<Next>& s,
                    TeardownHandler&& handler) {
  using boost::beast::websocket::async_teardown;
  auto limit = std::make_shared<boost::asio::steady_timer>(s.get_executor(), s.close_wait());
  auto done = std::make_shared<bool>(false);
  // The stream outlives its own teardown: the read that tears it down holds it.
  limit->async_wait(
      [done, &lowest = boost::beast::get_lowest_layer(s)](boost::system::error_code ec) {
        if (!ec && !*done) lowest.close();
      });
  auto ex = boost::asio::get_associated_executor(handler, s.get_executor());
  async_teardown(
      role, s.next_layer(),
      boost::asio::bind_executor(ex, [limit, done, h = std::forward<TeardownHandler>(handler)](
                                         boost::system::error_code ec) mutable {
        *done = true;
        limit->cancel();
        std::move(h)(ec);
      }));
}

}  // namespace pelmar
