// soak_ws: the WebSocket end of the soak run (bench/soak), a Beast server over TLS.
//
//   soak_ws --tls-cert F --tls-key K --port-file F --ready-file F --start-file F --close-file F
//           --seconds D [--grace-s G]
//
// Listens on 127.0.0.1 (a free port, written to --port-file) for the bridge's one connection.
// Until the driver writes the start time into --start-file it sends a probe every 10 ms; it
// writes --ready-file once the first probe from the ROS side came down. From the start time on
// it sends the upstream schedule of soak_load.hpp for D seconds and checks every downstream
// message. Every 10 s it prints one JSON line (the window: upstream sends, downstream arrivals);
// once all downstream messages are in, or G s (15) after the schedule's end, the last window
// and a "final" line. Then it waits for --close-file, closes the link (the bridge ends), and
// exits 0; 4 when the link ended before, 3 on any other failure.
#include <utility>  // Boost 1.74's awaitable.hpp uses std::exchange without including it

#include <exception>
#include <memory>
#include <optional>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "common.hpp"
#include "soak_load.hpp"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using asio::awaitable;
using asio::use_awaitable;
using boost::system::error_code;
using Ws = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;

asio::io_context* g_io = nullptr;
int g_status = 0;

void spawn(awaitable<void> task) {
  asio::co_spawn(*g_io, std::move(task), [](const std::exception_ptr& e) {
    if (!e) return;
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& x) {
      std::fprintf(stderr, "soak_ws: %s\n", x.what());
    }
    std::fflush(stdout);
    std::_Exit(3);
  });
}

std::chrono::steady_clock::time_point at(std::uint64_t mono_ns) {
  // libstdc++'s steady_clock is CLOCK_MONOTONIC.
  return std::chrono::steady_clock::time_point(std::chrono::nanoseconds(mono_ns));
}

awaitable<void> sleep_until(std::uint64_t mono_ns) {
  asio::steady_timer t(co_await asio::this_coro::executor);
  t.expires_at(at(mono_ns));
  co_await t.async_wait(use_awaitable);
}

// The run's shared state; everything runs on the one thread of the io_context.
struct Run {
  Run(const bench::Options& o, std::uint64_t duration_ns)
      : opts(o),
        duration_ns(duration_ns),
        expected(soak::expected_count(duration_ns)),
        windows(soak::window_count(duration_ns)),
        down(soak::kSeedDown, expected, windows) {}

  const bench::Options& opts;
  std::uint64_t duration_ns;
  std::uint64_t expected;
  std::uint64_t windows;
  std::uint64_t start = 0;  // CLOCK_MONOTONIC ns, once the driver wrote it
  soak::Receiver down;
  soak::SenderStats up;
  bool ready_written = false;
  bool sending_done = false;
  bool final_written = false;
  std::uint64_t windows_written = 0;
  std::string link_ended;  // why the link ended before the close, empty while it holds
};

void write_window(Run& r) {
  char head[96];
  std::snprintf(head, sizeof head,
                "{\"tool\": \"soak_ws\", \"window\": %" PRIu64 ", \"at_s\": %.3f",
                r.windows_written, static_cast<double>(soak::mono_ns() - r.start) / 1e9);
  soak::emit(std::string(head) + ", \"up_sent\": {" + r.up.take_window() + "}, \"down\": {" +
             r.down.take_window() + "}}");
  ++r.windows_written;
}

// The last window (however many are left, all in one) and the run's totals, once.
void write_final(Run& r) {
  if (r.final_written || r.start == 0) return;
  r.final_written = true;
  write_window(r);
  soak::emit("{\"tool\": \"soak_ws\", \"final\": true, \"up_sent\": {" + r.up.totals(r.expected) +
             "}, \"down\": {" + r.down.totals() + "}, \"link_ended\": \"" + r.link_ended + "\"}");
}

void link_ended(Run& r, const std::string& why) {
  if (!r.link_ended.empty() || r.final_written) {
    g_io->stop();
    return;
  }
  r.link_ended = why;
  std::fprintf(stderr, "soak_ws: link ended: %s\n", why.c_str());
  write_final(r);
  g_status = 4;
  g_io->stop();
}

// Checks every message from the bridge; the first probe means the downstream path is up.
awaitable<void> reader(std::shared_ptr<Ws> ws, Run& r) {
  beast::flat_buffer b;
  for (;;) {
    error_code ec;
    const std::size_t n = co_await ws->async_read(b, asio::redirect_error(use_awaitable, ec));
    const auto now = soak::mono_ns();
    if (ec) {
      if (r.final_written && ec == websocket::error::closed) {
        g_io->stop();  // the closing handshake we began is over
      } else {
        link_ended(r, "read: " + ec.message());
      }
      co_return;
    }
    const auto* p = static_cast<const std::uint8_t*>(b.data().data());
    if (!r.final_written && !r.down.on_message(p, n, now) && !r.ready_written) {
      soak::write_file(r.opts.str("ready-file"), "down");
      r.ready_written = true;
    }
    b.consume(b.size());
  }
}

