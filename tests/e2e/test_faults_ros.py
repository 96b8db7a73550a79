"""Hostile traffic on the ROS side: invalid /ws_down layouts, malformed serialized messages,
and floods in both directions against a peer that does not keep up."""
import os
import queue
import re
import struct
import threading
import time

import pytest
from std_msgs.msg import UInt8MultiArray

from conftest import multi_array, strip_ansi, wait_until
from hostile import (MIB, RawPublisher, memory_kib, resume_reading, send_numbered,
                     serialized_multi_array, stop_reading)
from test_link import END_LINES, connect_up, link, link_lines  # noqa: F401 (fixture)

U32 = 2 ** 32 - 1
MILLION_ONES = [(1, 1)] * 10 ** 6

# (case, dimensions as (size, stride), data offset, data, the drop reason or the bytes forwarded)
LAYOUTS = [
    ("sizes whose product overflows", [(U32, 1), (U32, 1)], 0, b"x" * 16, "overflow"),
    ("a stride whose reach overflows", [(U32, U32)], 0, b"x" * 16, "overflow"),
    ("a stride that reaches past the data", [(5, 5)], 0, b"x" * 5, "outside"),
    ("a size larger than the data", [(6, 1)], 0, b"x" * 5, "outside"),
    ("data offset beyond the data", [], 6, b"x" * 5, "offset"),
    ("data offset 2^32-1", [(1, 1)], U32, b"x" * 3, "offset"),
    ("an offset that leaves too little data", [(4, 1)], 2, b"x" * 5, "outside"),
    ("overlapping axes", [(2, 1), (3, 1)], 0, b"x" * 6, "overlap"),
    ("stride 0 on a long axis", [(3, 0)], 0, b"x" * 3, "overlap"),
    ("no dimensions and no data", [], 0, b"", "outside"),
    ("10^6 dimensions of size 1 and no data", MILLION_ONES, 0, b"", "outside"),
    # Valid however odd they look: axes of length 1 reach nothing.
    ("10^6 dimensions of size 1 and one byte", MILLION_ONES, 0, b"\x42", b"\x42"),
    ("one element with the largest stride", [(1, U32)], 0, b"\x07", b"\x07"),
]
DROP_LINE = re.compile(r"\[ERROR\] \[(\d+\.\d+)\]: Dropped an invalid UInt8MultiArray message: "
                       r"(.*?)(?: \(and (\d+) more since the last report\))?$")


def drop_lines(err):
    """(wall time, reason, drops left unreported before it) of each drop report."""
    return [(float(m[1]), m[2], int(m[3] or 0))
            for m in map(DROP_LINE.match, strip_ansi(err).splitlines()) if m]


def test_invalid_ws_down_layouts_are_dropped_and_reported_sparingly(link, ws_server, rospy_node):
    pub = rospy_node.Publisher("/ws_down", UInt8MultiArray, queue_size=10)
    try:
        b = link()
        wait_until(lambda: pub.get_num_connections() > 0, what="the bridge on /ws_down")

        def publish_then_marker(i, msg):
            # The marker goes the same way behind `msg`: once it reaches the server, the
            # bridge has dealt with `msg`, and no subscriber queue can have overflowed.
            pub.publish(msg)
            pub.publish(multi_array([], 0, b"marker %d" % i))

        invalid = 0
        for i, (case, dims, offset, data, outcome) in enumerate(LAYOUTS):
            publish_then_marker(i, multi_array(dims, offset, data))
            if isinstance(outcome, bytes):
                assert ws_server.received.get(timeout=60) == outcome, case
            else:
                invalid += 1
            assert ws_server.received.get(timeout=60) == b"marker %d" % i, case

        # Once 5 s have passed since the last report, the next drop is reported at once and
        # counts those held back since.
        wait_until(lambda: drop_lines("".join(b.text["stderr"])), what="a drop report")
        last_report = drop_lines("".join(b.text["stderr"]))[-1][0]
        time.sleep(max(0.0, last_report + 5.5 - time.time()))
        publish_then_marker(len(LAYOUTS), multi_array([(2, 1), (2, 1)], 0, b"xxxx"))
        invalid += 1
        assert ws_server.received.get(timeout=60) == b"marker %d" % len(LAYOUTS)
        assert b.proc.poll() is None
        ws_server.call("close")
        status, _, err = b.wait(timeout=15)
    finally:
        pub.unregister()

    assert status == 0
    assert link_lines(err) == END_LINES["close"]
    assert ws_server.received.empty()  # nothing but the valid bytes and the markers arrived
    reports = drop_lines(err)
    assert len(reports) >= 2, err
    assert "overflow" in reports[0][1] and reports[0][2] == 0
    assert "overlap" in reports[-1][1]
    # Every drop is accounted for, and reports are at least 5 s apart.
    assert sum(1 + held_back for _, _, held_back in reports) == invalid, reports
    gaps = [b_[0] - a[0] for a, b_ in zip(reports, reports[1:])]
    assert all(gap >= 4.9 for gap in gaps), gaps
    other_errors = [line for line in strip_ansi(err).splitlines()
                    if "Dropped an invalid" not in line and "]: WebSocket" not in line]
    assert other_errors == []


# Serialized messages that announce more than they carry: the count of a list, read before
# the bytes that should follow it.
MALFORMED = [
    ("2^32-1 dimensions in 8 bytes", struct.pack("<II", 2 ** 32 - 1, 0)),
    ("2^24 dimensions in 8 bytes", struct.pack("<II", 2 ** 24, 0)),
    ("2^30 data bytes in 15 bytes", struct.pack("<III", 0, 0, 2 ** 30) + b"abc"),
]


