"""Ten thousand numbered messages each way, at a pace the peers take: none lost, none twice,
none out of order, none changed."""
import queue

import pytest
from std_msgs.msg import UInt8MultiArray

from conftest import multi_array, wait_until
from test_link import END_LINES, connect_up, link, link_lines, ws_up  # noqa: F401 (fixtures)

COUNT = 10_000
# At most this many messages are on their way at once: fewer than any queue of 5 on the path
# holds, so nothing may be dropped anywhere.
IN_FLIGHT = 3


def payload(i):
    """Message i: its number, then 0 to 63 bytes that depend on it."""
    return i.to_bytes(4, "big") + bytes((i * 7 + j) % 256 for j in range(i % 64))


class InOrder:
    """Takes the messages that arrive and checks each against the next one expected."""

    def __init__(self, get):
        self.get = get
        self.expected = 0

    def take(self):
        try:
            data = self.get()
        except queue.Empty:
            raise AssertionError(f"message {self.expected} never arrived") from None
        number = int.from_bytes(data[:4], "big")
        assert data == payload(self.expected), (
            f"expected message {self.expected}, got message {number}"
            + (" (corrupted)" if number == self.expected else ""))
        self.expected += 1


def test_server_to_ws_up_loses_and_reorders_nothing(link, ws_server, ws_up):
    b = link()
    connect_up(ws_server, ws_up)
    _, received = ws_up
    arrivals = InOrder(lambda: bytes(received.get(timeout=15).data))
    for i in range(COUNT):
        if i >= IN_FLIGHT:
            arrivals.take()
        ws_server.send(payload(i))
    while arrivals.expected < COUNT:
        arrivals.take()
    with pytest.raises(queue.Empty):
        received.get(timeout=0.5)
    assert ws_server.received.empty()  # nothing went back to the server
    ws_server.call("close")
    status, _, err = b.wait(timeout=15)
    assert status == 0
    assert link_lines(err) == END_LINES["close"]


def as_layout(i, data):
    """Message i on /ws_down in one of three layouts that all carry `data`."""
    if i % 3 == 0:
        return multi_array([], 0, data)
    if i % 3 == 1:
        return multi_array([(len(data), 1)], 0, data)
    return multi_array([(len(data), 1)], 2, b"\xee\xee" + data)  # after the data offset


def test_ws_down_to_server_loses_and_reorders_nothing(link, ws_server, rospy_node, ws_up):
    pub = rospy_node.Publisher("/ws_down", UInt8MultiArray, queue_size=100)
    try:
        b = link()
        wait_until(lambda: pub.get_num_connections() > 0, what="the bridge on /ws_down")
        up_sub, up_received = ws_up
        wait_until(lambda: up_sub.get_num_connections() > 0, what="the bridge on /ws_up")
        arrivals = InOrder(lambda: ws_server.received.get(timeout=15))
        for i in range(COUNT):
            if i >= IN_FLIGHT:
                arrivals.take()
            pub.publish(as_layout(i, payload(i)))
        while arrivals.expected < COUNT:
            arrivals.take()
        with pytest.raises(queue.Empty):
            ws_server.received.get(timeout=0.5)
        assert up_received.empty()  # nothing came back on /ws_up
        ws_server.call("close")
        status, _, err = b.wait(timeout=15)
    finally:
        pub.unregister()
    assert status == 0
    assert link_lines(err) == END_LINES["close"]
