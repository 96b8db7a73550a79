"""Hostile peers for the bridge.

- frames and upgrade replies written byte by byte, below any WebSocket library;
- `HandshakeServer`: a raw TCP server that answers the bridge's upgrade request however a test
  scripts it, then watches how the bridge leaves the socket;
- what a `WsServer` (conftest) cannot do through its library: reset the connection, stop
  reading altogether, send a fragmented message with pings between the fragments;
- `MasterProxy`: the ROS master as the bridge sees it, forwarding to a real master except for
  chosen calls, which it holds until released or answers by going away;
- `RawPublisher`: a ROS publisher that writes serialized messages of its own making;
- `StalledSubscriber`: a ROS subscriber that connects over TCPROS and never reads;
- the bridge's memory as the kernel counts it.
"""
import asyncio
import base64
import hashlib
import socket
import socketserver
import struct
import threading
import time
import xmlrpc.client
from xmlrpc.server import SimpleXMLRPCRequestHandler, SimpleXMLRPCServer

from conftest import RawServer

WS_GUID = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11"
MIB = 1 << 20

# Opcodes of RFC 6455.
CONT, TEXT, BINARY, CLOSE, PING, PONG = 0x0, 0x1, 0x2, 0x8, 0x9, 0xA


def frame(payload=b"", opcode=BINARY, fin=True, rsv=0, mask=None, length=None):
    """One frame as a server would write it; `length` announces another size than the payload's,
    `mask` (4 bytes) masks it as only a client may."""
    n = len(payload) if length is None else length
    head = bytes([(0x80 if fin else 0) | (rsv << 4) | opcode])
    mask_bit = 0x80 if mask is not None else 0
    if n < 126:
        head += bytes([mask_bit | n])
    elif n < 1 << 16:
        head += bytes([mask_bit | 126]) + n.to_bytes(2, "big")
    else:
        head += bytes([mask_bit | 127]) + n.to_bytes(8, "big")
    if mask is not None:
        head += mask
        payload = bytes(b ^ mask[i % 4] for i, b in enumerate(payload))
    return head + payload


def client_frames(data):
    """(opcode, unmasked payload) of each complete frame in `data`, as a client writes them."""
    frames = []
    while len(data) >= 2:
        opcode, n, at = data[0] & 0x0F, data[1] & 0x7F, 2
        if n == 126:
            n, at = int.from_bytes(data[2:4], "big"), 4
        elif n == 127:
            n, at = int.from_bytes(data[2:10], "big"), 10
        mask = data[at:at + 4] if data[1] & 0x80 else b"\0\0\0\0"
        at += 4 if data[1] & 0x80 else 0
        if len(data) < at + n:
            break
        frames.append((opcode, bytes(b ^ mask[i % 4] for i, b in enumerate(data[at:at + n]))))
        data = data[at + n:]
    return frames


def accept_key(key):
    return base64.b64encode(hashlib.sha1((key + WS_GUID).encode()).digest()).decode()


def request_key(request):
    for line in request.decode("latin-1").split("\r\n"):
        name, _, value = line.partition(":")
        if name.strip().lower() == "sec-websocket-key":
            return value.strip()
    raise AssertionError(f"no Sec-WebSocket-Key in the upgrade request:\n{request!r}")


def upgrade_reply(request, accept=None):
    """A 101 answer to `request`, with the right Sec-WebSocket-Accept unless `accept` is given."""
    accept = accept or accept_key(request_key(request))
    return ("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
            f"Sec-WebSocket-Accept: {accept}\r\n\r\n").encode()


def set_reset_on_close(sock):
    """Makes the next close of `sock` send a TCP reset instead of an orderly FIN."""
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))


class HandshakeServer(RawServer):
    """Accepts one connection, reads the upgrade request and calls `respond(conn, request)`,
    which writes whatever it likes and returns "keep" (go on listening), "fin" (shut down the
    write side, go on listening) or "reset" (close with a TCP reset). While listening it notes
    every byte the bridge sends after its request and when the bridge closes the socket."""

    def __init__(self, respond):
        self.respond = respond
        self.request = b""
        self.after_request = b""
        self.answered_at = None
        super().__init__()

    def _serve_connection(self, conn):
        data = b""
        while b"\r\n\r\n" not in data and not self._closing:
            try:
                chunk = conn.recv(4096)
            except socket.timeout:
                continue
            if not chunk:
                break
            data += chunk
        self.request, _, self.after_request = data.partition(b"\r\n\r\n")
        self.request += b"\r\n\r\n"
        action = self.respond(conn, self.request)
        self.answered_at = time.monotonic()
        if action == "reset":
            set_reset_on_close(conn)
            return
        if action == "fin":
            try:
                conn.shutdown(socket.SHUT_WR)
            except OSError:  # the bridge has gone already
                pass
        self._read_until_closed(conn)

    def _keep(self, chunk):
        self.after_request += chunk


