"""Secure connections (wss://) with the real binary: trust, client certificates, extra headers and
credentials, TLS failures, the link over TLS, and secrets kept out of every output."""
import asyncio
import base64
import random
from pathlib import Path

import pytest
from std_msgs.msg import UInt8MultiArray

from conftest import WsServer, multi_array, strip_ansi, wait_until
from hostile import CLOSE, MIB, client_frames, frame, upgrade_reply
from test_crash import english, read_report
from test_link import END_LINES, connect_up, link_lines, ws_up  # noqa: F401 (fixture)
from test_startup import info_line
from test_text import has_rosout_link, rosout  # noqa: F401 (fixture)
from tls_support import (RawTlsServer, StallingTlsServer, TlsWsServer, pki,  # noqa: F401
                         require_headers)

HANDSHAKE_ERROR = "]: Error during websocket handshake: "


@pytest.fixture
def serving():
    """Registers servers a test starts, and closes them at its end."""
    started = []

    def register(server):
        started.append(server)
        return server

    yield register
    for s in started:
        s.close()


def start_bridge(params, bridge_env, bridges, url, **extra):
    """Sets the url and any of the other /pelmar_bridge parameters given, and starts the bridge."""
    params.set_param("/pelmar_bridge/url", url)
    for name, value in extra.items():
        if value is not None:
            params.set_param(f"/pelmar_bridge/{name}", value)
    return bridges(bridge_env)


def connection_options(out):
    """The items of the "Connection options: " INFO line, or None without one."""
    lines = [line.split("]: Connection options: ", 1)[1]
             for line in strip_ansi(out).splitlines()
             if line.startswith("[ INFO] [") and "]: Connection options: " in line]
    assert len(lines) <= 1, lines
    return set(lines[0].split("; ")) if lines else None


def handshake_error(err):
    lines = [line for line in strip_ansi(err).splitlines() if HANDSHAKE_ERROR in line]
    assert len(lines) == 1 and lines[0].startswith("[ERROR] ["), err
    return lines[0].split(HANDSHAKE_ERROR, 1)[1]


def crash_cause(bridge_env, err):
    """The cause in the one crash report, after checking that standard error is the crash
    message for it."""
    reports = list(Path(bridge_env["TMPDIR"]).glob("report-*.toml"))
    assert len(reports) == 1, (reports, err)
    cause = read_report(reports[0])["cause"]
    assert err.endswith(english(cause, reports[0])), err
    return cause, reports[0].read_text()


def basic(user, password):
    return "Basic " + base64.b64encode(f"{user}:{password}".encode()).decode()


def close_and_check_the_end(server, b):
    """The server closes properly: the link ends as over ws, the bridge echoing the close."""
    server.call("close")
    status, out, err = b.wait(timeout=15)
    assert status == 0, err
    assert link_lines(err) == END_LINES["close"], err
    assert server.disconnected.wait(10)
    assert server.ws.close_code not in (None, 1006), server.ws.close_code
    return out, err


def test_wss_link_relays_both_ways_byte_exact(params, bridge_env, bridges, serving, pki,
                                              ws_up, rospy_node):
    server = serving(TlsWsServer(pki.server_context()))
    pub = rospy_node.Publisher("/ws_down", UInt8MultiArray, queue_size=50)
    try:
        b = start_bridge(params, bridge_env, bridges, f"wss://127.0.0.1:{server.port}/",
                         tls_ca_file=pki.ca_file)
        assert server.connected.wait(15), "".join(b.text["stderr"])
        connect_up(server, ws_up)
        _, received = ws_up
        rng = random.Random(5)
        # Sizes around a TLS record (16 KiB) and far beyond it.
        for payload in [b"\x00", rng.randbytes(16 * 1024 - 1), rng.randbytes(16 * 1024 + 1),
                        bytes(range(256)) * 4096 + b"end"]:
            server.send(payload)  # paced: each one arrives before the next is sent
            msg = received.get(timeout=30)
            assert [(d.label, d.size, d.stride) for d in msg.layout.dim] == [("", len(payload), 1)]
            assert bytes(msg.data) == payload

        wait_until(lambda: pub.get_num_connections() > 0, what="the bridge on /ws_down")
        down = [b"\x01\x02\x03", rng.randbytes(300_000), bytes(range(256)) * 100]
        for data in down:
            pub.publish(multi_array([], 0, data))
        for data in down:
            assert server.received.get(timeout=15) == data
        assert b.proc.poll() is None
    finally:
        pub.unregister()


