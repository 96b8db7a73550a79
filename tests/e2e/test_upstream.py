"""Upstream back-pressure: the bridge reads from the server no faster than the fastest /ws_up
subscriber takes messages, so a burst waits in TCP instead of being dropped, and what a slower
subscriber still loses is counted on /diagnostics."""
import subprocess

import pytest

from hostile import StalledSubscriber, send_numbered
from test_faults_ros import check_numbered, numbered
from test_link import connect_up, link, ws_up  # noqa: F401 (fixtures)
from test_ros_native import OK, WARN, diagnostics  # noqa: F401 (fixture)

DROPPED = "dropped: /ws_up subscriber queue full"
UP = "messages up (server to ROS)"


def receive_burst(ws_up, count, size):
    """The next `count` messages on /ws_up: every one of the burst, whole and in order."""
    _, received = ws_up
    messages = [bytes(received.get(timeout=60).data) for _ in range(count)]
    check_numbered(messages, size)
    assert [int.from_bytes(m[:4], "big") for m in messages] == list(range(count))


@pytest.mark.parametrize("size,count", [(64, 3000), (4096, 3000), (65536, 600)],
                         ids=["64B", "4KiB", "64KiB"])
def test_a_burst_reaches_a_subscriber_whole_at_the_default_depth(link, ws_server, ws_up,
                                                                diagnostics, size, count):
    diag = diagnostics()
    link()
    connect_up(ws_server, ws_up)
    # The server writes as fast as the bridge reads; a rospy subscriber is far slower than that.
    ws_server.run(send_numbered, count, lambda i: numbered(i, size), timeout=180)
    receive_burst(ws_up, count, size)
    done = diag.wait_for(lambda s, v: int(v[UP]) >= count, "the burst counted")
    assert diag.values(done)[DROPPED] == "0"
    assert done.level == OK


@pytest.mark.parametrize("live", [True, False], ids=["beside a live one", "alone"])
def test_a_stalled_subscriber_neither_holds_up_the_link_nor_costs_the_others(
        link, ws_server, ws_up, diagnostics, master, live):
    diag = diagnostics()
    b = link()
    connect_up(ws_server, ws_up)  # /ws_up is advertised and carries messages
    if not live:
        ws_up[0].unregister()
    stalled = StalledSubscriber(master.uri, "/ws_up", "/pelmar_bridge")
    try:
        seen = len(diag.statuses)
        count, size = 1500, 4096
        # Alone, the stalled connection holds the reader back for 1 s, then no longer.
        ws_server.run(send_numbered, count, lambda i: numbered(i, size), timeout=180)
        if live:
            receive_burst(ws_up, count, size)
        lost = diag.wait_for(lambda s, v: int(v[UP]) >= count and int(v[DROPPED]) > 0,
                             "the stalled connection's losses")
        assert any(s.level == WARN and "messages dropped" in s.message
                   for s in diag.statuses[seen:])
        # At most what was published; at least what its socket and its queue could not hold
        # (the kernel's buffers took the first few hundred KiB).
        assert count // 2 < int(diag.values(lost)[DROPPED]) <= int(diag.values(lost)[UP])
        # The link stays up: pings and pongs go on, nothing ends it.
        with pytest.raises(subprocess.TimeoutExpired):
            b.proc.wait(timeout=7)
        pings = len(ws_server.pings)
        diag.wait_for(lambda s, v: len(ws_server.pings) > pings, "another ping", timeout=5)
    finally:
        stalled.close()


def test_without_subscribers_the_burst_is_read_and_dropped_and_the_link_stays(
        link, ws_server, diagnostics):
    diag = diagnostics()
    b = link()
    count = 3000
    ws_server.run(send_numbered, count, lambda i: numbered(i, 4096), timeout=60)
    done = diag.wait_for(lambda s, v: int(v[UP]) == count, "every message read")
    assert diag.values(done)[DROPPED] == "0"
    with pytest.raises(subprocess.TimeoutExpired):
        b.proc.wait(timeout=3)
