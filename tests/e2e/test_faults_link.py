"""A live link against a server that breaks the connection or the protocol."""
import queue
import random
import re
import threading
import time
from pathlib import Path

import pytest
from std_msgs.msg import UInt8MultiArray

from conftest import multi_array, strip_ansi, wait_until
from hostile import (BINARY, CLOSE, CONT, MIB, PING, TEXT, HandshakeServer, client_frames,
                     end_stream_without_close, frame, reset_connection, resume_reading,
                     send_fragmented_with_pings, stop_reading, upgrade_reply)
from test_link import END_LINES, connect_up, link, link_lines, ws_up  # noqa: F401 (fixtures)

HOSTILE = b"HOSTILE"  # the payload of every frame the bridge must refuse


def raw(data):
    return lambda server: server.write_raw(data)


# (case, what the server does, how the link ends)
ENDINGS = [
    ("TCP reset between messages", lambda s: s.run(reset_connection), "error"),
    ("FIN between messages, no close frame", lambda s: s.run(end_stream_without_close), "error"),
    ("close frame without a status code", raw(frame(b"", CLOSE)), "close"),
    ("close frame with a 1-byte payload", raw(frame(b"\x03", CLOSE)), "error"),
    ("close frame with code 1005, which is never sent", raw(frame(b"\x03\xed", CLOSE)), "error"),
    ("RSV1 set without an extension", raw(frame(HOSTILE, rsv=0b100)), "error"),
    ("RSV2 and RSV3 set", raw(frame(HOSTILE, rsv=0b011)), "error"),
    ("unknown data opcode 3", raw(frame(HOSTILE, opcode=0x3)), "error"),
    ("unknown control opcode 11", raw(frame(HOSTILE, opcode=0xB)), "error"),
    ("masked frame from the server", raw(frame(HOSTILE, mask=b"\x11\x22\x33\x44")), "error"),
    ("length with the top bit set (2^63)", raw(frame(length=2 ** 63)), "error"),
    ("continuation without a message", raw(frame(HOSTILE, opcode=CONT)), "error"),
    ("new message inside a fragmented one",
     raw(frame(HOSTILE[:3], fin=False) + frame(HOSTILE[3:], opcode=BINARY)), "error"),
    ("fragmented ping", raw(frame(HOSTILE, opcode=PING, fin=False)), "error"),
    ("ping of 126 bytes", raw(frame(HOSTILE * 18, opcode=PING)), "error"),
    ("text that is not UTF-8", raw(frame(b"\xc3\x28" + HOSTILE, opcode=TEXT)), "error"),
]


@pytest.mark.parametrize("case, act, ending", ENDINGS, ids=[c[0] for c in ENDINGS])
def test_broken_connection_or_protocol_ends_the_link(link, ws_server, ws_up, bridge_env, case,
                                                     act, ending):
    b = link()
    connect_up(ws_server, ws_up)
    act(ws_server)
    status, _, err = b.wait(timeout=20)
    assert status == 0, case
    assert link_lines(err) == END_LINES[ending], (case, err)
    assert all(line.startswith(("[ WARN] [", "[ERROR] ["))  # ROS lines only: no crash message
               for line in strip_ansi(err).splitlines()), err
    assert not list(Path(bridge_env["TMPDIR"]).iterdir())  # no crash report
    _, received = ws_up
    with pytest.raises(queue.Empty):  # nothing of the refused frame reached /ws_up
        print("reached /ws_up:", bytes(received.get(timeout=0.3).data))
    if ending == "close":
        # The bridge answered with a close frame of its own (1006 would mean it just hung up).
        assert ws_server.disconnected.wait(10)
        assert ws_server.ws.close_code not in (None, 1006), ws_server.ws.close_code


def test_fragmented_message_with_pings_between_arrives_whole(link, ws_server, ws_up):
    b = link()
    connect_up(ws_server, ws_up)
    rng = random.Random(11)
    fragments = [bytes(range(256)) * 400, b"", rng.randbytes(7), rng.randbytes(300_000), b"end"]
    answered = ws_server.run(send_fragmented_with_pings, fragments)
    _, received = ws_up
    msg = received.get(timeout=30)
    whole = b"".join(fragments)
    assert [(d.label, d.size, d.stride) for d in msg.layout.dim] == [("", len(whole), 1)]
    assert bytes(msg.data) == whole
    # The bridge answered every ping while the message was still incomplete.
    assert len(answered) == len(fragments) - 1
    with pytest.raises(queue.Empty):
        received.get(timeout=0.5)
    assert b.proc.poll() is None


@pytest.mark.parametrize("case, frame_sizes", [
    ("one frame of exactly 16 MiB", [16 * MIB]),
    ("a message of exactly 64 MiB in four frames", [16 * MIB] * 4),
])
def test_largest_allowed_frame_and_message_arrive(link, ws_server, ws_up, case, frame_sizes):
    b = link()
    connect_up(ws_server, ws_up)
    rng = random.Random(len(frame_sizes))
    chunks = [rng.randbytes(n) for n in frame_sizes]
    ws_server.send(chunks if len(chunks) > 1 else chunks[0])
    _, received = ws_up
    msg = received.get(timeout=60)
    assert msg.layout.dim[0].size == sum(frame_sizes), case
    assert bytes(msg.data) == b"".join(chunks), case
    assert b.proc.poll() is None, case
    ws_server.call("close")
    status, _, err = b.wait(timeout=15)
    assert status == 0
    assert link_lines(err) == END_LINES["close"], case