@pytest.mark.parametrize("host, sent_names", [
    ("127.0.0.1", ([None], ["127.0.0.1"])),  # verified against the IP address SAN
    ("localhost", (["localhost"],)),          # the host name, sent as the server name too
], ids=["ip-address", "host-name"])
def test_ca_file_makes_the_private_ca_trusted(params, bridge_env, bridges, serving, pki, host,
                                              sent_names):
    server = serving(TlsWsServer(pki.server_context()))
    url = f"wss://{host}:{server.port}/robot/7?token=abc"
    b = start_bridge(params, bridge_env, bridges, url, tls_ca_file=pki.ca_file)
    b.wait_for_line("Connected to:")
    out, err = close_and_check_the_end(server, b)
    info_line(out, f'Loaded param Params {{ read_only: false, url: "{url}" }}')
    info_line(out, f"Connected to: {url} successfully")
    assert connection_options(out) == {f"tls_ca_file {pki.ca_file}"}
    assert server.paths == ["/robot/7?token=abc"]
    assert server.server_names in sent_names
    assert server.client_certs == [None]


FAILURES = [
    ("a CA the system store does not know",
     lambda pki: TlsWsServer(pki.server_context()), None,
     ["certificate verify failed", "unable to get local issuer certificate"]),
    ("a CA other than the CA file's",
     lambda pki: TlsWsServer(pki.server_context(pki.foreign_server)), "ca_file",
     ["certificate verify failed", "unable to get local issuer certificate"]),
    ("a certificate for another host",
     lambda pki: TlsWsServer(pki.server_context(pki.other_host)), "ca_file",
     ["certificate verify failed", "mismatch", "127.0.0.1"]),
    ("an expired certificate",
     lambda pki: TlsWsServer(pki.server_context(pki.expired)), "ca_file",
     ["certificate has expired"]),
    ("a client certificate required but none given",
     lambda pki: TlsWsServer(pki.server_context(client_ca=pki.ca)), "ca_file", []),
    ("a plaintext server", lambda pki: WsServer(), "ca_file", []),
]


@pytest.mark.parametrize("case, make_server, ca_file, reasons", FAILURES,
                         ids=[c[0] for c in FAILURES])
def test_tls_failure_while_connecting_is_a_handshake_error(params, bridge_env, bridges, serving,
                                                           pki, case, make_server, ca_file,
                                                           reasons):
    server = serving(make_server(pki))
    b = start_bridge(params, bridge_env, bridges, f"wss://127.0.0.1:{server.port}/",
                     tls_ca_file=pki.ca_file if ca_file else None)
    status, out, err = b.wait(timeout=20)
    assert status == 0, (case, err)
    reason = handshake_error(err)
    assert not reason.startswith("URL error"), (case, reason)
    if isinstance(server, TlsWsServer):
        assert server.server_names, "no ClientHello reached the server"
    for needle in reasons:
        assert needle in reason, (case, reason)
    assert "Connected to" not in out, case
    assert "timeout" not in err, (case, err)
    assert not server.connected.is_set(), case
    assert not list(Path(bridge_env["TMPDIR"]).iterdir()), case  # no crash report


def test_tls_server_behind_a_ws_url_fails_without_hanging(params, bridge_env, bridges, serving,
                                                          pki):
    server = serving(TlsWsServer(pki.server_context()))
    b = start_bridge(params, bridge_env, bridges, f"ws://127.0.0.1:{server.port}/")
    b.wait_for_line("Loaded param")
    status, out, err = b.wait(timeout=7)  # a handshake error at once, or the 5 s limit
    assert status == 0, err
    assert (HANDSHAKE_ERROR in strip_ansi(err)
            or "]: Connection timeout after 5s" in strip_ansi(err)), err
    assert "Connected to" not in out
    assert not server.connected.is_set()


