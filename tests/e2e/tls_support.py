"""TLS peers for the bridge.

- `Pki`: a private CA and certificates made at test time (trustme), written as PEM files;
- `TlsWsServer`: the conftest `WsServer` behind TLS, noting what each handshake and upgrade
  request carried (server name, client certificate, headers);
- `StallingTlsServer`: accepts TCP, reads the ClientHello, sends half of its answer and stalls;
- `RawTlsServer`: a `HandshakeServer` (hostile.py) behind TLS, to script the bytes after the 101.
"""
import datetime
import socket
import ssl
import time
from http import HTTPStatus

import pytest
import trustme

from conftest import RawServer, WsServer
from hostile import HandshakeServer


class Pki:
    """A private CA, the certificates the tests use, and their PEM files in `directory`."""

    def __init__(self, directory):
        self.dir = directory
        self.ca = trustme.CA()
        self.ca_file = self._write("ca.pem", self.ca.cert_pem.bytes())
        self.other_ca = trustme.CA()  # never trusted by the bridge
        self.other_ca_file = self._write("other-ca.pem", self.other_ca.cert_pem.bytes())
        # Server certificates: both identities a test URL may use, or a wrong one, or expired.
        self.server = self.ca.issue_cert("127.0.0.1", "localhost")
        self.foreign_server = self.other_ca.issue_cert("127.0.0.1", "localhost")
        self.other_host = self.ca.issue_cert("other.example")
        self.expired = self.ca.issue_cert("127.0.0.1", "localhost",
                                          not_after=datetime.datetime(2001, 1, 1))
        # The bridge's client certificate, and a key of another certificate.
        self.client = self.ca.issue_cert("pelmar-bridge.client.test")
        self.client_cert_file, self.client_key_file = self._write_leaf("client", self.client)
        _, self.stranger_key_file = self._write_leaf("stranger", self.ca.issue_cert("x.test"))

    def _write(self, name, data):
        path = self.dir / name
        path.write_bytes(data)
        return str(path)

    def _write_leaf(self, name, leaf):
        cert = self._write(f"{name}.pem", b"".join(b.bytes() for b in leaf.cert_chain_pems))
        key = self._write(f"{name}-key.pem", leaf.private_key_pem.bytes())
        return cert, key

    def write(self, name, data):
        """A file of the test's making beside the others; returns its path."""
        return self._write(name, data)

    def key_lines(self, key_file):
        """The base64 lines of a PEM key file: none of them may ever be printed."""
        with open(key_file) as f:
            return [line.strip() for line in f if line.strip() and not line.startswith("-----")]

    def server_context(self, leaf=None, client_ca=None):
        """A server-side context presenting `leaf` (the good server certificate by default);
        with `client_ca`, a client certificate from that CA is required."""
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        (leaf or self.server).configure_cert(ctx)
        if client_ca is not None:
            ctx.verify_mode = ssl.CERT_REQUIRED
            client_ca.configure_trust(ctx)
        return ctx


@pytest.fixture(scope="session")
def pki(tmp_path_factory):
    return Pki(tmp_path_factory.mktemp("pki"))


class TlsWsServer(WsServer):
    """A `WsServer` that speaks TLS with `context`. Notes, per connection, the server name the
    client sent (None without one), the subject alternative names of its certificate (None
    without one) and the headers of the upgrade request."""

    def __init__(self, context, process_request=None, max_size=2 ** 27):
        self.context = context
        self.server_names = []
        self.client_certs = []
        self.request_headers = []
        context.sni_callback = lambda _conn, name, _ctx: self.server_names.append(name)
        super().__init__(max_size=max_size, process_request=process_request, ssl=context)

    def _on_connect(self, ws):
        self.request_headers.append(ws.request_headers)
        peer = ws.transport.get_extra_info("peercert")
        self.client_certs.append(
            [value for _, value in peer.get("subjectAltName", ())] if peer else None)


def require_headers(expected):
    """A `process_request` that declines the upgrade with 401 unless each header named in
    `expected` appears exactly once with that value."""
    async def check(path, headers):
        for name, value in expected.items():
            if headers.get_all(name) != [value]:
                return HTTPStatus.UNAUTHORIZED, [], b"wrong or missing " + name.encode() + b"\n"
        return None
    return check


class StallingTlsServer(RawServer):
    """Accepts one TCP connection, reads the client's first TLS flight, sends only the first
    half of its answer (the ServerHello and part of what follows) and then says nothing more;
    notes what the client sent and when it closed its socket."""

    def __init__(self, context):
        self.context = context
        self.received = b""
        self.sent = b""
        super().__init__()

    def _serve_connection(self, conn):
        incoming, outgoing = ssl.MemoryBIO(), ssl.MemoryBIO()
        tls = self.context.wrap_bio(incoming, outgoing, server_side=True)
        while not outgoing.pending:
            if self._closing:
                return
            try:
                chunk = conn.recv(65536)
            except socket.timeout:
                continue
            if not chunk:
                self.closed_at = time.monotonic()
                return
            self.received += chunk
            incoming.write(chunk)
            try:
                tls.do_handshake()
            except ssl.SSLWantReadError:
                pass
            except ssl.SSLError:  # not a TLS client: just hold the connection
                break
        flight = outgoing.read()
        self.sent = flight[:len(flight) // 2]
        conn.sendall(self.sent)
        self._read_until_closed(conn)

    def _keep(self, chunk):
        self.received += chunk


class RawTlsServer(HandshakeServer):
    """A `HandshakeServer` behind TLS: `respond(conn, request)` writes on the TLS connection,
    and `after_request` is what the bridge sent after its request, decrypted."""

    def __init__(self, context, respond):
        self.context = context
        self.tls_error = None
        super().__init__(respond)

    def _serve_connection(self, conn):
        conn.settimeout(10)
        try:
            tls = self.context.wrap_socket(conn, server_side=True)
        except OSError as e:  # ssl.SSLError included
            self.tls_error = e
            return
        with tls:
            tls.settimeout(0.2)
            super()._serve_connection(tls)
