"""launch/pelmar_bridge.launch, installed the way a ROS user installs the bridge."""
import queue
import signal
import subprocess
from pathlib import Path

from std_msgs.msg import UInt8MultiArray

from conftest import BRIDGE, wait_until


def installed_env(bridge_env, tmp_path):
    """The environment of a ROS user who installed the package into a prefix of their own."""
    build = Path(BRIDGE).parent
    prefix = tmp_path / "prefix"
    subprocess.run(["cmake", "--install", str(build), "--prefix", str(prefix)], check=True,
                   capture_output=True, timeout=60)
    return {**bridge_env, "ROS_PACKAGE_PATH": str(prefix / "share"),
            "CMAKE_PREFIX_PATH": str(prefix), "PYTHONUNBUFFERED": "1"}


def test_launch_file_sets_typed_parameters(params, bridge_env, bridges, tmp_path):
    env = {**installed_env(bridge_env, tmp_path), "ROS_NAMESPACE": "/robot1"}
    launch = bridges(env, command=["roslaunch", "pelmar_bridge", "pelmar_bridge.launch",
                                   "url:=ws://127.0.0.1:1/launched", "read_only:=true"])
    launch.wait_for_line(
        'Loaded param Params { read_only: true, url: "ws://127.0.0.1:1/launched" }', timeout=60)
    launch.wait_for_line("process has finished cleanly", timeout=30)
    launch.stop(signal.SIGINT)  # roslaunch stops what it started


def test_launch_file_names_the_node_and_its_topics(params, bridge_env, bridges, tmp_path,
                                                   ws_server, rospy_node):
    env = installed_env(bridge_env, tmp_path)
    received = queue.Queue()
    sub = rospy_node.Subscriber("/robot1/server_a/up", UInt8MultiArray, received.put)
    try:
        launch = bridges(env, command=[
            "roslaunch", "pelmar_bridge", "pelmar_bridge.launch", "name:=server_a",
            "ns:=/robot1", f"url:=ws://127.0.0.1:{ws_server.port}/a", "queue_size:=50",
            "ws_up:=/robot1/server_a/up", "ws_down:=/robot1/server_a/down"])
        launch.wait_for_line("Connection options: queue_size 50", timeout=60)
        assert ws_server.connected.wait(30)
        wait_until(lambda: (ws_server.send(b"a"), not received.empty())[1],
                   what="the server's messages on the remapped topic")
        assert rospy_node.get_param("/robot1/server_a/url") == f"ws://127.0.0.1:{ws_server.port}/a"
        launch.stop(signal.SIGINT)
    finally:
        sub.unregister()