def test_mutual_tls_with_the_client_certificate_connects(params, bridge_env, bridges, serving,
                                                         pki):
    server = serving(TlsWsServer(pki.server_context(client_ca=pki.ca)))
    b = start_bridge(params, bridge_env, bridges, f"wss://127.0.0.1:{server.port}/",
                     tls_ca_file=pki.ca_file, tls_cert_file=pki.client_cert_file,
                     tls_key_file=pki.client_key_file)
    b.wait_for_line("Connected to:")
    assert server.connected.wait(15)
    assert server.client_certs == [["pelmar-bridge.client.test"]]
    out, err = close_and_check_the_end(server, b)
    assert connection_options(out) == {f"tls_ca_file {pki.ca_file}",
                                       f"tls_cert_file {pki.client_cert_file}",
                                       f"tls_key_file {pki.client_key_file}"}
    assert not any(line in out + err for line in pki.key_lines(pki.client_key_file))


MISSING = "/nonexistent/pelmar-tls/missing.pem"


BAD_FILES = [
    ("a certificate and the key of another",
     lambda pki: {"tls_cert_file": pki.client_cert_file, "tls_key_file": pki.stranger_key_file},
     lambda pki: ["tls_key_file", pki.stranger_key_file, "mismatch"]),
    ("only the certificate", lambda pki: {"tls_cert_file": pki.client_cert_file},
     lambda pki: ["tls_cert_file", "tls_key_file"]),
    ("only the key", lambda pki: {"tls_key_file": pki.client_key_file},
     lambda pki: ["tls_cert_file", "tls_key_file"]),
    ("a certificate file that does not exist",
     lambda pki: {"tls_cert_file": MISSING, "tls_key_file": pki.client_key_file},
     lambda pki: ["tls_cert_file", MISSING]),
    ("a key file that is not PEM",
     lambda pki: {"tls_cert_file": pki.client_cert_file,
                  "tls_key_file": pki.write("garbage-key.pem", b"not a key\n")},
     lambda pki: ["tls_key_file", str(pki.dir / "garbage-key.pem")]),
    ("a CA file that does not exist", lambda pki: {"tls_ca_file": MISSING},
     lambda pki: ["tls_ca_file", MISSING]),
]


@pytest.mark.parametrize("case, files, needles", BAD_FILES, ids=[c[0] for c in BAD_FILES])
def test_unusable_tls_files_fail_at_startup(params, bridge_env, bridges, serving, pki, case,
                                            files, needles):
    server = serving(TlsWsServer(pki.server_context()))
    given = {"tls_ca_file": pki.ca_file, **files(pki)}
    b = start_bridge(params, bridge_env, bridges, f"wss://127.0.0.1:{server.port}/", **given)
    status, out, err = b.wait()
    assert status == 1, (case, out, err)
    cause, report = crash_cause(bridge_env, err)
    for needle in needles(pki):
        assert needle in cause, (case, cause)
    assert "Connected to" not in out, case
    assert not server.connected.is_set(), case
    for secret in pki.key_lines(pki.client_key_file) + pki.key_lines(pki.stranger_key_file):
        assert secret not in out + err + report, case


BAD_HEADERS = [
    ("a value with CR LF", {"X-Robot": "r1\r\nX-Injected: hdr-secret"}, ["X-Robot"]),
    ("a name with a space", {"X Robot": "hdr-secret"}, ["Robot"]),
    ("a name with a colon", {"X:Robot": "hdr-secret"}, ["Robot"]),
    ("a list", ["X-Robot", "hdr-secret"], ["/pelmar_bridge/headers", "wrong type"]),
    ("an int", 5, ["/pelmar_bridge/headers", "wrong type"]),
    ("a value that is an int", {"X-Robot": 7}, ["/pelmar_bridge/headers", "wrong type"]),
]


