// bench_ws: the WebSocket end of the benchmarks, a Beast server and a Beast client.
//
//   bench_ws server --port P [--port-file F] [--udp-port-file F] --mode MODE [options]
//     send   send --count N messages of --size S as fast as the peer reads (or at --rate HZ),
//            for at most --seconds D; with --probe it first sends probes every 10 ms until a
//            Ready datagram arrives on its UDP port; prints how many it sent
//     recv   receive and count up to --count N numbered messages; answers probes with Ready and
//            acknowledges every --ack-every new messages, both to UDP port --notify
//     rtt    one timestamped message at a time at --rate Hz, --count N measured after
//            --warmup W; reports the round trip of each echo
//     rtt-stream  send --count N messages at --rate Hz without waiting for echoes (after a
//            probe came back); counts the echoes and reports their round trips
//     flood  send messages of --size S forever (after a Ready datagram when --wait-ready)
//     sink   accept the connection and never read from it
//   bench_ws client --port P --mode read|write|echo [options]
//     read   receive and count --count N numbered messages (probes answered to --notify)
//     write  send --count N messages of --size S as fast as the server reads (or at --rate HZ;
//            at most --seconds D); prints how many it sent
//     echo   send every message back as it came
//
// TLS (1.2 or later): the server with --tls-cert F --tls-key K (PEM chain and key), the client
// with --tls-ca F (PEM CAs; the server's chain verified against them and its certificate's
// address against 127.0.0.1, as the bridge does with tls_ca_file).
//
// Every sender waits --settle-ms (100) once the path is up before its first numbered message.
// With --subject-pid-file F, the process whose PID is in F is sampled (CPU time, switches, peak
// memory) right before the first numbered message and right after the last (bench::Subject).
//
// Result lines (JSON) go to standard output, progress to standard error. Loopback only. The
// client's stream type and options are those of the bridge's own link: Beast defaults over
// tcp_stream (or ssl_stream<tcp_stream>) with no-delay. The server sends each message as a
// single frame.
#include <utility>  // Boost 1.74's awaitable.hpp uses std::exchange without including it

#include <cinttypes>
#include <exception>
#include <memory>
#include <optional>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <openssl/x509v3.h>

#include "common.hpp"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
namespace ssl = asio::ssl;
using asio::awaitable;
using asio::use_awaitable;
using boost::system::error_code;
using PlainWs = websocket::stream<beast::tcp_stream>;
using TlsWs = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;
using bench::Options;

asio::io_context* g_io = nullptr;

// Ends the run: everything still waiting in the io_context is abandoned.
void finish() { g_io->stop(); }

// Spawned coroutines report an escaped exception and end the process with status 3.
void spawn(awaitable<void> task) {
  asio::co_spawn(*g_io, std::move(task), [](const std::exception_ptr& e) {
    if (!e) return;
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& x) {
      std::fprintf(stderr, "bench_ws: %s\n", x.what());
    }
    std::fflush(stdout);
    std::_Exit(3);
  });
}

awaitable<void> sleep_for(std::chrono::steady_clock::duration d) {
  asio::steady_timer t(co_await asio::this_coro::executor);
  t.expires_after(d);
  co_await t.async_wait(use_awaitable);
}

// Reads and discards until the connection ends; keeps Beast answering pings and close frames.
template <class Ws>
awaitable<void> drain(std::shared_ptr<Ws> ws) {
  beast::flat_buffer b;
  for (;;) {
    error_code ec;
    co_await ws->async_read(b, asio::redirect_error(use_awaitable, ec));
    if (ec) co_return;
    b.consume(b.size());
  }
}

std::vector<std::uint8_t> payload(std::uint64_t size) {
  std::vector<std::uint8_t> buf(std::max<std::uint64_t>(size, bench::kHeaderBytes));
  for (std::size_t i = 0; i < buf.size(); ++i) buf[i] = static_cast<std::uint8_t>(i * 31 + 7);
  return buf;
}

struct SendPlan {
  std::uint64_t size = 64;
  std::uint64_t count = 0;  // 0: without end
  double seconds = 0;       // 0: no time limit
  double rate = 0;          // messages per second; 0: as fast as the peer reads
  bool probe = false;       // probes every 10 ms until a Ready datagram
  bool wait_ready = false;  // waits silently for a Ready datagram
  std::uint64_t settle_ms = 100;

