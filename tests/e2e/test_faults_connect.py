"""The connection attempt against servers that answer the upgrade wrongly or not at all."""
import http
import random
import time
from pathlib import Path

import pytest

from conftest import WsServer, strip_ansi
from hostile import HandshakeServer, accept_key, upgrade_reply

HANDSHAKE_ERROR = "Error during websocket handshake: "
TIMEOUT = "Connection timeout after 5s"


def log_messages(err):
    """(level, message) of every ROS console line on standard error."""
    out = []
    for line in strip_ansi(err).splitlines():
        level, _, rest = line.partition("] [")
        out.append((level.strip("[ "), rest.split("]: ", 1)[-1]))
    return out


def declined_by_library(status, body):
    """A websockets server that declines every upgrade with `status`."""
    return lambda: WsServer(process_request=lambda path, headers: (status, [], body))


def raw(respond):
    return lambda: HandshakeServer(respond)


def wrong_accept(conn, request):
    conn.sendall(upgrade_reply(request, accept=accept_key("AAAAAAAAAAAAAAAAAAAAAA==")))
    return "keep"


def garbage(conn, request):
    conn.sendall(b"SSH-2.0-OpenSSH_9.2\r\n" + random.Random(7).randbytes(4096) + b"\r\n\r\n")
    return "keep"


def with_header(header):
    """A right 101 that also carries `header`, which the bridge never asked for."""
    def respond(conn, request):
        conn.sendall(upgrade_reply(request)[:-2] + header.encode() + b"\r\n\r\n")
        return "keep"
    return respond


def half_then(action):
    def respond(conn, request):
        conn.sendall(upgrade_reply(request)[:40])  # the status line and part of a header
        return action
    return respond


# (case, server, what the single log line says: the client's reason after the handshake-error
# text, or the timeout line)
CASES = [
    ("403 from a WebSocket server", declined_by_library(http.HTTPStatus.FORBIDDEN, b"no\n"),
     "declined"),
    ("200 from a WebSocket server", declined_by_library(http.HTTPStatus.OK, b"hello\n"),
     "declined"),
    ("101 with a wrong Sec-WebSocket-Accept", raw(wrong_accept), "Sec-WebSocket-Accept"),
    ("101 with an extension never offered",
     raw(with_header("Sec-WebSocket-Extensions: permessage-deflate")), ""),
    ("101 with a subprotocol never offered", raw(with_header("Sec-WebSocket-Protocol: chat")),
     ""),
    ("garbage instead of HTTP", raw(garbage), ""),
    ("reset after the request", raw(lambda conn, request: "reset"), "reset"),
    ("closed after the request without an answer", raw(lambda conn, request: "fin"),
     "end of stream"),
    ("reset in the middle of the answer", raw(half_then("reset")), "reset"),
    ("half an answer, then silence", raw(half_then("keep")), TIMEOUT),
]


@pytest.mark.parametrize("case, make_server, reason", CASES, ids=[c[0] for c in CASES])
def test_failed_upgrade_ends_quietly_with_status_0(params, bridge_env, bridges, master, case,
                                                   make_server, reason):
    outcome = "timeout" if reason == TIMEOUT else "error"
    server = make_server()
    try:
        params.set_param("/pelmar_bridge/url", f"ws://127.0.0.1:{server.port}/up")
        b = bridges(bridge_env)
        if outcome == "timeout":
            # While the attempt lasts, the bridge has no topic of its own.
            b.wait_for_line("Loaded param")
            time.sleep(3)
            publishers, subscribers, _ = master.api.getSystemState("/test")[2]
            for topic, nodes in publishers + subscribers:
                assert not (topic in ("/ws_up", "/ws_down") and "/pelmar_bridge" in nodes)
        status, out, err = b.wait(timeout=20)
    finally:
        server.close()

    assert status == 0, case
    messages = log_messages(err)
    assert len(messages) == 1, (case, err)  # nothing else on standard error: no crash message
    level, message = messages[0]
    assert level == "ERROR"
    if outcome == "timeout":
        assert message == TIMEOUT, case
    else:
        assert message.startswith(HANDSHAKE_ERROR) and len(message) > len(HANDSHAKE_ERROR), case
        assert reason.lower() in message.lower(), (case, message)
    assert "Connected to" not in out
    assert not list(Path(bridge_env["TMPDIR"]).iterdir())  # no crash report

    if isinstance(server, HandshakeServer):
        assert server.request.startswith(b"GET /up HTTP/1.1\r\n"), case
        # Nothing follows a failed upgrade: no frame, no ping, no close frame.
        assert server.after_request == b"", (case, server.after_request[:64])
        if outcome == "timeout":
            assert server.closed_at is not None, "the attempt's socket was left open"
            assert server.closed_at - server.answered_at >= 4.0  # not before the limit