@pytest.mark.parametrize("case, headers, needles", BAD_HEADERS, ids=[c[0] for c in BAD_HEADERS])
def test_unusable_headers_fail_at_startup(params, bridge_env, bridges, ws_server, case, headers,
                                          needles):
    b = start_bridge(params, bridge_env, bridges, f"ws://127.0.0.1:{ws_server.port}/",
                     headers=headers)
    status, out, err = b.wait()
    assert status == 1, (case, out, err)
    cause, report = crash_cause(bridge_env, err)
    for needle in needles:
        assert needle in cause, (case, cause)
    assert "hdr-secret" not in out + err + report, case
    assert "Connected to" not in out, case
    assert not ws_server.connected.is_set(), case


def test_stall_during_the_tls_handshake_times_out_after_5s(params, bridge_env, bridges, serving,
                                                           pki):
    server = serving(StallingTlsServer(pki.server_context()))
    b = start_bridge(params, bridge_env, bridges, f"wss://127.0.0.1:{server.port}/",
                     tls_ca_file=pki.ca_file)
    status, out, err = b.wait(timeout=20)
    assert status == 0, err
    assert "]: Connection timeout after 5s" in strip_ansi(err), err
    assert "handshake" not in err
    assert "Connected to" not in out
    assert server.received[:1] == b"\x16" and server.sent  # a ClientHello, half an answer
    assert server.closed_at is not None, "the attempt's socket was left open"
    assert 4.5 <= server.closed_at - server.accepted_at <= 6.5


def test_frame_over_16_mib_over_tls_ends_the_link_before_its_payload(params, bridge_env, bridges,
                                                                     serving, pki):
    def respond(conn, request):
        conn.sendall(upgrade_reply(request))
        conn.sendall(frame(length=16 * MIB + 1))  # the header alone: the payload never comes
        return "keep"

    server = serving(RawTlsServer(pki.server_context(), respond))
    b = start_bridge(params, bridge_env, bridges, f"wss://127.0.0.1:{server.port}/",
                     tls_ca_file=pki.ca_file)
    status, out, err = b.wait(timeout=20)
    assert status == 0, err
    assert "Connected to: " in out, err
    assert link_lines(err) == END_LINES["error"], err
    assert CLOSE not in [opcode for opcode, _ in client_frames(server.after_request)]


# (case, URL with {password} and {port}, headers, what the server must see)
CREDENTIALS = [
    ("URL credentials as Basic auth", "wss://robot:{password}@127.0.0.1:{port}/", None,
     {"Authorization": basic("robot", "pw-secret")}),
    ("a bearer header and another", "wss://127.0.0.1:{port}/",
     {"Authorization": "Bearer tok-secret", "X-Robot": "robot-7"},
     {"Authorization": "Bearer tok-secret", "X-Robot": "robot-7"}),
    ("the header winning over URL credentials", "wss://robot:{password}@127.0.0.1:{port}/",
     {"Authorization": "Bearer tok-secret"}, {"Authorization": "Bearer tok-secret"}),
]


@pytest.mark.parametrize("case, url, headers, expected", CREDENTIALS,
                         ids=[c[0] for c in CREDENTIALS])
def test_credentials_and_headers_reach_the_server(params, bridge_env, bridges, serving, pki, case,
                                                  url, headers, expected):
    # The server declines the upgrade unless it sees exactly these headers.
    server = serving(TlsWsServer(pki.server_context(), process_request=require_headers(expected)))
    b = start_bridge(params, bridge_env, bridges,
                     url.format(password="pw-secret", port=server.port),
                     tls_ca_file=pki.ca_file, headers=headers)
    wait_until(lambda: server.connected.is_set() or b.proc.poll() is not None,
               what="the connection")
    assert server.connected.is_set(), "".join(b.text["stderr"])
    out, err = close_and_check_the_end(server, b)
    shown = url.format(password="***", port=server.port)
    info_line(out, f'Loaded param Params {{ read_only: false, url: "{shown}" }}')
    info_line(out, f"Connected to: {shown} successfully")
    options = {f"tls_ca_file {pki.ca_file}"}
    if headers:
        options.add("headers " + ", ".join(sorted(headers)))
    assert connection_options(out) == options
    assert "in the clear" not in err
    for secret in ["pw-secret", "tok-secret", "robot-7"]:
        assert secret not in out + err, secret


