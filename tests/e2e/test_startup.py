"""Start-up of the real bridge binary: output, parameters, the connection attempt, exit statuses."""
import signal
import socket
import time
from pathlib import Path

import pytest

from conftest import BRIDGE, strip_ansi

ENGLISH = ["ROS initialization started.", "ROS initialization finished."]
CHINESE = ["ROS初始化开始。", "ROS初始化完成。"]
LOADED_DEFAULTS = 'Loaded param Params { read_only: false, url: "" }'


def closed_port():
    """A loopback port with nothing listening on it."""
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def info_line(text, message):
    """The ROS console line for an INFO message, colour removed."""
    for line in strip_ansi(text).splitlines():
        if line.startswith("[ INFO] [") and line.endswith("]: " + message):
            return line
    raise AssertionError(f"no INFO line {message!r} in:\n{text}")


@pytest.mark.parametrize("lang, language_line, texts", [
    (None, "Setting language to en-US because LANG is not set", ENGLISH),
    ("zh_CN.UTF-8", "Setting language to zh-CN because LANG=zh_CN.UTF-8", CHINESE),
    ("", "Setting language to en-US because LANG=", ENGLISH),
])
def test_startup_output_in_order_with_defaults(params, bridge_env, bridges, lang, language_line,
                                               texts):
    if lang is not None:
        bridge_env["LANG"] = lang
    status, out, err = bridges(bridge_env).wait()
    assert status == 0
    lines = out.splitlines()
    assert lines[:5] == [language_line, "", texts[0], texts[1], ""]
    assert strip_ansi(lines[5]).endswith("]: " + LOADED_DEFAULTS)
    assert lines[6:] == [""]
    # An empty url cannot be used: the attempt fails at once and the process ends with 0.
    assert "Error during websocket handshake: URL error: no scheme in the URL" in err


def test_status_lines_are_green_only_when_colour_is_on(params, bridge_env, bridges):
    _, plain, _ = bridges(bridge_env).wait()
    assert "\x1b[32m" not in plain
    bridge_env["CLICOLOR_FORCE"] = "1"
    _, coloured, _ = bridges(bridge_env).wait()
    for text in ["Setting language to en-US because LANG is not set", *ENGLISH]:
        assert f"\x1b[32m{text}\x1b[0m\n" in coloured


def test_refused_connection_fails_at_once(params, bridge_env, bridges):
    params.set_param("/pelmar_bridge/url", f"ws://127.0.0.1:{closed_port()}/")
    b = bridges(bridge_env)
    status, _, err = b.wait()
    assert status == 0
    assert "Error during websocket handshake: Connection refused" in strip_ansi(err)
    assert "timeout" not in err
    assert b.elapsed < 4  # well inside the 5 s limit: a refusal is not a timeout


def test_server_that_never_upgrades_times_out_after_5s(params, bridge_env, bridges,
                                                       silent_server):
    params.set_param("/pelmar_bridge/url", f"ws://127.0.0.1:{silent_server.port}/")
    b = bridges(bridge_env)
    status, _, err = b.wait(timeout=20)
    assert status == 0
    assert "]: Connection timeout after 5s" in strip_ansi(err)
    assert silent_server.received.startswith(b"GET / HTTP/1.1\r\n")  # the upgrade was asked for
    assert silent_server.closed_at is not None, "the attempt's socket was left open"
    assert 4.9 <= silent_server.closed_at - silent_server.accepted_at <= 6.5


def test_name_resolution_counts_toward_the_5s_limit(params, bridge_env, bridges):
    # A resolver that takes 8 s to answer: the attempt gives up at 5 s all the same.
    bridge_env["LD_PRELOAD"] = str(Path(BRIDGE).parent / "libslow_getaddrinfo.so")
    params.set_param("/pelmar_bridge/url", "ws://slow.invalid:9/")
    b = bridges(bridge_env)
    b.wait_for_line("Loaded param")
    started = time.monotonic()
    b.wait_for_line("]: Connection timeout after 5s", stream="stderr", timeout=15)
    assert 4.5 <= time.monotonic() - started <= 6.5
    status, _, err = b.wait(timeout=20)
    assert status == 0
    assert "handshake" not in err
    # The process does not wait for the resolver, which answers only after 8 s.
    assert time.monotonic() - started < 7.5


@pytest.mark.parametrize("url, error", [
    ("", "URL error: no scheme in the URL"),
    # A plaintext server behind a wss:// URL: its answer is no TLS record.
    ("wss://127.0.0.1:{port}/", "wrong version number"),
    ("http://127.0.0.1:{port}/", "URL error: URL scheme not supported"),
    ("ws:///path-without-host", "URL error: no host name in the URL"),
    ("ws://127.0.0.1:99999/", "URL error: invalid port"),
])
def test_unusable_url_is_a_handshake_error(params, bridge_env, bridges, ws_server, url, error):
    params.set_param("/pelmar_bridge/url", url.format(port=ws_server.port))
    status, _, err = bridges(bridge_env).wait()
    assert status == 0
    assert "]: Error during websocket handshake: " + error in strip_ansi(err)
    assert not ws_server.connected.is_set()


