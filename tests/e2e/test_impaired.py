"""The live link over a bad network: delay and jitter, blackouts, a slow downlink, over ws and wss.

The bridge connects to a `Proxy` (impair.py) on loopback, which forwards to a real WebSocket
server and delays, holds or paces the bytes each way.
"""
import queue
import random
import socket
import time

import pytest
from std_msgs.msg import UInt8MultiArray

from conftest import WsServer, multi_array, wait_until
from hostile import MIB, frame
from impair import Impairment, Proxy
from test_link import END_LINES, connect_up, link_lines, ws_up  # noqa: F401 (fixture)
from tls_support import TlsWsServer, pki  # noqa: F401 (fixture)

TIMEOUT_LINE = "WebSocket timeout: no activity for 5s"
JITTERY = Impairment(delay=0.1, jitter=0.02)
LAGGY = Impairment(delay=0.3)
SLOW = Impairment(rate=1e6)  # 1 Mbit/s


@pytest.fixture
def impaired_link(params, bridge_env, bridges, pki):
    """Starts a server (TLS for "wss"), a proxy in front of it and the bridge against the proxy;
    returns (bridge, server, proxy)."""
    started = []

    def start(scheme="ws", up=Impairment(), down=Impairment(), queue_size=None):
        server = TlsWsServer(pki.server_context()) if scheme == "wss" else WsServer()
        started.append(server)
        proxy = Proxy(server.port, up=up, down=down)
        started.append(proxy)
        # The certificate names 127.0.0.1, which is what the URL says: the proxy is invisible.
        params.set_param("/pelmar_bridge/url", f"{scheme}://127.0.0.1:{proxy.port}/")
        if scheme == "wss":
            params.set_param("/pelmar_bridge/tls_ca_file", pki.ca_file)
        if queue_size is not None:
            params.set_param("/pelmar_bridge/queue_size", queue_size)
        b = bridges(bridge_env)
        wait_until(lambda: server.connected.is_set() or b.proc.poll() is not None, timeout=20,
                   what="the connection through the proxy")
        assert server.connected.is_set(), "".join(b.text["stdout"] + b.text["stderr"])
        return b, server, proxy

    yield start
    for s in reversed(started):
        s.close()


@pytest.fixture
def ws_down(rospy_node):
    pub = rospy_node.Publisher("/ws_down", UInt8MultiArray, queue_size=100)
    yield pub
    pub.unregister()


def stderr_link_lines(b):
    return link_lines("".join(b.text["stderr"]))


def assert_link_up(b):
    assert b.proc.poll() is None, "the bridge ended:\n" + "".join(b.text["stderr"])
    assert stderr_link_lines(b) == [], stderr_link_lines(b)


# Around a TCP segment, a TLS record and a socket read, and far beyond them.
SIZES = [4, 100, 1500, 16 * 1024 + 3, 70_000, 250_000]


def numbered(direction, seq):
    """Message `seq` of a direction: its number, then bytes of its own."""
    size = SIZES[seq % len(SIZES)]
    return seq.to_bytes(4, "big") + random.Random(f"{direction}{seq}").randbytes(size - 4)


def trickle(b, server, pub, seconds, actions=(), per_second=5):
    """Sends numbered messages both ways, `per_second` each, for `seconds`, and runs each
    (offset, action) once `offset` seconds have passed; returns how many went each way."""
    count = int(seconds * per_second)
    pending = sorted(actions, key=lambda a: a[0])
    start = time.monotonic()
    for seq in range(count):
        while pending and time.monotonic() - start >= pending[0][0]:
            pending.pop(0)[1]()
        assert_link_up(b)
        server.send(numbered("up", seq))
        pub.publish(multi_array([], 0, numbered("down", seq)))
        time.sleep(max(0.0, start + (seq + 1) / per_second - time.monotonic()))
    return count


def expect_in_order(get, direction, count):
    """Takes `count` messages with `get` and checks each is the next one sent, whole; then that
    nothing else follows."""
    for seq in range(count):
        data = get(timeout=30)
        got = int.from_bytes(data[:4], "big") if len(data) >= 4 else None
        assert got == seq, f"{direction}: expected message {seq}, got {got} ({len(data)} bytes)"
        assert data == numbered(direction, seq), f"{direction}: message {seq} altered"
    with pytest.raises(queue.Empty):
        get(timeout=0.5)


