"""Real peers for end-to-end tests: a private rosmaster, WebSocket servers, and the bridge binary.

Every process a test starts is stopped by its PID; the master listens on a free loopback port.
"""
import asyncio
import os
import queue
import re
import signal
import socket
import subprocess
import threading
import time
import xmlrpc.client
from pathlib import Path

import pytest
import websockets

ROOT = Path(__file__).resolve().parents[2]
BRIDGE = os.environ.get("PELMAR_BRIDGE_BIN") or str(ROOT / "build" / "test" / "pelmar_bridge")
# Test-only programs built beside the bridge: one raises fatal errors under the real crash
# handler, the other runs one ROS-side task against stdin and stdout.
CRASH_TRIGGER = (os.environ.get("PELMAR_CRASH_TRIGGER_BIN")
                 or str(Path(BRIDGE).parent / "crash_trigger"))
ROS_SIDE_HARNESS = (os.environ.get("PELMAR_ROS_SIDE_HARNESS_BIN")
                    or str(Path(BRIDGE).parent / "ros_side_harness"))
ANSI = re.compile(r"\x1b\[[0-9;]*m")


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def strip_ansi(text):
    return ANSI.sub("", text)


def stop_process(proc, timeout=10):
    """Stops a child by its PID: SIGTERM, then SIGKILL."""
    if proc.poll() is None:
        proc.send_signal(signal.SIGTERM)
        try:
            proc.wait(timeout)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()


class Master:
    def __init__(self, log_dir, port=None):
        self.port = port or free_port()  # a given port: a master restarted where the old one was
        self.uri = f"http://127.0.0.1:{self.port}/"
        self.proc = subprocess.Popen(
            ["rosmaster", "--core", "-p", str(self.port), "-w", "2"],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
            env={**os.environ, "ROS_LOG_DIR": str(log_dir)})
        self.api = xmlrpc.client.ServerProxy(self.uri)
        deadline = time.monotonic() + 30
        while True:
            try:
                self.api.getPid("/test")
                return
            except OSError:
                if time.monotonic() > deadline or self.proc.poll() is not None:
                    stop_process(self.proc)
                    raise RuntimeError("rosmaster did not come up")
                time.sleep(0.05)

    def set_param(self, name, value):
        code, msg, _ = self.api.setParam("/test", name, value)
        assert code == 1, msg

    def clear_params(self, namespace):
        self.api.deleteParam("/test", namespace)  # an absent namespace is fine

    def stop(self):
        stop_process(self.proc)


@pytest.fixture(scope="session")
def master(tmp_path_factory):
    m = Master(tmp_path_factory.mktemp("rosmaster-log"))
    yield m
    m.stop()


@pytest.fixture(scope="session")
def rospy_node(master):
    """This test process as a rospy node on the private master (rospy allows one per process)."""
    import rospy
    os.environ["ROS_MASTER_URI"] = master.uri
    os.environ["ROS_HOSTNAME"] = "127.0.0.1"
    rospy.init_node("e2e_peer", anonymous=True, disable_signals=True)
    return rospy


def multi_array(dims, offset, data, label=""):
    """A std_msgs/UInt8MultiArray with (size, stride) dimensions, a data offset and data bytes."""
    from std_msgs.msg import MultiArrayDimension, UInt8MultiArray
    m = UInt8MultiArray()
    m.layout.dim = [MultiArrayDimension(label=label, size=size, stride=stride)
                    for size, stride in dims]
    m.layout.data_offset = offset
    m.data = bytes(data)
    return m


def wait_until(condition, timeout=15, what="condition"):
    deadline = time.monotonic() + timeout
    while not condition():
        if time.monotonic() > deadline:
            raise AssertionError(f"timed out waiting for {what}")
        time.sleep(0.02)


@pytest.fixture
def own_master(tmp_path):
    """A master of the test's own, for tests that kill it or leave stale registrations in it."""
    m = Master(tmp_path / "own-rosmaster-log")
    yield m
    m.stop()


@pytest.fixture
def params(master):
    """The parameter server as the bridge reads it, emptied before and after each test."""
    for ns in ("/pelmar_bridge", "/robot1", "/robot2"):
        master.clear_params(ns)
    yield master
    for ns in ("/pelmar_bridge", "/robot1", "/robot2"):
        master.clear_params(ns)