def test_successful_connection_keeps_path_and_query(params, bridge_env, bridges, ws_server):
    url = f"ws://127.0.0.1:{ws_server.port}/robot/7?token=abc&x=%20y"
    params.set_param("/pelmar_bridge/url", url)
    b = bridges(bridge_env)
    b.wait_for_line("Connected to:")
    ws_server.call("close")  # the link lasts as long as the server keeps it
    status, out, _ = b.wait()
    assert status == 0
    info_line(out, f"Connected to: {url} successfully")
    assert ws_server.paths == ["/robot/7?token=abc&x=%20y"]


def test_password_in_url_is_masked_in_the_log(params, bridge_env, bridges, ws_server):
    params.set_param("/pelmar_bridge/url", f"ws://bridge:s3cret@127.0.0.1:{ws_server.port}/p")
    b = bridges(bridge_env)
    b.wait_for_line("Connected to:")
    ws_server.call("close")
    status, out, err = b.wait()
    assert status == 0
    shown = f"ws://bridge:***@127.0.0.1:{ws_server.port}/p"
    info_line(out, f'Loaded param Params {{ read_only: false, url: "{shown}" }}')
    info_line(out, f"Connected to: {shown} successfully")
    assert "s3cret" not in out + err


@pytest.mark.parametrize("args, env, private", [
    ((), {"ROS_NAMESPACE": "/robot1"}, "/robot1/pelmar_bridge"),
    (("__ns:=/robot2",), {}, "/robot2/pelmar_bridge"),
    (("__ns:=/robot2", "__name:=bridge_b"), {}, "/robot2/bridge_b"),
])
def test_private_parameters_win_over_the_absolute_ones(params, bridge_env, bridges, args, env,
                                                       private):
    # Each parameter is looked up at the node's private name first, then at /pelmar_bridge/...
    params.set_param("/pelmar_bridge/url", "ws://127.0.0.1:1/absolute")
    params.set_param(f"{private}/url", "ws://127.0.0.1:1/private")
    params.set_param("/pelmar_bridge/read_only", "true")  # no private one: the absolute one
    bridge_env.update(env)
    status, out, _ = bridges(bridge_env, args).wait()
    assert status == 0
    info_line(out, 'Loaded param Params { read_only: true, url: "ws://127.0.0.1:1/private" }')


def test_node_in_a_namespace_reads_the_absolute_parameters_when_it_has_no_private_ones(
        params, bridge_env, bridges):
    params.set_param("/pelmar_bridge/url", "ws://127.0.0.1:1/absolute")
    bridge_env["ROS_NAMESPACE"] = "/robot1"
    status, out, _ = bridges(bridge_env).wait()
    assert status == 0
    info_line(out, 'Loaded param Params { read_only: false, url: "ws://127.0.0.1:1/absolute" }')


@pytest.mark.parametrize("name, value, error", [
    ("read_only", 1, 'RosError("Parameter [/pelmar_bridge/read_only] has the wrong type: '
                     'expected a boolean, found int")'),
    ("url", 5, 'RosError("Parameter [/pelmar_bridge/url] has the wrong type: '
               'expected a string, found int")'),
])
def test_parameter_of_wrong_type_is_fatal(params, bridge_env, bridges, name, value, error):
    params.set_param(f"/pelmar_bridge/{name}", value)
    status, out, err = bridges(bridge_env).wait()
    assert status == 1  # the crash handler ends it
    assert error in err
    assert ENGLISH[1] not in out


@pytest.mark.parametrize("master_uri, error", [
    ("http://127.0.0.1:{port}/", "Could not contact the ROS master at [http://127.0.0.1:{port}/]"),
    (None, "ROS_MASTER_URI is not defined in the environment"),
])
def test_no_master_stops_after_the_start_line(bridge_env, bridges, master_uri, error):
    port = closed_port()
    if master_uri is None:
        del bridge_env["ROS_MASTER_URI"]
    else:
        bridge_env["ROS_MASTER_URI"] = master_uri.format(port=port)
    b = bridges(bridge_env)
    status, out, err = b.wait()
    assert status == 1
    assert out.splitlines()[-1] == ENGLISH[0]
    assert f'RosError("{error.format(port=port)}")' in err
    assert b.elapsed < 10


@pytest.mark.parametrize("sig", [signal.SIGTERM, signal.SIGINT, signal.SIGHUP])
def test_signal_while_the_node_starts_ends_with_255(bridge_env, bridges, silent_server, sig):
    # A "master" that accepts the connection and never answers keeps the node starting.
    bridge_env["ROS_MASTER_URI"] = f"http://127.0.0.1:{silent_server.port}/"
    b = bridges(bridge_env)
    b.wait_for_line(ENGLISH[0])
    b.proc.send_signal(sig)
    status, out, err = b.wait(timeout=10)
    assert status == 255
    assert ENGLISH[1] not in out
    assert err == ""


def test_signal_during_the_connection_attempt_ends_with_255(params, bridge_env, bridges,
                                                           silent_server):
    params.set_param("/pelmar_bridge/url", f"ws://127.0.0.1:{silent_server.port}/")
    b = bridges(bridge_env)
    b.wait_for_line("Loaded param")
    b.proc.send_signal(signal.SIGINT)
    status, _, err = b.wait(timeout=10)
    assert status == 255
    assert "timeout" not in err