// Probes until the start time is known, then the upstream schedule.
awaitable<void> sender(std::shared_ptr<Ws> ws, Run& r) {
  std::vector<std::uint8_t> buf(soak::kLarge);
  const std::string start_file = r.opts.str("start-file");
  while ((r.start = soak::read_start(start_file)) == 0) {
    soak::stamp_probe(buf.data(), soak::kSeedUp);
    error_code ec;
    co_await ws->async_write(asio::buffer(buf.data(), soak::kHeader),
                             asio::redirect_error(use_awaitable, ec));
    if (ec) {
      link_ended(r, "probe: " + ec.message());
      co_return;
    }
    co_await sleep_until(soak::mono_ns() + 10'000'000);
  }
  asio::steady_timer tick(co_await asio::this_coro::executor);
  std::uint64_t prev_done = 0;  // when the previous write ended: the bridge took it, or TLS did
  for (std::uint64_t seq = 0; seq < r.expected; ++seq) {
    const soak::Slot s = soak::slot(seq, soak::kSeedUp);
    const std::uint64_t due = r.start + s.offset_ns;
    if (soak::mono_ns() < due) {
      tick.expires_at(at(due));
      co_await tick.async_wait(use_awaitable);
    }
    soak::fill_body(buf.data(), s.size, seq, soak::kSeedUp);
    const std::uint64_t now = soak::stamp(buf.data(), seq, s.size, soak::kSeedUp, due);
    const auto [late, own] = soak::lateness(now, due, prev_done);
    r.up.on_sent(s.size, late, own);
    error_code ec;
    co_await ws->async_write(asio::buffer(buf.data(), s.size),
                             asio::redirect_error(use_awaitable, ec));
    if (ec) {
      link_ended(r, "write: " + ec.message());
      co_return;
    }
    prev_done = soak::mono_ns();
  }
  r.sending_done = true;
}

// Every 10 s a window line; at the end the final line, then the close once the driver says so.
awaitable<void> clock(std::shared_ptr<Ws> ws, Run& r) {
  while (r.start == 0) co_await sleep_until(soak::mono_ns() + 10'000'000);
  const std::uint64_t grace = r.opts.num("grace-s", 15) * soak::kSecond;
  for (std::uint64_t k = 0; k + 1 < r.windows; ++k) {
    co_await sleep_until(r.start + (k + 1) * soak::kWindow);
    if (r.final_written) co_return;
    write_window(r);
  }
  // The last window lasts until every message is in, or the grace period ran out.
  while (!(r.sending_done && r.down.complete()) &&
         soak::mono_ns() < r.start + r.duration_ns + grace) {
    co_await sleep_until(soak::mono_ns() + 20'000'000);
    if (r.final_written) co_return;
  }
  write_final(r);
  const std::string close_file = r.opts.str("close-file");
  while (!soak::file_exists(close_file)) co_await sleep_until(soak::mono_ns() + 50'000'000);
  std::fprintf(stderr, "soak_ws: closing the link\n");
  error_code ec;
  co_await ws->async_close(websocket::close_code::normal, asio::redirect_error(use_awaitable, ec));
  if (ec) std::fprintf(stderr, "soak_ws: close: %s\n", ec.message().c_str());
  co_await sleep_until(soak::mono_ns() + 2 * soak::kSecond);  // the reader ends first as a rule
  g_io->stop();
}

std::optional<ssl::context> g_tls;  // lives as long as the process, as the stream refers to it

awaitable<void> serve(const bench::Options& o, Run& r) {
  auto ex = co_await asio::this_coro::executor;
  g_tls.emplace(ssl::context::tls_server);
  g_tls->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 |
                     ssl::context::no_sslv3 | ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1);
  g_tls->use_certificate_chain_file(o.str("tls-cert"));
  g_tls->use_private_key_file(o.str("tls-key"), ssl::context::pem);

  tcp::acceptor acceptor(ex);
  const tcp::endpoint any_port(asio::ip::address_v4::loopback(), 0);
  acceptor.open(any_port.protocol());
  acceptor.bind(any_port);
  acceptor.listen();
  bench::UdpSocket::write_port_file(o.str("port-file"), acceptor.local_endpoint().port());
  tcp::socket socket = co_await acceptor.async_accept(use_awaitable);
  acceptor.close();  // the bridge makes one connection
  socket.set_option(tcp::no_delay(true));
  auto ws = std::make_shared<Ws>(beast::tcp_stream(std::move(socket)), *g_tls);
  ws->read_message_max(64ull << 20);
  ws->auto_fragment(false);  // each message one frame, as most servers send
  co_await ws->next_layer().async_handshake(ssl::stream_base::server, use_awaitable);
  co_await ws->async_accept(use_awaitable);
  ws->binary(true);
  std::fprintf(stderr, "soak_ws: bridge connected over TLS\n");
  spawn(reader(ws, r));
  spawn(sender(ws, r));
  spawn(clock(ws, r));
}

}  // namespace

int main(int argc, char** argv) {
  const bench::Options o(argc, argv, 1);
  const double seconds = o.real("seconds", 0);
  if (seconds <= 0 || !o.flag("tls-cert") || !o.flag("start-file") || !o.flag("close-file")) {
    std::fprintf(stderr,
                 "usage: soak_ws --tls-cert F --tls-key K --port-file F --ready-file F "
                 "--start-file F --close-file F --seconds D\n");
    return 2;
  }
  asio::io_context io(1);
  g_io = &io;
  Run run(o, static_cast<std::uint64_t>(seconds * 1e9));
  // Stopped early (the driver's Ctrl-C): what was counted so far, then status 4.
  asio::signal_set stop(io, SIGINT, SIGTERM);
  stop.async_wait([&run](const error_code& ec, int) {
    if (!ec) link_ended(run, "stopped by a signal");
  });
  spawn(serve(o, run));
  io.run();
  std::fflush(stdout);
  // Abandoned coroutine frames and the socket go with the process.
  std::_Exit(g_status);
}