def blackout_at(offset, seconds):
    return [(offset, lambda proxy: proxy.blackout(seconds))]


# (case, scheme, up, down, seconds of traffic, (offset, proxy action) list, blackouts that must
# have held bytes back in each direction)
SURVIVE = [
    ("100ms+-20ms", "ws", JITTERY, JITTERY, 30, [], 0),
    ("300ms-stall-1.5s-every-5s", "ws", LAGGY, LAGGY, 30,
     [(0, lambda proxy: proxy.schedule_blackouts(every=5, duration=1.5))], 5),
    ("one-2.5s-blackout", "ws", Impairment(), Impairment(), 8, blackout_at(2, 2.5), 1),
    ("wss-100ms+-20ms", "wss", JITTERY, JITTERY, 30, [], 0),
    ("wss-one-2.5s-blackout", "wss", JITTERY, JITTERY, 8, blackout_at(2, 2.5), 1),
]


@pytest.mark.parametrize("case, scheme, up, down, seconds, actions, holds", SURVIVE,
                         ids=[c[0] for c in SURVIVE])
def test_link_survives_and_loses_nothing(impaired_link, ws_up, ws_down, case, scheme, up, down,
                                         seconds, actions, holds):
    # A blackout delivers what it held in one burst: a deeper /ws_up queue keeps roscpp from
    # dropping the oldest of it on the way to the subscriber.
    b, server, proxy = impaired_link(scheme, up, down, queue_size=50)
    connect_up(server, ws_up)
    wait_until(lambda: ws_down.get_num_connections() > 0, what="the bridge on /ws_down")

    count = trickle(b, server, ws_down, seconds,
                    [(offset, lambda act=act: act(proxy)) for offset, act in actions])
    _, received = ws_up
    expect_in_order(lambda timeout: bytes(received.get(timeout=timeout).data), "up", count)
    expect_in_order(server.received.get, "down", count)
    assert proxy.held["up"] >= holds and proxy.held["down"] >= holds, proxy.held
    assert_link_up(b)

    proxy.stop_blackouts()
    server.call("close")  # still a working link: it closes properly
    status, _, err = b.wait(timeout=20)
    assert status == 0
    assert link_lines(err) == END_LINES["close"], err


def test_blackout_past_the_idle_limit_ends_the_link(impaired_link):
    b, server, proxy = impaired_link()
    wait_until(lambda: server.pongs, what="a pong")
    proxy.blackout(7)
    # The last byte the bridge got: nothing goes on until the blackout ends.
    quiet_since = proxy.last_sent["down"]
    b.wait_for_line(TIMEOUT_LINE, stream="stderr", timeout=15)
    timed_out_at = time.monotonic()
    status, _, err = b.wait(timeout=15)
    assert status == 0
    assert link_lines(err) == END_LINES["timeout"], err
    assert 4.9 <= timed_out_at - quiet_since <= 7.5
    assert proxy.held["up"] >= 1  # the pings were held back too


