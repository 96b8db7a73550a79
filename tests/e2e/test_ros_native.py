"""The bridge as ROS users run it: /diagnostics, several bridges on one master, queue depth."""
import queue
import threading
import time

import pytest
from diagnostic_msgs.msg import DiagnosticArray
from std_msgs.msg import UInt8MultiArray

from conftest import WsServer, multi_array, strip_ansi, wait_until
from hostile import resume_reading, stop_reading
from test_faults_ros import check_numbered, numbered
from test_link import END_LINES, link, link_lines  # noqa: F401 (fixture)

OK, WARN, ERROR = 0, 1, 2


class Diagnostics:
    """The /diagnostics statuses of one node, as a rospy subscriber receives them."""

    def __init__(self, rospy, name):
        self.name = name
        self.statuses = []
        self._lock = threading.Lock()
        self._sub = rospy.Subscriber("/diagnostics", DiagnosticArray, self._keep, queue_size=100)

    def _keep(self, array):
        with self._lock:
            self.statuses += [s for s in array.status if s.name == self.name]

    def values(self, status):
        return {kv.key: kv.value for kv in status.values}

    def wait_for(self, condition, what, timeout=20):
        """The first status (from now on) for which `condition(status, values)` holds."""
        with self._lock:
            seen = len(self.statuses)
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            with self._lock:
                fresh = self.statuses[seen:]
                seen = len(self.statuses)
            for s in fresh:
                if condition(s, self.values(s)):
                    return s
            time.sleep(0.05)
        raise AssertionError(f"no /diagnostics status of {self.name} with {what}; last: "
                             f"{self.statuses[-1:] or 'none'}")

    def close(self):
        self._sub.unregister()


@pytest.fixture
def diagnostics(rospy_node):
    made = []

    def watch(name="/pelmar_bridge"):
        d = Diagnostics(rospy_node, name)
        made.append(d)
        return d

    yield watch
    for d in made:
        d.close()


def test_diagnostics_count_what_is_relayed_and_dropped(link, ws_server, rospy_node, diagnostics):
    diag = diagnostics()
    pub = rospy_node.Publisher("/ws_down", UInt8MultiArray, queue_size=1000)
    try:
        b = link()
        port = ws_server.port
        linked = diag.wait_for(lambda s, v: s.level == OK, "level OK")
        values = diag.values(linked)
        assert linked.message == "linked"
        assert values["server"] == linked.hardware_id == f"ws://127.0.0.1:{port}/"
        assert values["dropped: outbox full"] == values["dropped: invalid layout"] == "0"

        for _ in range(3):
            ws_server.send(b"x" * 10)  # published whether or not anyone listens
        wait_until(lambda: pub.get_num_connections() > 0, what="the bridge on /ws_down")
        for _ in range(4):
            pub.publish(multi_array([], 0, b"y" * 7))
        pub.publish(multi_array([(5, 5)], 0, b"z" * 5))  # an invalid layout
        for _ in range(4):
            assert ws_server.received.get(timeout=15) == b"y" * 7
        counted = diag.wait_for(
            lambda s, v: (v["messages up (server to ROS)"], v["bytes up (server to ROS)"],
                          v["messages down (ROS to server)"], v["bytes down (ROS to server)"],
                          v["dropped: invalid layout"]) == ("3", "30", "4", "28", "1"),
            "the relayed counts")
        assert float(diag.values(counted)["ping round trip (ms)"]) > 0
        # The report after the invalid message warned; the next ones are OK again.
        assert any(s.level == WARN and s.message == "messages dropped" for s in diag.statuses)
        diag.wait_for(lambda s, v: s.level == OK, "OK again once nothing more is dropped")

        # A server that stops reading: the outbox fills and drops, pongs stop, the link ends.
        ws_server.run(stop_reading)
        size = 256 * 1024
        for i in range(100):
            pub.publish(multi_array([], 0, numbered(i, size)))
        warned = diag.wait_for(lambda s, v: int(v["dropped: outbox full"]) > 0, "outbox drops")
        assert warned.level == WARN and "messages dropped" in warned.message
        diag.wait_for(lambda s, v: s.level == WARN and "no pong" in s.message, "a late pong")
        ended = diag.wait_for(lambda s, v: s.level == ERROR, "the last report", timeout=15)
        assert ended.message == "link ended"
        status, _, err = b.wait(timeout=15)
        assert status == 0
        assert link_lines(err) == END_LINES["timeout"]
        ws_server.run(resume_reading)
    finally:
        pub.unregister()