  explicit SendPlan(const Options& o)
      : size(o.num("size", 64)),
        count(o.num("count")),
        seconds(o.real("seconds", 0)),
        rate(o.real("rate", 0)),
        probe(o.flag("probe")),
        wait_ready(o.flag("wait-ready")),
        settle_ms(o.num("settle-ms", 100)) {}
};

// Sends numbered messages, each write awaited, so the pace is the peer's or the plan's rate.
// Prints how many went out as `tool` (no line when empty).
template <class Ws>
awaitable<void> send_stream(std::shared_ptr<Ws> ws, const bench::UdpSocket& udp, SendPlan plan,
                            bench::Subject& subject, std::string tool) {
  const std::uint64_t count = plan.count;
  auto buf = payload(plan.size);
  if (plan.probe || plan.wait_ready) {
    const auto give_up = bench::now_ns() + 60'000'000'000ull;
    bool ready = false;
    while (!ready) {
      if (bench::now_ns() > give_up) {
        std::fprintf(stderr, "bench_ws: no Ready within 60 s\n");
        finish();
        co_return;
      }
      if (plan.probe) {
        bench::stamp(buf.data(), bench::kProbe);
        error_code ec;
        co_await ws->async_write(asio::buffer(buf), asio::redirect_error(use_awaitable, ec));
        if (ec) {
          finish();
          co_return;
        }
      }
      co_await sleep_for(std::chrono::milliseconds(10));
      while (auto d = udp.receive(0)) ready = ready || d->kind == bench::Kind::Ready;
    }
  }
  if (plan.settle_ms > 0) co_await sleep_for(std::chrono::milliseconds(plan.settle_ms));
  subject.start();
  const auto t0 = bench::now_ns();
  const auto stop_at =
      plan.seconds > 0 ? t0 + static_cast<std::uint64_t>(plan.seconds * 1e9) : ~0ull;
  const bool paced = plan.rate > 0;
  bench::Pacer pacer(paced ? plan.rate : 1.0);
  asio::steady_timer tick(co_await asio::this_coro::executor);
  std::uint64_t sent = 0;
  for (; (count == 0 || sent < count) && ((sent & 63) != 0 || bench::now_ns() < stop_at); ++sent) {
    if (paced) {
      tick.expires_at(bench::steady_at(pacer.next()));
      co_await tick.async_wait(use_awaitable);
    }
    bench::stamp(buf.data(), sent);
    error_code ec;
    co_await ws->async_write(asio::buffer(buf), asio::redirect_error(use_awaitable, ec));
    if (ec) {
      std::fprintf(stderr, "bench_ws: write ended after %" PRIu64 " messages: %s\n", sent,
                   ec.message().c_str());
      break;
    }
    if (paced) pacer.sent();
  }
  if (tool.empty()) co_return;
  const double secs = static_cast<double>(bench::now_ns() - t0) / 1e9;
  char line[160];
  std::snprintf(line, sizeof line, "\"sent\": %" PRIu64 ", \"size\": %zu, \"seconds\": %.6f", sent,
                buf.size(), secs);
  bench::emit(tool, line + subject.json());
}

