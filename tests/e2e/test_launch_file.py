"""launch/pelmar_bridge.launch, installed the way a ROS user installs the bridge."""
import signal
import subprocess
from pathlib import Path

from conftest import BRIDGE


def test_launch_file_sets_typed_absolute_parameters(params, bridge_env, bridges, tmp_path):
    build = Path(BRIDGE).parent
    prefix = tmp_path / "prefix"
    subprocess.run(["cmake", "--install", str(build), "--prefix", str(prefix)], check=True,
                   capture_output=True, timeout=60)
    env = {**bridge_env, "ROS_PACKAGE_PATH": str(prefix / "share"),
           "CMAKE_PREFIX_PATH": str(prefix), "ROS_NAMESPACE": "/robot1",
           "PYTHONUNBUFFERED": "1"}
    launch = bridges(env, command=["roslaunch", "pelmar_bridge", "pelmar_bridge.launch",
                                   "url:=ws://127.0.0.1:1/launched", "read_only:=true"])
    launch.wait_for_line(
        'Loaded param Params { read_only: true, url: "ws://127.0.0.1:1/launched" }', timeout=60)
    launch.wait_for_line("process has finished cleanly", timeout=30)
    launch.stop(signal.SIGINT)  # roslaunch stops what it started
