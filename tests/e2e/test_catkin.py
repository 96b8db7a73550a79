"""The package in a catkin workspace: built with catkin_make, started with rosrun and roslaunch
from the devel space and from the install space."""
import os
import re
import signal
import subprocess

import pytest

from conftest import ROOT, wait_until

# catkin's scripts run under Debian's Python, which has catkin_pkg; another python3 first on PATH
# would be the one CMake picks for the workspace.
DEBIAN_PATH = "/usr/bin:/bin:" + os.environ.get("PATH", "")
STARTED_PID = re.compile(r"process\[[^\]]*pelmar_bridge-\d+\]: started with pid \[(\d+)\]")


def catkin_env():
    """The environment of a fresh shell: no ROS workspace sourced."""
    env = {k: v for k, v in os.environ.items()
           if not k.startswith(("ROS_", "CATKIN_")) and
           k not in ("CMAKE_PREFIX_PATH", "PKG_CONFIG_PATH", "PYTHONPATH", "LD_LIBRARY_PATH")}
    env["PATH"] = DEBIAN_PATH
    return env


def run_catkin_make(ws, *args):
    result = subprocess.run(["catkin_make", "-C", str(ws), "-j2", *args], env=catkin_env(),
                            capture_output=True, text=True, timeout=540)
    assert result.returncode == 0, (f"catkin_make {' '.join(args)} failed:\n"
                                    + result.stdout[-6000:] + result.stderr[-6000:])


@pytest.fixture(scope="module")
def workspace(tmp_path_factory):
    """A workspace whose src/ holds this repository, built to devel/ and installed to install/."""
    ws = tmp_path_factory.mktemp("catkin_ws")
    (ws / "src").mkdir()
    (ws / "src" / "pelmar_bridge").symlink_to(ROOT, target_is_directory=True)
    run_catkin_make(ws)
    run_catkin_make(ws, "install")
    return ws


def alive(pid):
    """Whether the process runs (a zombie waiting to be reaped has ended)."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except FileNotFoundError:
        return False


# (space, tool): each way a ROS user starts the node from a workspace.
CASES = [("devel", "roslaunch"), ("devel", "rosrun"),
         ("install", "roslaunch"), ("install", "rosrun")]


@pytest.mark.parametrize("space,tool", CASES)
def test_workspace_node_connects(workspace, space, tool, params, bridge_env, bridges, ws_server):
    path = f"/{space}-{tool}"
    url = f"ws://127.0.0.1:{ws_server.port}{path}"
    start = {"roslaunch": f"roslaunch pelmar_bridge pelmar_bridge.launch url:={url}",
             "rosrun": f"rosrun pelmar_bridge pelmar_bridge _url:={url}"}[tool]
    env = {**bridge_env, "PATH": DEBIAN_PATH, "PYTHONUNBUFFERED": "1"}
    for name in ("CMAKE_PREFIX_PATH", "PKG_CONFIG_PATH", "LD_LIBRARY_PATH"):
        env.pop(name, None)
    setup = workspace / space / "setup.bash"
    proc = bridges(env, command=["bash", "-c", f"source {setup} && exec {start}"])

    if tool == "roslaunch":
        line = proc.wait_for_line("started with pid", timeout=30)
        started = STARTED_PID.search(line)
        assert started, line
        node_pid = int(started[1])
    else:
        node_pid = proc.proc.pid  # rosrun execs the node in the process bash became
    try:
        proc.wait_for_line("Connected to:", timeout=30)
        assert ws_server.connected.wait(15)
        assert ws_server.paths == [path]
        # The node is the executable of this space, not one found elsewhere.
        expected = workspace / space / "lib" / "pelmar_bridge" / "pelmar_bridge"
        assert os.readlink(f"/proc/{node_pid}/exe") == os.path.realpath(expected)

        proc.stop(signal.SIGINT)  # roslaunch stops what it started
        wait_until(lambda: not alive(node_pid), timeout=15, what="the node to end")
        assert ws_server.disconnected.wait(15)
    finally:
        if alive(node_pid):
            os.kill(node_pid, signal.SIGKILL)
