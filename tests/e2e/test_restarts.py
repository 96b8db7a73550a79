"""Restarts around the bridge: roslaunch starting it again after its link ends, and the ROS
master restarting under a live link."""
import os
import queue
import signal
import time
import xmlrpc.client
from pathlib import Path

import pytest

from conftest import Master, WsServer, free_port, wait_until
from test_catkin import STARTED_PID, alive
from test_launch_file import installed_env
from test_link import END_LINES, link_lines

# A ROS peer in a process of its own: each /ws_up message is printed as "up <hex>", each line
# "<hex>" read from standard input is published on /ws_down.
PEER = r"""
import sys
import rospy
from std_msgs.msg import UInt8MultiArray
rospy.init_node("restart_peer", anonymous=True, disable_signals=True)
rospy.Subscriber("/ws_up", UInt8MultiArray,
                 lambda m: print("up", bytes(m.data).hex(), flush=True), queue_size=100)
down = rospy.Publisher("/ws_down", UInt8MultiArray, queue_size=100)
for line in sys.stdin:
    down.publish(UInt8MultiArray(data=bytes.fromhex(line.strip())))
"""


def answers(uri):
    try:
        xmlrpc.client.ServerProxy(uri).getPid("/test")
        return True
    except OSError:
        return False


class Peer:
    """The PEER script, driven through a Bridge-like child: `down` publishes, `up` collects."""

    def __init__(self, start, env):
        self.child = start({**env, "PYTHONUNBUFFERED": "1"},
                           command=["/usr/bin/python3", "-c", PEER], stdin=True)

    def down(self, data):
        self.child.proc.stdin.write(data.hex().encode() + b"\n")
        self.child.proc.stdin.flush()

    def up(self, timeout=15):
        """The next /ws_up message the peer heard."""
        line = self.child.next_line(timeout=timeout)
        assert line.startswith("up "), line
        return bytes.fromhex(line[3:])


def link_both_ways(server, peer, timeout=30):
    """Probes each direction until it carries messages (neither topic is latched, and new
    connections take a moment), then drains the probes behind a marker."""
    deadline = time.monotonic() + timeout
    while True:
        server.send(b"probe up")
        try:
            peer.up(timeout=0.2)
            break
        except AssertionError:
            assert time.monotonic() < deadline, "nothing from the server reached /ws_up"
    server.send(b"marker up")
    while peer.up() != b"marker up":
        pass
    while True:
        peer.down(b"probe down")
        try:
            server.received.get(timeout=0.2)
            break
        except queue.Empty:
            assert time.monotonic() < deadline, "nothing on /ws_down reached the server"
    peer.down(b"marker down")
    while server.received.get(timeout=15) != b"marker down":
        pass


def relay_both_ways(server, peer, tag, count=3):
    """`count` messages each way arrive whole, in order, and nothing else with them."""
    sent = [b"%s %d" % (tag, i) for i in range(count)]
    for m in sent:
        server.send(m + b" up")
        peer.down(m + b" down")
    assert [peer.up() for _ in sent] == [m + b" up" for m in sent]
    assert [server.received.get(timeout=15) for _ in sent] == [m + b" down" for m in sent]
    assert server.received.empty()


def two_pings(server, what):
    """Waits for two pings of the bridge from now on: some seconds of the link's own work."""
    since = time.monotonic()
    wait_until(lambda: sum(at > since for at, _ in server.pings) >= 2, timeout=15, what=what)


@pytest.fixture
def own_env(own_master, bridge_env):
    """The bridge's environment on the test's own master."""
    return {**bridge_env, "ROS_MASTER_URI": own_master.uri}


@pytest.fixture
def servers():
    """Starts ServerOnPort servers and closes those still open at the end."""
    made = []

    def start(port):
        made.append(WsServer(port=port))
        return made[-1]

    yield start
    for s in made:
        s.close()


@pytest.fixture
def launched(own_env, bridges, tmp_path):
    """roslaunch of the installed launch file with respawn; every bridge it starts is noted by
    its PID, and any still running at the end is killed."""
    env = installed_env(own_env, tmp_path)
    exe = os.path.realpath(Path(env["CMAKE_PREFIX_PATH"], "lib", "pelmar_bridge", "pelmar_bridge"))
    pids = []
    launches = []

    def start(url, respawn_delay):
        launch = bridges(env, command=["roslaunch", "pelmar_bridge", "pelmar_bridge.launch",
                                       f"url:={url}", "respawn:=true",
                                       f"respawn_delay:={respawn_delay}"])
        launches.append(launch)

        def next_start():
            """The PID of the next bridge roslaunch starts."""
            line = launch.wait_for_line("started with pid", timeout=60)
            pids.append(int(STARTED_PID.search(line)[1]))
            return pids[-1]
        return launch, next_start

    yield start
    # roslaunch first, so that it cannot start another bridge; then whatever it left behind.
    for launch in launches:
        launch.stop(signal.SIGINT)
    for pid in pids:
        try:
            if alive(pid) and os.readlink(f"/proc/{pid}/exe") == exe:
                os.kill(pid, signal.SIGKILL)
        except OSError:  # gone meanwhile
            pass


