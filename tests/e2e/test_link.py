"""The live link with the real binary: relay both ways, pings, inactivity, close, limits."""
import queue
import time

import pytest
from std_msgs.msg import UInt8MultiArray

from conftest import ROS_SIDE_HARNESS, multi_array, strip_ansi, wait_until

END_LINES = {
    "close": ["WebSocket received Close frame", "WebSocket read stream closed",
              "WebSocket disconnected"],
    "error": ["WebSocket receive error, connection likely closed", "WebSocket read stream closed",
              "WebSocket disconnected"],
    "timeout": ["WebSocket timeout: no activity for 5s", "WebSocket disconnected"],
}


def link_lines(err):
    """The link's WARN and ERROR messages, in order, without the console decoration."""
    lines = []
    for line in strip_ansi(err).splitlines():
        if line.startswith(("[ WARN] [", "[ERROR] [")) and "]: WebSocket" in line:
            lines.append(line.split("]: ", 1)[1])
    return lines


@pytest.fixture
def link(params, bridge_env, bridges, ws_server):
    """Starts the bridge against the test's WebSocket server; returns (bridge, server)."""

    def start(read_only=False):
        params.set_param("/pelmar_bridge/url", f"ws://127.0.0.1:{ws_server.port}/")
        params.set_param("/pelmar_bridge/read_only", read_only)
        b = bridges(bridge_env)
        assert ws_server.connected.wait(15), "the bridge did not connect"
        return b

    return start


@pytest.fixture
def ws_up(rospy_node):
    """A rospy subscriber of /ws_up collecting the messages."""
    received = queue.Queue()
    sub = rospy_node.Subscriber("/ws_up", UInt8MultiArray, received.put)
    yield sub, received
    sub.unregister()


def connect_up(server, ws_up):
    """Waits until messages from the server reach the /ws_up subscriber (the topic is not
    latched), probing with one-byte messages, then drains the probes."""
    sub, received = ws_up
    probe = b"\xaa"
    for _ in range(100):
        server.send(probe)
        try:
            received.get(timeout=0.2)
            break
        except queue.Empty:
            pass
    else:
        raise AssertionError("nothing reached /ws_up")
    server.send(b"\xbb")  # a marker: everything before it is a probe
    while bytes(received.get(timeout=10).data) != b"\xbb":
        pass