@pytest.fixture
def bridge_env(master, tmp_path):
    """A clean environment for the bridge: the private master, no language or colour choices,
    crash reports in the test's own TMPDIR."""
    env = {k: v for k, v in os.environ.items()
           if not (k.startswith(("LC_", "ROS_", "VANT_")) or
                   k in ("LANG", "LANGUAGE", "NO_COLOR", "CLICOLOR", "CLICOLOR_FORCE"))}
    reports = tmp_path / "reports"
    reports.mkdir()
    env.update(ROS_MASTER_URI=master.uri, ROS_HOSTNAME="127.0.0.1", TMPDIR=str(reports),
               ROS_LOG_DIR=str(tmp_path / "roslog"), ROS_HOME=str(tmp_path / "roshome"))
    return env


class Bridge:
    """The bridge binary (or `command`) as a child process; its output lines are collected as
    they come."""

    def __init__(self, env, args=(), command=None, stdin=False, stdout=None):
        """`stdout`, when given, is where standard output goes instead of being collected."""
        self.started = time.monotonic()
        self.proc = subprocess.Popen(command or [BRIDGE, *args], env=env,
                                     stdin=subprocess.PIPE if stdin else subprocess.DEVNULL,
                                     stdout=subprocess.PIPE if stdout is None else stdout,
                                     stderr=subprocess.PIPE)
        self.lines = {"stdout": queue.Queue(), "stderr": queue.Queue()}
        self.text = {"stdout": [], "stderr": []}
        self.readers = [threading.Thread(target=self._read, args=(name, stream), daemon=True)
                        for name, stream in (("stdout", self.proc.stdout),
                                             ("stderr", self.proc.stderr)) if stream]
        for r in self.readers:
            r.start()

    def _read(self, name, stream):
        for raw in iter(stream.readline, b""):
            line = raw.decode("utf-8", "replace")
            self.text[name].append(line)
            self.lines[name].put(strip_ansi(line.rstrip("\n")))

    def next_line(self, stream="stdout", timeout=15):
        """The next line of `stream`, colour removed."""
        try:
            return self.lines[stream].get(timeout=timeout)
        except queue.Empty:
            raise AssertionError(f"no further line on {stream} within {timeout}s:\n"
                                 + "".join(self.text[stream])) from None

    def wait_for_line(self, needle, stream="stdout", timeout=15):
        """Waits until a line of `stream` contains `needle`; returns that line."""
        deadline = time.monotonic() + timeout
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                raise AssertionError(f"no line with {needle!r} on {stream} within {timeout}s:\n"
                                     + "".join(self.text[stream]))
            try:
                line = self.lines[stream].get(timeout=left)
            except queue.Empty:
                continue
            if needle in line:
                return line

    def wait(self, timeout=30):
        """Waits for the exit; returns (status, stdout, stderr) with colour kept."""
        try:
            status = self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            stop_process(self.proc)
            for r in self.readers:
                r.join(5)
            raise AssertionError(f"still running after {timeout}s; output:\n"
                                 + "".join(self.text["stdout"]) + "".join(self.text["stderr"]))
        self.elapsed = time.monotonic() - self.started
        for r in self.readers:
            r.join(5)
        return status, "".join(self.text["stdout"]), "".join(self.text["stderr"])

    def stop(self, sig=signal.SIGTERM):
        if self.proc.poll() is None and sig != signal.SIGTERM:
            self.proc.send_signal(sig)
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                pass
        stop_process(self.proc)


@pytest.fixture
def bridges():
    """Starts bridges for a test and stops any still running at its end."""
    started = []

    def start(env, args=(), command=None, stdin=False, stdout=None):
        b = Bridge(env, args, command, stdin, stdout)
        started.append(b)
        return b

    yield start
    for b in started:
        b.stop()


class _RecordingProtocol(websockets.WebSocketServerProtocol):
    """Notes every ping from the bridge, and answers it only while the test wants it to."""
    server = None  # the WsServer, set per server

    async def read_frame(self, max_size):
        frame = await super().read_frame(max_size)
        if frame.opcode == websockets.frames.Opcode.PING:
            self.server.pings.append((time.monotonic(), bytes(frame.data)))
        return frame

    async def pong(self, data=b""):
        if self.server.answer_pings:
            self.server.pongs.append(time.monotonic())
            await super().pong(data)