@pytest.mark.parametrize("case, url, headers, expected", [
    ("URL credentials", "ws://robot:{password}@127.0.0.1:{port}/", None,
     basic("robot", "pw-secret")),
    ("an Authorization header", "ws://127.0.0.1:{port}/", {"Authorization": "Bearer tok-secret"},
     "Bearer tok-secret"),
], ids=["url-credentials", "authorization-header"])
def test_credentials_over_plain_ws_warn_once_in_the_clear(params, bridge_env, bridges, serving,
                                                          case, url, headers, expected):
    server = serving(WsServer(process_request=require_headers({"Authorization": expected})))
    b = start_bridge(params, bridge_env, bridges,
                     url.format(password="pw-secret", port=server.port), headers=headers)
    wait_until(lambda: server.connected.is_set() or b.proc.poll() is not None,
               what="the connection")
    assert server.connected.is_set(), "".join(b.text["stderr"])
    out, err = close_and_check_the_end(server, b)
    warnings = [line for line in strip_ansi(err).splitlines() if "in the clear" in line]
    assert len(warnings) == 1 and warnings[0].startswith("[ WARN] ["), err
    assert "in the clear" not in out
    assert "pw-secret" not in out + err and "tok-secret" not in out + err
    assert connection_options(out) == ({"headers Authorization"} if headers else None)


def test_secrets_never_appear_on_a_live_link(params, bridge_env, bridges, serving, pki,
                                             rospy_node, rosout):
    async def hold_then_check(path, headers):
        # /rosout is not latched: the upgrade waits until the bridge's /rosout reaches us.
        for _ in range(200):
            if has_rosout_link(params, "/pelmar_bridge", rospy_node.get_name()):
                break
            await asyncio.sleep(0.02)
        return await require_headers({"Authorization": "Bearer tok-secret",
                                      "X-Api-Key": "key-secret"})(path, headers)

    server = serving(TlsWsServer(pki.server_context(client_ca=pki.ca),
                                 process_request=hold_then_check))
    b = start_bridge(params, bridge_env, bridges,
                     f"wss://robot:pw-secret@127.0.0.1:{server.port}/",
                     tls_ca_file=pki.ca_file, tls_cert_file=pki.client_cert_file,
                     tls_key_file=pki.client_key_file,
                     headers={"Authorization": "Bearer tok-secret", "X-Api-Key": "key-secret"})
    wait_until(lambda: server.connected.is_set() or b.proc.poll() is not None,
               what="the connection")
    assert server.connected.is_set(), "".join(b.text["stderr"])
    wait_until(lambda: any(t.startswith("Connected to: ") for t in rosout),
               what="the Connected line on /rosout")
    out, err = close_and_check_the_end(server, b)
    assert connection_options(out) == {
        f"tls_ca_file {pki.ca_file}", f"tls_cert_file {pki.client_cert_file}",
        f"tls_key_file {pki.client_key_file}", "headers Authorization, X-Api-Key"}
    logged = "\n".join([out, err, *rosout])
    for secret in ["pw-secret", "tok-secret", "key-secret", *pki.key_lines(pki.client_key_file)]:
        assert secret not in logged, secret
    assert not list(Path(bridge_env["TMPDIR"]).iterdir())


def test_secrets_never_appear_in_a_crash(params, bridge_env, bridges, serving, pki):
    server = serving(TlsWsServer(pki.server_context()))
    b = start_bridge(params, bridge_env, bridges,
                     f"wss://robot:pw-secret@127.0.0.1:{server.port}/",
                     tls_ca_file=pki.ca_file, tls_cert_file=pki.client_cert_file,
                     tls_key_file=pki.client_key_file,
                     headers={"Authorization": "Bearer tok-secret",
                              "X-Bad": "bad-secret\r\nX-Injected: 1"})
    status, out, err = b.wait()
    assert status == 1, (out, err)
    cause, report = crash_cause(bridge_env, err)
    assert "X-Bad" in cause
    for secret in ["pw-secret", "tok-secret", "bad-secret", "X-Injected",
                   *pki.key_lines(pki.client_key_file)]:
        assert secret not in out + err + report, secret
    assert not server.connected.is_set()