def test_server_messages_arrive_on_ws_up_unchanged_and_in_order(link, ws_server, bridge_env,
                                                                bridges):
    # The subscriber is a roscpp node in a process of its own, so that it keeps up.
    peer = bridges(bridge_env, command=[ROS_SIDE_HARNESS, "listen", "/ws_up"])
    b = link()
    probe = bytes([0xAA])
    for _ in range(100):  # /ws_up is not latched: probe until the peer hears the bridge
        ws_server.send(probe)
        try:
            if peer.next_line(timeout=0.2).endswith(probe.hex()):
                break
        except AssertionError:
            pass
    else:
        raise AssertionError("nothing reached /ws_up")

    def next_message():
        while True:
            dims, offset, data = peer.next_line(timeout=30).split(" ")
            if data != probe.hex():  # probes may still be on their way
                return dims, int(offset), bytes.fromhex(data)

    ws_server.send(b"")  # an empty message publishes nothing
    for seq in range(200):
        ws_server.send(seq.to_bytes(4, "big") + b"x" * 60)
    # The bridge itself never drops: its queues make the server wait. roscpp hands each message
    # to its I/O thread before the next one is written, and its outgoing queue of 5 drops the
    # oldest when a burst outruns that thread; so the order is exact, the newest always
    # arrives, and anything missing is roscpp's drop, reported here.
    got = []
    while not got or got[-1] != 199:
        got.append(int.from_bytes(next_message()[2][:4], "big"))
    assert got == sorted(set(got)), got  # in order, never twice
    print(f"{200 - len(got)} of 200 dropped by roscpp's outgoing queue")

    for payload in [b"\x01", bytes(range(256)) * 256, bytes(range(251)) * (8 * 1024 * 1024 // 251)]:
        ws_server.send(payload)  # paced: each one arrives before the next is sent
        assert next_message() == (f"{len(payload)}:1", 0, payload)

    assert b.proc.poll() is None


def test_ws_down_messages_reach_the_server_in_order(link, ws_server, rospy_node):
    pub = rospy_node.Publisher("/ws_down", UInt8MultiArray, queue_size=50)
    try:
        link()
        wait_until(lambda: pub.get_num_connections() > 0, what="the bridge on /ws_down")
        cases = [
            (multi_array([], 0, [1, 2, 3]), b"\x01\x02\x03"),
            (multi_array([(2, 3), (3, 1)], 0, range(6)), bytes(range(6))),
            (multi_array([], 2, [9, 9, 5, 6]), b"\x05\x06"),
            (multi_array([(0, 1)], 0, []), None),  # empty: nothing is sent
            (multi_array([(4, 1)], 0, [4, 3, 2, 1]), b"\x04\x03\x02\x01"),
        ]
        for msg, _ in cases:
            pub.publish(msg)
        for _, expected in cases:
            if expected is not None:
                assert ws_server.received.get(timeout=15) == expected
        with pytest.raises(queue.Empty):
            ws_server.received.get(timeout=0.5)
    finally:
        pub.unregister()


def test_pings_keep_the_link_and_their_absence_ends_it(link, ws_server):
    b = link()
    connected_at = time.monotonic()
    time.sleep(15)  # no data either way: the pongs alone keep the link up
    assert b.proc.poll() is None
    first_at, first_payload = ws_server.pings[0]
    assert first_at - connected_at < 1.0  # the first ping goes out at once
    assert all(payload == b"" for _, payload in ws_server.pings)
    gaps = [b_ - a for (a, _), (b_, _) in zip(ws_server.pings, ws_server.pings[1:])]
    assert len(gaps) >= 6 and all(1.7 < g < 2.4 for g in gaps), gaps

    ws_server.answer_pings = False
    last_pong = ws_server.pongs[-1]
    b.wait_for_line("WebSocket timeout: no activity for 5s", stream="stderr", timeout=15)
    timed_out_at = time.monotonic()
    status, _, err = b.wait(timeout=10)
    assert status == 0
    assert link_lines(err) == END_LINES["timeout"]
    assert 5.0 <= timed_out_at - last_pong <= 6.6


def test_close_frame_ends_the_link(link, ws_server):
    b = link()
    ws_server.call("close")
    status, _, err = b.wait(timeout=15)
    assert status == 0
    assert link_lines(err) == END_LINES["close"]


# Frame headers as the server writes them (unmasked): FIN + binary opcode, then the length.
def frame_header(length):
    if length < 126:
        return bytes([0x82, length])
    if length < 2 ** 16:
        return bytes([0x82, 126]) + length.to_bytes(2, "big")
    return bytes([0x82, 127]) + length.to_bytes(8, "big")


@pytest.mark.parametrize("what, send", [
    ("connection dropped mid-message",
     lambda s: s.write_raw(frame_header(1000) + b"0123456789", then_abort=True)),
    ("a frame announcing 2^63 bytes", lambda s: s.write_raw(frame_header(2 ** 63 - 1))),
    ("a frame of 16 MiB + 1", lambda s: s.write_raw(frame_header(16 * 2 ** 20 + 1) + b"x" * 4096)),
    ("a message of 64 MiB + 1 in frames of 8 MiB",
     lambda s: s.send([b"y" * (8 * 2 ** 20)] * 8 + [b"z"])),
])
def test_read_errors_end_the_link(link, ws_server, what, send):
    b = link()
    try:
        send(ws_server)
    except Exception:  # the bridge may close its end while a large message is still going out
        pass
    status, _, err = b.wait(timeout=30)
    assert status == 0, what
    assert link_lines(err) == END_LINES["error"], what


def test_read_only_subscribes_nothing_and_sends_only_pings(link, ws_server, rospy_node, master):
    pub = rospy_node.Publisher("/ws_down", UInt8MultiArray, queue_size=10)
    try:
        b = link(read_only=True)
        b.wait_for_line("Connected to:")
        _, subscribers, _ = master.api.getSystemState("/test")[2]
        assert all(topic != "/ws_down" or "/pelmar_bridge" not in nodes
                   for topic, nodes in subscribers)
        for _ in range(5):
            pub.publish(multi_array([], 0, [1]))
        time.sleep(1)
        assert ws_server.received.empty()
        assert len(ws_server.pings) >= 1
        assert b.proc.poll() is None
    finally:
        pub.unregister()


def test_text_messages_and_server_pings_do_not_count_as_activity(link, ws_server, ws_up):
    b = link()
    ws_server.answer_pings = False
    _, received = ws_up
    deadline = time.monotonic() + 8
    while b.proc.poll() is None and time.monotonic() < deadline:
        ws_server.send("text is not relayed")
        ws_server.call("ping")
        time.sleep(0.5)
    status, _, err = b.wait(timeout=10)
    assert status == 0
    assert link_lines(err) == END_LINES["timeout"]
    assert received.empty()


def test_a_server_sending_only_text_stays_up_on_pongs(link, ws_server):
    b = link()
    for _ in range(14):  # 7 s, past the 5 s limit
        ws_server.send("text is not relayed")
        time.sleep(0.5)
    assert b.proc.poll() is None
    assert "WebSocket" not in "".join(link_lines("".join(b.text["stderr"])))
