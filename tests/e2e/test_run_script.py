"""scripts/run: parameters set with their exact types, a private master when none answers."""
import re
import subprocess
import xmlrpc.client

from conftest import BRIDGE, ROOT, stop_process, strip_ansi

RUN = str(ROOT / "scripts" / "run")


def run_script(env, *args, server=None):
    """Runs scripts/run; with a server, ends the link by closing it once the bridge connected."""
    env = {"PELMAR_BRIDGE_BIN": BRIDGE, **env}
    proc = subprocess.Popen([RUN, *args], env=env, stdin=subprocess.DEVNULL,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        if server is not None:
            assert server.connected.wait(60), "the bridge did not connect"
            server.call("close")
        out, err = proc.communicate(timeout=120)
    finally:
        stop_process(proc)
    return subprocess.CompletedProcess(proc.args, proc.returncode, out, err)


def test_uses_the_running_master_and_sets_typed_parameters(params, bridge_env, ws_server):
    url = f"ws://127.0.0.1:{ws_server.port}/run?x=1"
    r = run_script(bridge_env, url, "--read-only", server=ws_server)
    assert r.returncode == 0, r.stderr
    out = strip_ansi(r.stdout)
    assert f'Loaded param Params {{ read_only: true, url: "{url}" }}' in out
    assert f"Connected to: {url} successfully" in out
    assert "private" not in r.stderr
    assert params.api.getParam("/test", "/pelmar_bridge/read_only")[2] is True


def test_starts_and_stops_a_private_master_when_none_answers(bridge_env, ws_server):
    bridge_env["ROS_MASTER_URI"] = "http://127.0.0.1:1/"
    url = f"ws://127.0.0.1:{ws_server.port}/"
    r = run_script(bridge_env, url, server=ws_server)
    assert r.returncode == 0, r.stderr
    started = re.search(r"starting a private one at (http://127\.0\.0\.1:\d+/)", r.stderr)
    assert started, r.stderr
    assert f"Connected to: {url} successfully" in strip_ansi(r.stdout)
    try:
        xmlrpc.client.ServerProxy(started.group(1)).getPid("/test")
        raise AssertionError("the private master is still running")
    except OSError:
        pass


def test_passes_on_the_exit_status_and_rejects_bad_arguments(params, bridge_env, tmp_path):
    assert run_script(bridge_env).returncode == 2
    assert run_script(bridge_env, "ws://x/", "--bogus").returncode == 2
    fake = tmp_path / "fake_bridge"
    fake.write_text("#!/bin/sh\nexit 7\n")
    fake.chmod(0o755)
    r = subprocess.run([RUN, "ws://x/"], env={**bridge_env, "PELMAR_BRIDGE_BIN": str(fake)},
                       stdin=subprocess.DEVNULL, capture_output=True, timeout=60)
    assert r.returncode == 7