// Counts a numbered stream until the end rule says it is over, then prints the result line;
// with `rtts`, also the round trip of every message (an echo of what this process sent).
template <class Ws>
awaitable<void> receive_stream(std::shared_ptr<Ws> ws, const bench::UdpSocket& udp,
                               const Options& o, std::string tool, bench::Subject& subject,
                               std::uint16_t notify, std::vector<double>* rtts = nullptr) {
  const std::uint64_t count = o.num("count");
  bench::ReceiveCounter counter(count);
  bench::Acker acker(udp, notify, o.num("ack-every"), count - 1);
  bench::EndRule rule{o.num("idle-ms", 1000),
                      bench::now_ns() + o.num("deadline-s", 60) * 1'000'000'000ull};

  bool over = false;
  // Checks the end rule while a read is pending, and ends that read when the run is over.
  auto monitor = [](std::shared_ptr<Ws> ws, bench::ReceiveCounter& c, bench::EndRule& r,
                    bench::Subject& subject, bool& over) -> awaitable<void> {
    while (!over) {
      co_await sleep_for(std::chrono::milliseconds(20));
      if (!over) subject.tick(c.unique());
      if (!over && r.over(c, bench::now_ns())) {
        over = true;
        beast::get_lowest_layer(*ws).cancel();
      }
    }
  };
  spawn(monitor(ws, counter, rule, subject, over));

  beast::flat_buffer b;
  while (!over) {
    error_code ec;
    const std::size_t n = co_await ws->async_read(b, asio::redirect_error(use_awaitable, ec));
    const auto now = bench::now_ns();
    if (ec) break;
    const auto* p = static_cast<const std::uint8_t*>(b.data().data());
    const auto h = bench::read_header(p, n);
    if (h.seq == bench::kProbe) {
      udp.send(notify, bench::Kind::Ready, 0);
    } else if (counter.on_message(h.seq, n, now)) {
      if (counter.complete()) subject.finish(counter.unique());
      acker.on_new(h.seq, counter.max_seq());
      if (rtts) rtts->push_back(static_cast<double>(now - h.sent_ns) / 1e3);
    }
    b.consume(b.size());
    if (rule.over(counter, now)) over = true;
  }
  over = true;
  std::string fields = counter.json_fields();
  if (rtts) fields += ", " + bench::rtt_json(std::move(*rtts), count - counter.unique());
  bench::emit(tool, fields + subject.json());
  finish();
}

// One message in flight at a time, sent on ticks of a fixed rate; a tick missed while an echo
// is late is sent as soon as that echo is in.
template <class Ws>
awaitable<void> round_trips(std::shared_ptr<Ws> ws, const Options& o, bench::Subject& subject) {
  const std::uint64_t count = o.num("count", 2000);
  const std::uint64_t warmup = o.num("warmup", 100);
  const auto period =
      std::chrono::nanoseconds(static_cast<std::int64_t>(1e9 / o.real("rate", 1000.0)));
  auto buf = payload(o.num("size", 64));
  auto ex = co_await asio::this_coro::executor;

  struct State {
    explicit State(asio::any_io_executor ex) : waiter(ex) {}
    asio::steady_timer waiter;
    std::uint64_t current = bench::kProbe;  // the sequence number awaited back
    bool answered = false;
    bool closed = false;
    std::uint64_t rtt_ns = 0;
  };
  auto st = std::make_shared<State>(ex);

  auto reader = [](std::shared_ptr<Ws> ws, std::shared_ptr<State> st) -> awaitable<void> {
    beast::flat_buffer b;
    for (;;) {
      error_code ec;
      const std::size_t n = co_await ws->async_read(b, asio::redirect_error(use_awaitable, ec));
      const auto now = bench::now_ns();
      if (ec) {
        st->closed = true;
        st->waiter.cancel();
        co_return;
      }
      const auto h = bench::read_header(static_cast<const std::uint8_t*>(b.data().data()), n);
      b.consume(b.size());
      if (h.seq == st->current && !st->answered) {
        st->answered = true;
        st->rtt_ns = now - h.sent_ns;
        st->waiter.cancel();
      }
    }
  };
  spawn(reader(ws, st));

  // Sends one message and waits for its echo at most `limit`; true when it came back.
  auto exchange = [&](std::uint64_t seq, std::chrono::milliseconds limit) -> awaitable<bool> {
    st->current = seq;
    st->answered = false;
    bench::stamp(buf.data(), seq);
    error_code ec;
    co_await ws->async_write(asio::buffer(buf), asio::redirect_error(use_awaitable, ec));
    if (ec) st->closed = true;
    if (!st->answered && !st->closed) {
      st->waiter.expires_after(limit);
      co_await st->waiter.async_wait(asio::redirect_error(use_awaitable, ec));
    }
    co_return st->answered;
  };

  // The whole path is up once a probe comes back.
  const auto give_up = bench::now_ns() + 60'000'000'000ull;
  while (!st->closed && bench::now_ns() < give_up) {
    if (co_await exchange(bench::kProbe, std::chrono::milliseconds(10))) break;
  }
  if (!st->answered) {
    std::fprintf(stderr, "bench_ws: no probe came back\n");
    finish();
    co_return;
  }
  st->current = bench::kProbe - 1;  // late probe echoes are ignored from here on
  co_await sleep_for(std::chrono::milliseconds(20));

  std::vector<double> rtts;
  rtts.reserve(count);
  std::uint64_t lost = 0;
  asio::steady_timer tick(ex);
  auto next = std::chrono::steady_clock::now();
  std::uint64_t i = 0;
  for (; i < warmup + count && !st->closed; ++i) {
    tick.expires_at(next);
    co_await tick.async_wait(use_awaitable);
    if (i == warmup) subject.start();
    next += period;
    const bool back = co_await exchange(i, std::chrono::milliseconds(1000));
    if (i < warmup) continue;
    if (back) {
      rtts.push_back(static_cast<double>(st->rtt_ns) / 1e3);
    } else {
      ++lost;
    }
    if (std::chrono::steady_clock::now() > next) next = std::chrono::steady_clock::now();
  }
  subject.finish(i > warmup ? i - warmup : 0);
  bench::emit("ws_rtt", bench::rtt_json(std::move(rtts), lost) + subject.json());
  finish();
}

// The server's part once the WebSocket is up, over either stream.
template <class Ws>
awaitable<void> server_session(std::shared_ptr<Ws> ws, const Options& o,
                               const bench::UdpSocket& udp) {
  co_await ws->async_accept(use_awaitable);
  ws->binary(true);

  const std::string mode = o.str("mode");
  bench::Subject subject(o.str("subject-pid-file"));
  if (mode == "send" || mode == "flood") {
    spawn(drain(ws));
    SendPlan plan(o);
    if (mode == "flood") plan.count = 0;
    co_await send_stream(ws, udp, plan, subject, "ws_server_send");
    // Stays connected: the driver ends the process once the receiver is done.
  } else if (mode == "recv") {
    co_await receive_stream(ws, udp, o, "ws_server_recv", subject,
                            static_cast<std::uint16_t>(o.num("notify")));
  } else if (mode == "rtt") {
    co_await round_trips(ws, o, subject);
  } else if (mode == "rtt-stream") {
    // The receiver below answers the sender's probes: Ready to this process's own UDP port.
    SendPlan plan(o);
    plan.probe = true;
    spawn(send_stream(ws, udp, plan, subject, ""));
    std::vector<double> rtts;
    rtts.reserve(plan.count);
    co_await receive_stream(ws, udp, o, "ws_rtt_stream", subject, udp.port(), &rtts);
  } else if (mode == "sink") {
    std::fprintf(stderr, "bench_ws: connected; never reading\n");
    asio::steady_timer forever(co_await asio::this_coro::executor,
                               asio::steady_timer::time_point::max());
    co_await forever.async_wait(use_awaitable);
  } else {
    throw std::runtime_error("unknown server mode " + mode);
  }
}

// TLS contexts live as long as the process: abandoned streams may still refer to them.
std::optional<ssl::context> g_tls;

// TLS 1.2 or later, as the bridge accepts.
ssl::context tls_context(ssl::context::method method) {
  ssl::context c(method);
  c.set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 |
                ssl::context::no_sslv3 | ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1);
  return c;
}