def wait_for_message(b, received, timeout):
    """The next /ws_up message; fails at once if the bridge ends first."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        try:
            return received.get(timeout=0.5)
        except queue.Empty:
            if b.proc.poll() is not None:
                raise AssertionError("the link ended before the message arrived: "
                                     f"{stderr_link_lines(b)}") from None
    raise AssertionError(f"no message on /ws_up within {timeout}s")


def test_large_message_on_a_slow_downlink_keeps_the_link(impaired_link, ws_up):
    # 4 MiB at 1 Mbit/s take about 34 s; the pongs wait behind them all the while.
    b, server, proxy = impaired_link(down=SLOW)
    connect_up(server, ws_up)
    big = random.Random(4).randbytes(4 * MIB)
    server.send(big)
    _, received = ws_up
    msg = wait_for_message(b, received, timeout=90)
    assert [(d.label, d.size, d.stride) for d in msg.layout.dim] == [("", len(big), 1)]
    assert bytes(msg.data) == big
    assert_link_up(b)


def stall_a_slow_binary_frame(server, proxy):
    server.send(random.Random(5).randbytes(4 * MIB))
    before = proxy.sent_bytes["down"]
    wait_until(lambda: proxy.sent_bytes["down"] - before >= 100_000, what="part of the frame")
    proxy.blackout(60)  # the rest never comes while the link lasts


def cut_a_binary_frame_short(server, proxy):
    server.answer_pings = False  # a pong now would land inside the frame
    server.write_raw(frame(b"\x5a" * MIB, length=4 * MIB))


def send_slow_text(server, proxy):
    server.send("t" * (2 * MIB))  # about 17 s at 1 Mbit/s; text is never activity


# (case, downlink, what the server does): each leaves the bridge with nothing that counts as
# activity after the returned moment, and the watchdog ends the link.
STALLS = [
    ("binary-frame-stalls-mid-way", SLOW, stall_a_slow_binary_frame),
    ("binary-frame-cut-short-by-the-server", Impairment(), cut_a_binary_frame_short),
    ("huge-text-on-a-slow-downlink", SLOW, send_slow_text),
]


@pytest.mark.parametrize("case, down, act", STALLS, ids=[c[0] for c in STALLS])
def test_incoming_data_without_activity_ends_the_link(impaired_link, ws_up, case, down, act):
    b, server, proxy = impaired_link(down=down)
    connect_up(server, ws_up)
    sent_at = time.monotonic()
    act(server, proxy)
    quiet_at = time.monotonic()
    b.wait_for_line(TIMEOUT_LINE, stream="stderr", timeout=20)
    timed_out_at = time.monotonic()
    status, _, err = b.wait(timeout=15)
    assert status == 0, case
    assert link_lines(err) == END_LINES["timeout"], (case, err)
    # The last pong came at most one ping period (2 s) before the server began; the last byte
    # that could count as activity came by `quiet_at`.
    assert timed_out_at - sent_at >= 2.8, case
    assert timed_out_at - quiet_at <= 8.0, case
    _, received = ws_up
    assert received.empty(), case  # nothing incomplete or textual was published


def test_proxy_delays_holds_and_paces_in_order():
    """The impairments themselves, between two plain sockets."""
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen()
    down = Impairment(delay=0.1, jitter=0.05)
    with listener, Proxy(listener.getsockname()[1], up=SLOW, down=down) as proxy:
        client = socket.create_connection(("127.0.0.1", proxy.port))
        server, _ = listener.accept()
        with client, server:
            def read(sock, n, timeout=10):
                sock.settimeout(timeout)
                data = b""
                while len(data) < n:
                    chunk = sock.recv(n - len(data))
                    assert chunk, "closed early"
                    data += chunk
                return data

            # One chunk alone: no sooner than the delay less the jitter.
            started = time.monotonic()
            server.sendall(b"first")
            assert read(client, 5) == b"first"
            assert time.monotonic() - started >= down.delay - down.jitter

            # Many small writes, each its own chunk with its own jitter: delayed, not reordered.
            sent = b"".join(i.to_bytes(2, "big") * 50 for i in range(200))
            for i in range(200):
                server.sendall(sent[i * 100:(i + 1) * 100])
                time.sleep(0.001)
            assert read(client, len(sent)) == sent

            # A blackout holds the bytes and then delivers them.
            proxy.blackout(3)
            server.sendall(b"held")
            client.settimeout(1)
            with pytest.raises(socket.timeout):
                client.recv(4)
            assert read(client, 4) == b"held"
            assert proxy.held == {"up": 0, "down": 1}

            # 125,000 bytes at 1 Mbit/s take a second, and arrive intact.
            block = random.Random(1).randbytes(125_000)
            started = time.monotonic()
            client.sendall(block)
            assert read(server, len(block)) == block
            assert time.monotonic() - started >= 0.9

            # The end of the stream is forwarded too.
            client.shutdown(socket.SHUT_WR)
            server.settimeout(5)
            assert server.recv(1) == b""
