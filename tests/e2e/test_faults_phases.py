"""Faults in each phase of a run: the master going away, signals, an unusable standard output,
a temporary directory that cannot take the crash report."""
import os
import signal
import time
import tomllib
from pathlib import Path

import pytest

from conftest import BRIDGE, ROS_SIDE_HARNESS, SilentServer, WsServer
from hostile import MasterProxy
from test_crash import KEYS, WRONG_TYPE, english
from test_link import END_LINES, link_lines

CRASH_HEADER = "pelmar_bridge had a problem and crashed with reason: \n\n"


def registered(master, node="/pelmar_bridge"):
    """The bridge topics that `master` lists `node` on, as (publisher topics, subscribed ones)."""
    publishers, subscribers, _ = master.api.getSystemState("/test")[2]
    return ({t for t, nodes in publishers if node in nodes and t in ("/ws_up", "/ws_down")},
            {t for t, nodes in subscribers if node in nodes and t in ("/ws_up", "/ws_down")})


def wait_for(condition, what, timeout=15):
    deadline = time.monotonic() + timeout
    while not condition():
        assert time.monotonic() < deadline, f"timed out waiting for {what}"
        time.sleep(0.05)


@pytest.fixture
def run(own_master, bridge_env, bridges):
    """Starts the bridge (or `command`) on the test's own master, through a MasterProxy with
    `rules` when given; the server is a WsServer unless one is passed."""
    made = []

    def start(rules=None, server=None, on_vanish=None, command=None, stdout=None):
        server = server or WsServer()
        proxy = MasterProxy(own_master.uri, rules, on_vanish) if rules else None
        made.append((server, proxy))
        own_master.set_param("/pelmar_bridge/url", f"ws://127.0.0.1:{server.port}/")
        bridge_env["ROS_MASTER_URI"] = proxy.uri if proxy else own_master.uri
        return bridges(bridge_env, command=command, stdout=stdout), server, proxy

    yield start
    for server, proxy in made:
        if proxy:
            proxy.stop()
        server.close()


def crash_message(err):
    """The failure text of the crash message at the end of standard error, and what precedes
    the message."""
    before, header, rest = err.rpartition(CRASH_HEADER)
    assert header, f"no crash message in:\n{err}"
    return rest.split("\n", 1)[0], before


@pytest.mark.parametrize("tmpdir", ["writable", "a regular file"])
def test_master_gone_while_subscribing_to_ws_down_is_fatal(run, own_master, bridge_env, tmpdir,
                                                            tmp_path):
    if tmpdir != "writable":
        bridge_env["TMPDIR"] = str(tmp_path / "not-a-directory")
        Path(bridge_env["TMPDIR"]).write_text("")
    b, server, proxy = run({("registerSubscriber", "/ws_down"): "vanish"},
                           on_vanish=own_master.stop)
    status, out, err = b.wait(timeout=30)
    assert proxy.reached.is_set()
    assert status == 1
    assert "Connected to: " in out
    failure, before = crash_message(err)
    assert failure.startswith("RosError(") and "/ws_down" in failure, failure
    assert "WebSocket" not in "".join(link_lines(before))  # the link did not end first
    if tmpdir == "writable":
        (report,) = Path(bridge_env["TMPDIR"]).glob("report-*.toml")
        assert err.endswith(english(failure, report))
        assert tomllib.loads(report.read_text())["cause"] == failure
    else:
        assert err.endswith(english(failure, "<Failed to store file to disk>"))
        # The report goes to standard error instead, right before the message.
        toml_text = before[before.index('name = "pelmar_bridge"'):]
        report = tomllib.loads(toml_text)
        assert list(report) == KEYS and report["cause"] == failure


def test_master_gone_while_advertising_ws_up_read_only_leaves_the_link_up(run, own_master):
    # roscpp reports no error when the registration of a publisher fails: nothing is fatal, and
    # the link goes on (with a publisher no new subscriber can find).
    own_master.set_param("/pelmar_bridge/read_only", True)
    b, server, proxy = run({("registerPublisher", "/ws_up"): "vanish"}, on_vanish=own_master.stop)
    assert proxy.reached.wait(15)
    gone_at = time.monotonic()
    wait_for(lambda: sum(p > gone_at for p in server.pongs) >= 2 or b.proc.poll() is not None,
             "two pongs after the master went")
    assert b.proc.poll() is None
    server.call("close")
    status, _, err = b.wait(timeout=15)
    assert status == 0
    assert link_lines(err) == END_LINES["close"]
    assert CRASH_HEADER not in err


def test_link_ending_while_ws_up_is_advertised_waits_for_it_then_ends_with_0(run, bridge_env):
    b, server, proxy = run({("registerPublisher", "/ws_up"): "hold"})
    assert proxy.reached.wait(15)
    server.call("close")
    b.wait_for_line("WebSocket disconnected", stream="stderr")
    time.sleep(1)
    assert b.proc.poll() is None  # the end of the run waits for the advertising job
    proxy.release()
    status, _, err = b.wait(timeout=20)
    assert status == 0
    assert link_lines(err) == END_LINES["close"]
    assert CRASH_HEADER not in err
    assert not list(Path(bridge_env["TMPDIR"]).iterdir())


def test_watchdog_ending_the_link_while_a_message_waits_for_ws_up(run, bridge_env):
    # The first message waits for /ws_up to be advertised, so pongs are not read meanwhile and
    # the watchdog ends the link: the read must stop there, not start again on the open socket.
    b, server, proxy = run({("registerPublisher", "/ws_up"): "hold"})
    assert proxy.reached.wait(15)
    server.send(b"waits for /ws_up")
    b.wait_for_line("WebSocket timeout: no activity for 5s", stream="stderr", timeout=15)
    b.wait_for_line("WebSocket disconnected", stream="stderr", timeout=5)
    proxy.release()
    status, _, err = b.wait(timeout=20)
    assert status == 0
    assert link_lines(err) == END_LINES["timeout"]
    assert CRASH_HEADER not in err