// The server's options common to both streams: messages up to 64 MiB, each sent as one frame
// (as most servers send them; Beast would cut it into 4 KiB frames by default).
template <class Ws>
void server_options(Ws& ws) {
  ws.read_message_max(64ull << 20);
  ws.auto_fragment(false);
}

awaitable<void> serve(const Options& o) {
  auto ex = co_await asio::this_coro::executor;
  bench::UdpSocket udp(o.str("udp-port-file"));
  const bool tls = o.flag("tls-cert");
  if (tls) {
    g_tls.emplace(tls_context(ssl::context::tls_server));
    g_tls->use_certificate_chain_file(o.str("tls-cert"));
    g_tls->use_private_key_file(o.str("tls-key"), ssl::context::pem);
  }
  tcp::acceptor acceptor(ex);
  const tcp::endpoint at(asio::ip::address_v4::loopback(),
                         static_cast<std::uint16_t>(o.num("port")));
  acceptor.open(at.protocol());
  acceptor.set_option(asio::socket_base::reuse_address(true));
  acceptor.bind(at);
  acceptor.listen();
  if (o.flag("port-file")) {
    bench::UdpSocket::write_port_file(o.str("port-file"), acceptor.local_endpoint().port());
  }
  tcp::socket socket = co_await acceptor.async_accept(use_awaitable);
  acceptor.close();  // one connection per run, as the bridge makes
  socket.set_option(tcp::no_delay(true));
  if (tls) {
    auto ws = std::make_shared<TlsWs>(beast::tcp_stream(std::move(socket)), *g_tls);
    server_options(*ws);
    co_await ws->next_layer().async_handshake(ssl::stream_base::server, use_awaitable);
    co_await server_session(ws, o, udp);
  } else {
    auto ws = std::make_shared<PlainWs>(std::move(socket));
    server_options(*ws);
    co_await server_session(ws, o, udp);
  }
}