# What a WsServer's library cannot be asked to do. Each runs on the server's event loop through
# WsServer.run and takes the server's connection first.

async def reset_connection(ws):
    set_reset_on_close(ws.transport.get_extra_info("socket"))
    ws.transport.abort()


async def end_stream_without_close(ws):
    ws.transport.write_eof()  # FIN after the last complete message, no close frame


async def stop_reading(ws):
    """The server goes silent: it reads nothing more, so it answers no ping either."""
    ws.transport.pause_reading()


async def resume_reading(ws):
    ws.transport.resume_reading()


async def send_fragmented_with_pings(ws, fragments):
    """Sends one binary message in `fragments` with a ping after each but the last; returns
    the ping payloads whose pongs came back within 10 s."""
    waiters = []

    async def parts():
        for i, part in enumerate(fragments):
            yield part
            if i < len(fragments) - 1:
                payload = f"between {i} and {i + 1}".encode()
                waiters.append((payload, await ws.ping(payload)))

    await ws.send(parts())
    answered = []
    for payload, waiter in waiters:
        try:
            await asyncio.wait_for(waiter, 10)
            answered.append(payload)
        except asyncio.TimeoutError:
            pass
    return answered


async def send_numbered(ws, count, payload_of):
    """Sends `count` binary messages `payload_of(i)` as fast as the bridge takes them."""
    for i in range(count):
        await ws.send(payload_of(i))
    return count


class _Drop(BaseException):
    """Raised through the XML-RPC dispatcher to end a call without any answer."""


class _Handler(SimpleXMLRPCRequestHandler):
    def handle_one_request(self):
        try:
            super().handle_one_request()
        except _Drop:
            self.close_connection = True


class _ThreadingXMLRPCServer(socketserver.ThreadingMixIn, SimpleXMLRPCServer):
    daemon_threads = True


class MasterProxy:
    """The ROS master API on a port of its own, forwarding every call to `real_uri`, except for
    calls chosen by (method, second argument), e.g. ("registerSubscriber", "/ws_down"):

    - "hold": the call waits until `release()`; `reached` is set when it arrives;
    - "vanish": `on_vanish()` runs (say, the real master is stopped), the proxy stops
      listening and the call's connection is closed without an answer, as if the master had
      died in the middle of it.
    """

    def __init__(self, real_uri, rules, on_vanish=None):
        self.real_uri = real_uri
        self.rules = dict(rules)
        self.on_vanish = on_vanish
        self.reached = threading.Event()
        self._released = threading.Event()
        self._server = _ThreadingXMLRPCServer(("127.0.0.1", 0), requestHandler=_Handler,
                                              logRequests=False, allow_none=True)
        self._server.register_instance(self)
        self.uri = f"http://127.0.0.1:{self._server.server_address[1]}/"
        self._thread = threading.Thread(target=self._server.serve_forever, args=(0.05,),
                                        daemon=True)
        self._thread.start()
        self._stopped = False

    def _dispatch(self, method, params):
        key = (method, params[1] if len(params) > 1 else None)
        rule = self.rules.get(key)
        if rule == "hold":
            self.reached.set()
            self._released.wait(60)
        elif rule == "vanish":
            self.reached.set()
            if self.on_vanish:
                self.on_vanish()
            self.stop()
            raise _Drop()
        return getattr(xmlrpc.client.ServerProxy(self.real_uri, allow_none=True), method)(*params)

    def release(self):
        self._released.set()

    def stop(self):
        if not self._stopped:
            self._stopped = True
            self._released.set()
            # shutdown() waits for serve_forever, which runs on a thread of its own.
            threading.Thread(target=self._stop_serving, daemon=True).start()

    def _stop_serving(self):
        self._server.shutdown()
        self._server.server_close()


UINT8_MULTI_ARRAY = ("std_msgs/UInt8MultiArray", "82373f1612381bb6ee473b5cd6f5d89c")


def tcpros_header(fields):
    body = b"".join(struct.pack("<I", len(f)) + f
                    for f in (f"{k}={v}".encode() for k, v in fields.items()))
    return struct.pack("<I", len(body)) + body