def test_two_bridges_on_one_master_each_relay_to_their_own_server(params, bridge_env, bridges,
                                                                 rospy_node, diagnostics):
    servers = {"a": WsServer(), "b": WsServer()}
    # Bridge a: the default name in namespace /robot1; bridge b: renamed, in /robot2.
    nodes = {"a": ("/robot1/pelmar_bridge", ["__ns:=/robot1"]),
             "b": ("/robot2/bridge_b", ["__ns:=/robot2", "__name:=bridge_b"])}
    received = {k: queue.Queue() for k in servers}
    subs, pubs, watched = [], {}, {}
    try:
        for k, (node, args) in nodes.items():
            params.set_param(f"{node}/url", f"ws://127.0.0.1:{servers[k].port}/{k}")
            subs.append(rospy_node.Subscriber(f"/fleet/{k}/up", UInt8MultiArray,
                                              received[k].put))
            pubs[k] = rospy_node.Publisher(f"/fleet/{k}/down", UInt8MultiArray, queue_size=10)
            watched[k] = diagnostics(node)
            bridges(bridge_env, [*args, f"/ws_up:=/fleet/{k}/up", f"/ws_down:=/fleet/{k}/down"])
        for k, server in servers.items():
            assert server.connected.wait(15), k
            assert server.paths == [f"/{k}"]
            watched[k].wait_for(lambda s, v: s.level == OK, "level OK")
        for k, server in servers.items():
            # Up: probe until the subscriber hears it (/ws_up is not latched).
            wait_until(lambda: (server.send(k.encode()), not received[k].empty())[1],
                       what=f"{k}'s messages on /fleet/{k}/up")
            wait_until(lambda: pubs[k].get_num_connections() > 0, what=f"bridge {k} on down")
            pubs[k].publish(multi_array([], 0, f"to {k}".encode()))
            assert server.received.get(timeout=15) == f"to {k}".encode()
        time.sleep(0.5)  # probes still on their way land where they belong
        for k, server in servers.items():
            assert server.received.empty()  # nothing crossed over
            while not received[k].empty():
                assert bytes(received[k].get_nowait().data) == k.encode()
    finally:
        for s in subs:
            s.unregister()
        for p in pubs.values():
            p.unregister()
        for server in servers.values():
            server.close()


@pytest.mark.parametrize("depth", [None, 200])
def test_queue_size_sets_how_much_of_a_burst_waits(params, link, ws_server, rospy_node,
                                                   diagnostics, depth):
    count, size = 60, 512 * 1024  # 30 MiB: more than the sockets between them hold
    if depth is not None:
        params.set_param("/pelmar_bridge/queue_size", depth)
    diag = diagnostics()
    pub = rospy_node.Publisher("/ws_down", UInt8MultiArray, queue_size=count)
    try:
        b = link()
        wait_until(lambda: pub.get_num_connections() > 0, what="the bridge on /ws_down")
        ws_server.run(stop_reading)  # for a moment: no pong either, and the limit is 5 s
        for i in range(count):
            pub.publish(multi_array([], 0, numbered(i, size)))
        time.sleep(1)
        ws_server.run(resume_reading)
        arrived = []
        while True:
            try:
                arrived.append(ws_server.received.get(timeout=3))
            except queue.Empty:
                break
    finally:
        pub.unregister()
    check_numbered(arrived, size)
    assert b.proc.poll() is None
    dropped = diag.wait_for(lambda s, v: True, "a report")
    if depth is None:  # the default depth of 5: the newest are dropped, and counted
        assert len(arrived) < count
        assert int(diag.values(dropped)["dropped: outbox full"]) == count - len(arrived)
    else:
        assert len(arrived) == count
        assert diag.values(dropped)["dropped: outbox full"] == "0"


@pytest.mark.parametrize("value, why", [
    (0, "from 1 to 10000, found 0"),
    (10001, "from 1 to 10000, found 10001"),
    ("5", "expected an integer, found string"),
    (2.5, "expected an integer, found double"),
])
def test_invalid_queue_size_is_a_startup_error(params, bridge_env, bridges, value, why):
    params.set_param("/pelmar_bridge/queue_size", value)
    status, out, err = bridges(bridge_env).wait()
    assert status == 1
    assert why in strip_ansi(err) and "queue_size" in strip_ansi(err)
    assert "Connected to" not in out