// The client's part once connected, over either stream.
template <class Ws>
awaitable<void> client_session(std::shared_ptr<Ws> ws, const Options& o, std::uint16_t port) {
  bench::UdpSocket udp;
  co_await ws->async_handshake("127.0.0.1:" + std::to_string(port), "/", use_awaitable);
  ws->binary(true);
  ws->write_buffer_bytes(64 << 10);  // as the bridge: 64 KiB frames out

  const std::string mode = o.str("mode");
  bench::Subject subject(o.str("subject-pid-file"));
  if (mode == "read") {
    co_await receive_stream(ws, udp, o, "ws_client_read", subject,
                            static_cast<std::uint16_t>(o.num("notify")));
  } else if (mode == "write") {
    spawn(drain(ws));
    SendPlan plan(o);
    plan.probe = plan.wait_ready = false;
    co_await send_stream(ws, udp, plan, subject, "ws_client_write");
  } else if (mode == "echo") {
    beast::flat_buffer b;
    for (;;) {
      error_code ec;
      co_await ws->async_read(b, asio::redirect_error(use_awaitable, ec));
      if (ec) break;
      co_await ws->async_write(b.data(), asio::redirect_error(use_awaitable, ec));
      if (ec) break;
      b.consume(b.size());
    }
    finish();
  } else {
    throw std::runtime_error("unknown client mode " + mode);
  }
}

awaitable<void> connect_client(const Options& o) {
  auto ex = co_await asio::this_coro::executor;
  const auto port = static_cast<std::uint16_t>(o.num("port"));
  const tcp::endpoint to(asio::ip::address_v4::loopback(), port);
  if (!o.flag("tls-ca")) {
    auto ws = std::make_shared<PlainWs>(ex);
    co_await beast::get_lowest_layer(*ws).async_connect(to, use_awaitable);
    beast::get_lowest_layer(*ws).socket().set_option(tcp::no_delay(true));
    co_await client_session(ws, o, port);
    co_return;
  }
  // As the bridge with a private CA: the chain verified against the CA file, and the
  // certificate's address against 127.0.0.1.
  g_tls.emplace(tls_context(ssl::context::tls_client));
  g_tls->load_verify_file(o.str("tls-ca"));
  g_tls->set_verify_mode(ssl::verify_peer);
  auto ws = std::make_shared<TlsWs>(ex, *g_tls);
  SSL* handle = ws->next_layer().native_handle();
  if (X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(handle), "127.0.0.1") != 1) {
    throw std::runtime_error("cannot set the address to verify");
  }
  co_await beast::get_lowest_layer(*ws).async_connect(to, use_awaitable);
  beast::get_lowest_layer(*ws).socket().set_option(tcp::no_delay(true));
  co_await ws->next_layer().async_handshake(ssl::stream_base::client, use_awaitable);
  co_await client_session(ws, o, port);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: bench_ws server|client --mode MODE [options]\n");
    return 2;
  }
  const std::string role = argv[1];
  const Options o(argc, argv, 2);
  asio::io_context io(1);
  g_io = &io;
  if (role == "server") {
    spawn(serve(o));
  } else if (role == "client") {
    spawn(connect_client(o));
  } else {
    std::fprintf(stderr, "bench_ws: unknown role %s\n", role.c_str());
    return 2;
  }
  io.run();
  std::fflush(stdout);
  // Abandoned coroutine frames and sockets go with the process.
  std::_Exit(0);
}