# roslaunch's line for a node that ended with status 0; any other status reads "process has
# died [pid N, exit code S, cmd ...]" on standard error instead.
CLEAN_EXIT = "[pelmar_bridge-1] process has finished cleanly"


@pytest.mark.parametrize("failed_attempts", [0, 2],
                         ids=["new server before the respawn", "new server after failed attempts"])
def test_roslaunch_respawn_links_the_new_bridge_to_a_new_server(launched, servers, own_env,
                                                                  bridges, failed_attempts):
    port = free_port()
    first = servers(port)
    peer = Peer(bridges, own_env)
    # 2 s between a bridge's end and the next start: time enough to start the new server in.
    launch, next_start = launched(f"ws://127.0.0.1:{port}/", respawn_delay=2)
    first_pid = next_start()
    assert first.connected.wait(30), "the first bridge did not connect"
    link_both_ways(first, peer)
    relay_both_ways(first, peer, b"first")

    first.close()  # the server goes away: its close frame ends the link, and the process
    if not failed_attempts:
        second = servers(port)  # up before roslaunch can start the bridge again
    launch.wait_for_line(CLEAN_EXIT, timeout=20)
    wait_until(lambda: not alive(first_pid), timeout=5, what="the first bridge to end")
    launch.wait_for_line("WebSocket disconnected", stream="stderr", timeout=5)
    assert link_lines("".join(launch.text["stderr"])) == END_LINES["close"]

    for _ in range(failed_attempts):
        launch.wait_for_line("[pelmar_bridge-1] restarting process", timeout=15)
        next_start()
        launch.wait_for_line("Error during websocket handshake: ", stream="stderr", timeout=15)
        # A refused connection ends with status 0 too, and roslaunch starts the bridge again.
        launch.wait_for_line(CLEAN_EXIT, timeout=15)
    if failed_attempts:
        second = servers(port)
    launch.wait_for_line("[pelmar_bridge-1] restarting process", timeout=15)
    last_pid = next_start()
    assert second.connected.wait(30), "the respawned bridge did not connect to the new server"
    link_both_ways(second, peer)
    relay_both_ways(second, peer, b"second")
    assert alive(last_pid)

    # roslaunch stops what it started: SIGINT reaches the bridge, which sends no close frame.
    launch.proc.send_signal(signal.SIGINT)
    launch.wait(timeout=40)
    assert second.disconnected.wait(15)
    assert second.ws.close_code == 1006
    started = {int(m[1]) for m in STARTED_PID.finditer("".join(launch.text["stdout"]))}
    assert len(started) == 2 + failed_attempts and {first_pid, last_pid} <= started
    wait_until(lambda: not any(alive(p) for p in started), timeout=5,
               what="every bridge roslaunch started to end")
    err = "".join(launch.text["stderr"])
    assert err.count("Error during websocket handshake: ") == failed_attempts
    assert "process has died" not in err  # every run before the SIGINT ended with status 0


def test_master_restart_keeps_the_live_link_and_a_new_bridge_starts_on_the_new_master(
        own_master, own_env, bridges, tmp_path):
    servers = [WsServer(), WsServer()]
    try:
        own_master.set_param("/pelmar_bridge/url", f"ws://127.0.0.1:{servers[0].port}/")
        old_peer = Peer(bridges, own_env)
        b = bridges(own_env)
        assert servers[0].connected.wait(15), "the bridge did not connect"
        link_both_ways(servers[0], old_peer)

        own_master.proc.kill()
        own_master.proc.wait(10)
        assert not answers(own_master.uri)
        two_pings(servers[0], "two pings with the master gone")  # the link's timers run on
        relay_both_ways(servers[0], old_peer, b"master gone")

        new_master = Master(tmp_path / "restarted-master-log", port=own_master.port)
        try:
            code, _, _ = new_master.api.getParam("/test", "/pelmar_bridge/url")
            assert code != 1, "the restarted master kept the old parameters"
            two_pings(servers[0], "two pings with the master back")
            relay_both_ways(servers[0], old_peer, b"master back")
            assert b.proc.poll() is None
            assert link_lines("".join(b.text["stderr"])) == []

            # The end of the run talks to the restarted master, which knows nothing of it.
            closed_at = time.monotonic()
            servers[0].call("close")
            status, _, err = b.wait(timeout=20)
            assert status == 0
            assert link_lines(err) == END_LINES["close"]
            print(f"ended {time.monotonic() - closed_at:.2f} s after the server's close")

            # A new bridge on the new master, with its parameters set again, and new peers.
            new_master.set_param("/pelmar_bridge/url", f"ws://127.0.0.1:{servers[1].port}/")
            new_peer = Peer(bridges, own_env)
            again = bridges(own_env)
            assert servers[1].connected.wait(15), "the new bridge did not connect"
            link_both_ways(servers[1], new_peer)
            relay_both_ways(servers[1], new_peer, b"new bridge")
            servers[1].call("close")
            status, _, err = again.wait(timeout=20)
            assert status == 0
            assert link_lines(err) == END_LINES["close"]
        finally:
            new_master.stop()
    finally:
        for s in servers:
            s.close()