def serialized_multi_array(data, dims=(), offset=0):
    """A std_msgs/UInt8MultiArray as TCPROS carries it (without the length prefix)."""
    out = struct.pack("<I", len(dims))
    for size, stride in dims:
        out += struct.pack("<III", 0, size, stride)  # empty label
    return out + struct.pack("<II", offset, len(data)) + data


class RawPublisher:
    """A ROS node of its own making that publishes on `topic` with bytes of its choosing: it
    registers with the master, answers requestTopic, speaks the TCPROS header to the first
    subscriber that connects, and then writes whatever `send` is given as one message."""

    def __init__(self, master_uri, topic, caller_id="/raw_publisher"):
        self.master = xmlrpc.client.ServerProxy(master_uri)
        self.topic, self.caller_id = topic, caller_id
        self.tcp = socket.socket()
        self.tcp.bind(("127.0.0.1", 0))
        self.tcp.listen()
        tcp_port = self.tcp.getsockname()[1]
        self.rpc = _ThreadingXMLRPCServer(("127.0.0.1", 0), requestHandler=_Handler,
                                          logRequests=False, allow_none=True)
        self.rpc.register_function(
            lambda caller, topic, protocols: [1, "ready", ["TCPROS", "127.0.0.1", tcp_port]],
            "requestTopic")
        self.uri = f"http://127.0.0.1:{self.rpc.server_address[1]}/"
        threading.Thread(target=self.rpc.serve_forever, args=(0.05,), daemon=True).start()
        self.conn = None
        self.connected = threading.Event()
        threading.Thread(target=self._accept, daemon=True).start()
        code, msg, _ = self.master.registerPublisher(caller_id, topic, UINT8_MULTI_ARRAY[0],
                                                     self.uri)
        assert code == 1, msg

    def _accept(self):
        try:
            conn, _ = self.tcp.accept()
        except OSError:
            return
        (n,) = struct.unpack("<I", conn.recv(4, socket.MSG_WAITALL))
        conn.recv(n, socket.MSG_WAITALL)  # the subscriber's header
        conn.sendall(tcpros_header({"callerid": self.caller_id, "topic": self.topic,
                                    "type": UINT8_MULTI_ARRAY[0], "md5sum": UINT8_MULTI_ARRAY[1],
                                    "latching": "0"}))
        self.conn = conn
        self.connected.set()

    def send(self, serialized):
        assert self.connected.wait(15), "no subscriber connected"
        self.conn.sendall(struct.pack("<I", len(serialized)) + serialized)

    def close(self):
        self.master.unregisterPublisher(self.caller_id, self.topic, self.uri)
        self.rpc.shutdown()
        self.rpc.server_close()
        self.tcp.close()
        if self.conn:
            self.conn.close()


class StalledSubscriber:
    """A subscriber of `topic` that asks `publisher_node` for a TCPROS connection, sends its
    header and never reads a byte: its socket's small receive buffer fills, then the publisher's
    send buffer, then the publisher's queue for it."""

    def __init__(self, master_uri, topic, publisher_node, caller_id="/stalled_subscriber"):
        master = xmlrpc.client.ServerProxy(master_uri)
        code, msg, node_uri = master.lookupNode(caller_id, publisher_node)
        assert code == 1, msg
        self.caller_id, self.node = caller_id, xmlrpc.client.ServerProxy(node_uri)
        code, msg, proto = self.node.requestTopic(caller_id, topic, [["TCPROS"]])
        assert code == 1, msg
        _, host, port = proto
        self.sock = socket.socket()
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)  # before connecting
        self.sock.connect((host, port))
        self.sock.sendall(tcpros_header({"callerid": caller_id, "topic": topic,
                                         "type": UINT8_MULTI_ARRAY[0],
                                         "md5sum": UINT8_MULTI_ARRAY[1], "tcp_nodelay": "1"}))
        # The publisher takes the header on its own thread: wait until it lists the connection.
        deadline = time.monotonic() + 15
        while not any(c[1] == caller_id for c in self.node.getBusInfo(caller_id)[2]):
            assert time.monotonic() < deadline, f"{publisher_node} never took the connection"
            time.sleep(0.02)

    def close(self):
        self.sock.close()


def memory_kib(pid):
    """VmRSS and VmHWM (peak resident size) of a process, in KiB."""
    fields = {}
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            name, _, value = line.partition(":")
            if name in ("VmRSS", "VmHWM"):
                fields[name] = int(value.split()[0])
    return fields["VmRSS"], fields["VmHWM"]