class WsServer:
    """A WebSocket server from the websockets library, on its own thread and event loop, driven
    synchronously from the test: what the bridge sends is collected, what to send is called."""

    def __init__(self, max_size=2 ** 27, process_request=None, ssl=None, port=0):
        self._ssl = ssl  # an ssl.SSLContext: the server speaks TLS
        self._bind_port = port  # 0: any free port; a given one: a server restarted in its place
        self.paths = []
        self._process_request = process_request
        self.received = queue.Queue()
        self.pings = []
        self.pongs = []
        self.answer_pings = True
        self.connected = threading.Event()
        self.disconnected = threading.Event()
        self.ws = None
        self._max_size = max_size
        self._ready = threading.Event()
        self._loop = asyncio.new_event_loop()
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()
        assert self._ready.wait(10), "WebSocket server did not start"

    def _run(self):
        asyncio.set_event_loop(self._loop)
        self._loop.run_until_complete(self._main())

    async def _main(self):
        self._stop = asyncio.Event()
        protocol = type("Protocol", (_RecordingProtocol,), {"server": self})

        async def handler(ws, *_):
            self.paths.append(ws.path)
            self._on_connect(ws)
            self.ws = ws
            self.connected.set()
            try:
                async for message in ws:
                    self.received.put(message)
            except websockets.ConnectionClosed:
                pass
            finally:
                self.disconnected.set()

        async with websockets.serve(handler, "127.0.0.1", self._bind_port, create_protocol=protocol,
                                    ping_interval=None, max_size=self._max_size,
                                    process_request=self._process_request,
                                    ssl=self._ssl) as server:
            self.port = server.sockets[0].getsockname()[1]
            self._ready.set()
            await self._stop.wait()

    def _on_connect(self, ws):
        """Called with each new connection, before the test sees it."""

    def call(self, coroutine_function, *args, timeout=60):
        """Runs ws.<coroutine_function>(*args) on the server's loop and waits for it."""
        assert self.connected.wait(15), "the bridge did not connect"
        future = asyncio.run_coroutine_threadsafe(
            getattr(self.ws, coroutine_function)(*args), self._loop)
        return future.result(timeout)

    def send(self, message):
        self.call("send", message)

    def run(self, coroutine_function, *args, timeout=60):
        """Runs coroutine_function(ws, *args) on the server's loop and waits for its result."""
        assert self.connected.wait(15), "the bridge did not connect"
        future = asyncio.run_coroutine_threadsafe(coroutine_function(self.ws, *args), self._loop)
        return future.result(timeout)

    def write_raw(self, data, then_abort=False):
        """Writes bytes on the connection below the WebSocket protocol."""
        assert self.connected.wait(15), "the bridge did not connect"

        def write():
            self.ws.transport.write(data)
            if then_abort:
                self.ws.transport.abort()
        self._loop.call_soon_threadsafe(write)

    def close(self):
        self._loop.call_soon_threadsafe(self._stop.set)
        self._thread.join(10)


@pytest.fixture
def ws_server():
    s = WsServer()
    yield s
    s.close()


class RawServer:
    """A raw TCP server on a thread of its own that accepts one connection and hands it to
    `_serve_connection`. Subclasses set their own fields first, then call this constructor, which
    starts listening."""

    def __init__(self):
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen()
        self.port = self.sock.getsockname()[1]
        self.accepted_at = None
        self.closed_at = None
        self._closing = False
        self._thread = threading.Thread(target=self._serve, daemon=True)
        self._thread.start()

    def _serve(self):
        try:
            conn, _ = self.sock.accept()
        except OSError:
            return
        self.accepted_at = time.monotonic()
        conn.settimeout(0.2)
        with conn:
            self._serve_connection(conn)

    def _serve_connection(self, conn):
        raise NotImplementedError

    def _read_until_closed(self, conn):
        """Hands every byte the peer sends to `_keep` and notes when the peer closes."""
        while not self._closing:
            try:
                chunk = conn.recv(65536)
            except socket.timeout:
                continue
            except OSError:
                chunk = b""
            if not chunk:
                self.closed_at = time.monotonic()
                return
            self._keep(chunk)

    def _keep(self, chunk):
        raise NotImplementedError

    def close(self):
        self._closing = True
        try:
            self.sock.shutdown(socket.SHUT_RDWR)  # wakes a pending accept
        except OSError:
            pass
        self.sock.close()
        self._thread.join(10)


class SilentServer(RawServer):
    """Accepts a TCP connection and never answers; notes when the peer closes its socket."""

    def __init__(self):
        self.received = b""
        super().__init__()

    def _serve_connection(self, conn):
        self._read_until_closed(conn)

    def _keep(self, chunk):
        self.received += chunk


@pytest.fixture
def silent_server():
    s = SilentServer()
    yield s
    s.close()