@pytest.mark.parametrize("case, serialized", MALFORMED, ids=[c[0] for c in MALFORMED])
def test_malformed_serialized_ws_down_costs_no_memory_and_is_dropped(link, ws_server, master,
                                                                     case, serialized):
    b = link()
    pub = RawPublisher(master.uri, "/ws_down", caller_id="/raw_ws_down_publisher")
    try:
        pub.send(serialized_multi_array(b"before"))
        assert ws_server.received.get(timeout=15) == b"before"
        idle_rss, _ = memory_kib(b.proc.pid)
        pub.send(serialized)
        pub.send(serialized_multi_array(b"after"))
        assert ws_server.received.get(timeout=30) == b"after", case
        _, peak = memory_kib(b.proc.pid)
        assert b.proc.poll() is None
    finally:
        pub.close()
    assert peak - idle_rss < memory_bound_kib(16), (
        f"{case}: the peak resident size grew by {(peak - idle_rss) // 1024} MiB")
    ws_server.call("close")
    status, _, err = b.wait(timeout=30)
    assert status == 0
    assert link_lines(err) == END_LINES["close"]


def numbered(i, size):
    """Message i of a flood: its number, then a filler that depends on it."""
    return i.to_bytes(4, "big") + bytes([i % 251]) * (size - 4)


def check_numbered(messages, size):
    """Messages of a flood that arrived: intact, in order, none twice."""
    numbers = [int.from_bytes(m[:4], "big") for m in messages]
    assert numbers == sorted(set(numbers)), numbers
    for n, m in zip(numbers, messages):
        assert m == numbered(n, size), f"message {n} arrived corrupted"


# AddressSanitizer keeps freed memory in quarantine (256 MiB by default), so the bridge's peak
# memory says nothing under it; scripts/sanitize sets this.
MEMORY_MEASURED = not os.environ.get("PELMAR_SANITIZED")


def memory_bound_kib(message_size):
    # Generous on purpose: what is kept must not grow with what passes through.
    return (40 * MIB + 10 * message_size) // 1024


def test_server_flood_with_a_stalled_ws_up_subscriber_stays_bounded(link, ws_server, rospy_node):
    size, count = MIB, 300  # 300 MiB through the bridge, far more than it may keep
    received = queue.Queue()
    gate = threading.Event()
    gate.set()

    def on_message(msg):
        gate.wait()  # while closed, this subscriber reads nothing more
        received.put(msg)

    sub = rospy_node.Subscriber("/ws_up", UInt8MultiArray, on_message)
    try:
        b = link()
        connect_up(ws_server, (sub, received))
        idle_rss, _ = memory_kib(b.proc.pid)
        gate.clear()
        ws_server.run(send_numbered, count, lambda i: numbered(i, size), timeout=300)
        # roscpp drops for the stalled subscriber; the bridge itself reads on and stays up.
        assert b.proc.poll() is None
        _, peak = memory_kib(b.proc.pid)
        if MEMORY_MEASURED:
            assert peak - idle_rss < memory_bound_kib(size), (idle_rss, peak)

        gate.set()
        ws_server.send(b"after the flood")
        flood = []
        while (m := bytes(received.get(timeout=60).data)) != b"after the flood":
            flood.append(m)
        check_numbered(flood, size)
        ws_server.call("close")
        status, _, err = b.wait(timeout=15)
    finally:
        gate.set()
        sub.unregister()
    assert status == 0
    assert link_lines(err) == END_LINES["close"]
    print(f"{len(flood)} of {count} flood messages reached the stalled subscriber")


def test_ws_down_flood_while_the_server_stops_reading_stays_bounded(link, ws_server,
                                                                     rospy_node):
    size = MIB
    pub = rospy_node.Publisher("/ws_down", UInt8MultiArray, queue_size=5)
    try:
        b = link()
        wait_until(lambda: pub.get_num_connections() > 0, what="the bridge on /ws_down")
        pub.publish(multi_array([], 0, numbered(0, size)))
        assert ws_server.received.get(timeout=15) == numbered(0, size)
        idle_rss, _ = memory_kib(b.proc.pid)

        ws_server.run(stop_reading)
        peak, i, deadline = 0, 1, time.monotonic() + 30
        while b.proc.poll() is None and time.monotonic() < deadline:
            pub.publish(multi_array([], 0, numbered(i, size)))
            i += 1
            try:
                peak = memory_kib(b.proc.pid)[1]
            except (OSError, KeyError):  # gone meanwhile
                break
            time.sleep(0.002)
        # No pong can come back from a server that reads nothing: the watchdog ends the link.
        status, _, err = b.wait(timeout=15)
    finally:
        pub.unregister()
    assert status == 0
    assert link_lines(err) == END_LINES["timeout"]
    if MEMORY_MEASURED:
        assert peak - idle_rss < memory_bound_kib(size), (idle_rss, peak)

    # What the bridge had written before it went arrives intact and in order.
    ws_server.run(resume_reading)
    assert ws_server.disconnected.wait(15)
    arrived = [numbered(0, size)]
    while not ws_server.received.empty():
        arrived.append(ws_server.received.get())
    check_numbered(arrived, size)
    print(f"published {i - 1} flood messages; {len(arrived) - 1} reached the server")