def test_master_killed_during_the_link_changes_nothing(run, own_master, bridge_env, bridges):
    listener_env = dict(bridge_env, ROS_MASTER_URI=own_master.uri)
    listener = bridges(listener_env, command=[ROS_SIDE_HARNESS, "listen", "/ws_up"])
    b, server, _ = run()
    for _ in range(100):  # /ws_up is not latched: probe until the listener hears the bridge
        server.send(b"\xaa")
        try:
            listener.next_line(timeout=0.2)
            break
        except AssertionError:
            pass
    else:
        raise AssertionError("nothing reached /ws_up")
    own_master.stop()
    for i in range(3):
        server.send(b"after %d" % i)
    heard = []
    while len(heard) < 3:
        line = listener.next_line(timeout=15)
        if not line.endswith(" aa"):  # probes may still be on their way
            heard.append(bytes.fromhex(line.split(" ")[2]))
    assert heard == [b"after 0", b"after 1", b"after 2"]
    server.call("close")
    status, _, err = b.wait(timeout=20)
    assert status == 0
    assert link_lines(err) == END_LINES["close"]
    assert CRASH_HEADER not in err


PHASES = ["connecting", "creating the topics", "live link", "shutting down"]
SIGNALS = [signal.SIGINT, signal.SIGTERM, signal.SIGHUP]


# SIGINT while connecting is covered in test_startup.py.
@pytest.mark.parametrize("phase, sig", [
    pytest.param(p, s, id=f"{p}-{s.name}") for p in PHASES for s in SIGNALS
    if (p, s) != ("connecting", signal.SIGINT)])
def test_signal_in_each_phase_ends_at_once_with_255(run, own_master, phase, sig):
    if phase == "connecting":
        silent = SilentServer()
        b, server, proxy = run(server=silent)
        b.wait_for_line("Loaded param")
        wait_for(lambda: silent.received, "the upgrade request")
    elif phase == "live link":
        b, server, proxy = run()
        b.wait_for_line("Connected to:")
        wait_for(lambda: registered(own_master) == ({"/ws_up"}, {"/ws_down"}), "the topics")
        wait_for(lambda: server.pongs, "a pong")
    else:
        b, server, proxy = run({("registerPublisher", "/ws_up"): "hold"})
        assert proxy.reached.wait(15)
        if phase == "shutting down":
            server.call("close")
            b.wait_for_line("WebSocket disconnected", stream="stderr")
    time.sleep(0.5)
    assert b.proc.poll() is None, phase
    shown = ("".join(b.text["stdout"]), "".join(b.text["stderr"]))
    b.proc.send_signal(sig)
    status, out, err = b.wait(timeout=10)
    assert status == 255, phase
    assert (out, err) == shown, "printed after the signal"
    if phase in ("creating the topics", "live link"):
        # No clean-up: no close frame goes to the server ...
        assert server.disconnected.wait(10)
        assert server.ws.close_code == 1006
    if phase == "live link":
        # ... and nothing is unregistered from the master.
        assert registered(own_master) == ({"/ws_up"}, {"/ws_down"})


# How standard output is made unusable: closed by the shell that starts the bridge (with stdin
# too, so that the bridge's own first descriptors land on 0 and 1), or a pipe whose reader is
# gone (a broken pipe).
STDOUTS = {
    "stdout closed": ["/bin/sh", "-c", 'exec "$0" >&-', BRIDGE],
    "stdin and stdout closed": ["/bin/sh", "-c", 'exec "$0" <&- >&-', BRIDGE],
    "stdout a pipe without a reader": None,
}


@pytest.mark.parametrize("case", list(STDOUTS))
def test_unusable_stdout_does_not_stop_the_bridge(run, case):
    command, stdout = STDOUTS[case], None
    if command is None:
        read_end, stdout = os.pipe()
        os.close(read_end)
    try:
        b, server, _ = run(command=command, stdout=stdout)
    finally:
        if stdout is not None:
            os.close(stdout)
    wait_for(lambda: server.connected.is_set() or b.proc.poll() is not None, "a connection")
    assert server.connected.is_set(), f"no connection; the bridge ended with {b.proc.poll()}"
    wait_for(lambda: server.pongs, "a pong")
    server.call("close")
    status, _, err = b.wait(timeout=15)
    assert status != -signal.SIGPIPE
    assert status == 0
    assert link_lines(err) == END_LINES["close"]
    assert CRASH_HEADER not in err


@pytest.mark.parametrize("tmpdir", ["a regular file", "/proc"])
def test_unwritable_tmpdir_at_start_up_crash_prints_the_report_first(params, bridge_env, bridges,
                                                                     tmp_path, tmpdir):
    # Permission bits do not stop root: these directories cannot be written by anyone.
    if tmpdir == "a regular file":
        path = tmp_path / "not-a-directory"
        path.write_text("")
        tmpdir = str(path)
    bridge_env["TMPDIR"] = tmpdir
    params.set_param("/pelmar_bridge/read_only", 1)
    status, _, err = bridges(bridge_env).wait()
    assert status == 1
    message = english(WRONG_TYPE, "<Failed to store file to disk>")
    assert err.endswith("\n" + message)
    report = tomllib.loads(err[:-len(message) - 1])
    assert list(report) == KEYS and report["cause"] == WRONG_TYPE