def test_server_that_stops_reading_is_dropped_by_the_watchdog(link, ws_server):
    # Half-open: the connection stays, but the server neither reads nor writes any more.
    b = link()
    b.wait_for_line("Connected to:")
    deadline = time.monotonic() + 10
    while not ws_server.pongs and time.monotonic() < deadline:
        time.sleep(0.05)
    assert ws_server.pongs, "the server never answered a ping"
    pings_before = len(ws_server.pings)
    ws_server.run(stop_reading)
    b.wait_for_line("WebSocket timeout: no activity for 5s", stream="stderr", timeout=20)
    timed_out_at = time.monotonic()
    status, _, err = b.wait(timeout=15)
    assert status == 0
    assert link_lines(err) == END_LINES["timeout"]
    assert 5.0 <= timed_out_at - ws_server.pongs[-1] <= 8.0
    # The bridge kept pinging into the silence, and its socket closed at the end.
    ws_server.run(resume_reading)
    assert ws_server.disconnected.wait(10)
    assert len(ws_server.pings) - pings_before >= 2


def close_in_the_upgrade_segment(conn, request):
    conn.sendall(upgrade_reply(request) + frame(b"\x03\xe8bye", CLOSE))
    time.sleep(0.5)  # time for the bridge's answer
    return "fin"


def close_later_then_keep_the_connection(conn, request):
    conn.sendall(upgrade_reply(request))
    time.sleep(1)
    conn.sendall(frame(b"\x03\xe8bye", CLOSE))
    return "keep"  # the server leaves closing the TCP connection to the bridge


def bad_frame_then_keep_the_connection(conn, request):
    conn.sendall(upgrade_reply(request))
    time.sleep(1)
    conn.sendall(frame(HOSTILE, rsv=0b100))
    return "keep"  # the server never closes the TCP connection


def run_against_raw_server(params, bridge_env, bridges, respond):
    """Runs the bridge to its end against a `HandshakeServer` that answers with `respond`;
    returns its status, standard output and error, and the frames it sent after its request."""
    server = HandshakeServer(respond)
    try:
        params.set_param("/pelmar_bridge/url", f"ws://127.0.0.1:{server.port}/")
        status, out, err = bridges(bridge_env).wait(timeout=20)
    finally:
        server.close()
    return status, out, err, client_frames(server.after_request)


# A close the server starts, and one the client starts on a protocol error: either way the
# client waits for the server to close the TCP connection, but not until the watchdog.
@pytest.mark.parametrize("respond, ending, close_code", [
    (close_in_the_upgrade_segment, "close", 1000),
    (close_later_then_keep_the_connection, "close", 1000),
    (bad_frame_then_keep_the_connection, "error", 1002),
])
def test_closing_handshake_with_a_raw_server_ends_the_link_at_once(params, bridge_env, bridges,
                                                                  respond, ending, close_code):
    status, out, err, sent = run_against_raw_server(params, bridge_env, bridges, respond)
    assert status == 0
    assert "Connected to: " in out
    assert link_lines(err) == END_LINES[ending], err
    # The bridge's close frame: the server's status code echoed, or its own protocol error.
    closes = [payload for opcode, payload in sent if opcode == CLOSE]
    assert closes and closes[0][:2] == close_code.to_bytes(2, "big"), sent


@pytest.mark.parametrize("announced", [16 * MIB + 1, 2 ** 63 - 1])
def test_oversized_frame_in_the_upgrade_segment_is_a_receive_error(params, bridge_env, bridges,
                                                                  announced):
    # The handshake succeeded; the frame that came with its answer belongs to the link, and is
    # refused as its header arrives, as in any later segment: Beast never parses it (it would
    # answer a frame over its own message limit with a close frame).
    def respond(conn, request):
        conn.sendall(upgrade_reply(request) + frame(b"x" * 16, length=announced))
        return "keep"

    status, out, err, sent = run_against_raw_server(params, bridge_env, bridges, respond)
    assert status == 0
    assert "Connected to: " in out, err
    assert link_lines(err) == END_LINES["error"], err
    assert CLOSE not in [opcode for opcode, _ in sent]


def test_reset_while_the_bridge_sends_ends_the_link_without_sigpipe(link, ws_server, rospy_node):
    pub = rospy_node.Publisher("/ws_down", UInt8MultiArray, queue_size=5)
    stop = threading.Event()

    def flood():
        while not stop.is_set():
            pub.publish(multi_array([], 0, b"d" * (256 * 1024)))
            time.sleep(0.002)

    flooder = threading.Thread(target=flood, daemon=True)
    try:
        b = link()
        wait_until(lambda: pub.get_num_connections() > 0, what="the bridge on /ws_down")
        flooder.start()
        assert ws_server.received.get(timeout=15)  # the bridge is sending
        ws_server.run(reset_connection)
        status, _, err = b.wait(timeout=20)
    finally:
        stop.set()
        flooder.join(10)
        pub.unregister()
    assert status == 0  # not killed by SIGPIPE
    # Whichever task met the broken connection first gives the one reason.
    lines = link_lines(err)
    assert lines == END_LINES["error"] or (
        len(lines) == 2 and re.fullmatch(r"WebSocket (send|ping) error: .+", lines[0])
        and lines[1] == "WebSocket disconnected"), lines
