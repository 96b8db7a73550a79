"""Non-ASCII text with the real binary: the URL as configured in the log lines on the console and
on /rosout, and percent-encoded in the request the WebSocket server receives."""
import asyncio
import time
import xmlrpc.client

import pytest
from rosgraph_msgs.msg import Log

from conftest import WsServer, strip_ansi, wait_until


@pytest.fixture
def rosout(rospy_node):
    """The texts of the bridge's messages on /rosout, in the order they arrive."""
    texts = []
    sub = rospy_node.Subscriber(
        "/rosout", Log, lambda m: texts.append(m.msg) if m.name == "/pelmar_bridge" else None)
    yield texts
    sub.unregister()


def console_line(out, message):
    """The INFO line of the bridge's standard output whose message is exactly `message`."""
    for line in strip_ansi(out).splitlines():
        if line.startswith("[ INFO] [") and line.endswith("]: " + message):
            return line
    raise AssertionError(f"no INFO line {message!r} in:\n{out}")


def has_rosout_link(master, node, subscriber):
    """Whether `node` publishes /rosout to `subscriber` by now, as its own bus information says."""
    code, _, uri = master.api.lookupNode("/test", node)
    if code != 1:
        return False
    _, _, links = xmlrpc.client.ServerProxy(uri).getBusInfo("/test")
    return any(link[1:3] == [subscriber, "o"] and link[4] == "/rosout" for link in links)


@pytest.mark.parametrize("suffix, request_target, env", [
    ("/gr\u00fc\u00dfe?q=\u00fc", "/gr%C3%BC%C3%9Fe?q=%C3%BC", {}),
    # 3- and 4-byte characters, a fragment (not sent), and a C locale asked for by the user.
    ("/\u65e5\u672c/\U0001F600?\u00e4=\u20ac#t\u00e9",
     "/%E6%97%A5%E6%9C%AC/%F0%9F%98%80?%C3%A4=%E2%82%AC", {"LC_ALL": "C"}),
], ids=["latin", "cjk-emoji-fragment-c-locale"])
def test_non_ascii_url_is_logged_as_written_and_sent_percent_encoded(
        params, bridge_env, bridges, rospy_node, rosout, suffix, request_target, env):
    async def hold_handshake(path, headers):
        # /rosout is not latched for a subscriber that connects late: what the bridge logs before
        # the connection is up never reaches it ("Loaded param" comes right after the node
        # starts). The bridge allows 5 s for the whole handshake.
        deadline = time.monotonic() + 4
        while (not has_rosout_link(params, "/pelmar_bridge", rospy_node.get_name())
               and time.monotonic() < deadline):
            await asyncio.sleep(0.02)
        return None

    server = WsServer(process_request=hold_handshake)
    try:
        url = f"ws://127.0.0.1:{server.port}{suffix}"
        loaded = f'Loaded param Params {{ read_only: false, url: "{url}" }}'
        connected = f"Connected to: {url} successfully"
        params.set_param("/pelmar_bridge/url", url)
        bridge_env.update(env)
        b = bridges(bridge_env)
        wait_until(lambda: server.connected.is_set() or b.proc.poll() is not None,
                   what="the connection")
        assert server.connected.is_set(), "no connection:\n" + "".join(b.text["stderr"])
        wait_until(lambda: any(t.startswith("Connected to: ") for t in rosout),
                   what="the Connected line on /rosout")
        server.call("close")  # the link lasts as long as the server keeps it
        status, out, err = b.wait()
    finally:
        server.close()

    assert status == 0, err
    console_line(out, loaded)
    console_line(out, connected)
    assert connected in rosout, rosout
    assert server.paths == [request_target]
