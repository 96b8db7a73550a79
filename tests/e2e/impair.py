"""A bad network on loopback: a TCP proxy between the bridge and its server that delays, paces and
holds the bytes of each direction, never reordering, losing or closing anything on its own.

"up" is bridge -> server, "down" is server -> bridge. Each direction is a delay line: a reader
thread stamps every chunk it reads with its due time and queues it (up to `max_buffered` bytes), a
writer thread sends the queue in order, each slice once it is due, no blackout is on and the rate
allows. A chunk is never sent before the one ahead of it, so jitter delays bytes but cannot
reorder them.
"""
import collections
import random
import socket
import threading
import time
from dataclasses import dataclass

DIRECTIONS = ("up", "down")


@dataclass(frozen=True)
class Impairment:
    """What one direction suffers."""
    delay: float = 0.0          # seconds added to every chunk
    jitter: float = 0.0         # plus or minus this much, uniformly drawn per chunk
    rate: float | None = None   # bits per second, None for no limit


class _Pipe:
    """One direction of one connection: the delay line from `src` to `dst`."""

    def __init__(self, proxy, name, src, dst, connection):
        self.proxy, self.name, self.src, self.dst = proxy, name, src, dst
        self.impairment = proxy.impairments[name]
        self.rng = random.Random(f"{proxy.seed}:{connection}:{name}")  # the same jitter each run
        self.queue = collections.deque()  # [due time, bytes]; None for bytes marks the end
        self.queued = 0
        self.dead = False  # the destination is gone: whatever still comes is dropped
        self.holding = False
        self.threads = [threading.Thread(target=self._read, daemon=True),
                        threading.Thread(target=self._write, daemon=True)]
        for t in self.threads:
            t.start()

    def _read(self):
        cond = self.proxy.cond
        while True:
            with cond:
                while self.queued >= self.proxy.max_buffered and not self.proxy.closing:
                    cond.wait()
                if self.proxy.closing:
                    return
            try:
                data = self.src.recv(65536)
            except OSError:
                data = b""
            imp = self.impairment
            due = time.monotonic() + max(0.0, imp.delay + self.rng.uniform(-imp.jitter, imp.jitter))
            with cond:
                if not self.dead:
                    self.queue.append([due, data or None])
                    self.queued += len(data)
                    cond.notify_all()
            if not data:
                return

    def _next_slice(self):
        """Waits until the head of the queue may go; returns up to one slice of it, None for the
        end of the stream, or raises EOFError when the proxy closes."""
        cond = self.proxy.cond
        rate = self.impairment.rate
        # Paced directions go in slices of about 20 ms each, so that a blackout or the rate
        # applies within a chunk too.
        limit = max(1024, int(rate / 8 / 50)) if rate else None
        with cond:
            while True:
                if self.proxy.closing:
                    raise EOFError
                now = time.monotonic()
                if self.queue:
                    due = self.queue[0][0]
                    hold_end = self.proxy._held_until(now)
                    if hold_end > now and due < hold_end and not self.holding:
                        self.holding = True
                        self.proxy.held[self.name] += 1
                    go = max(due, hold_end)
                    if now >= go:
                        break
                    cond.wait(go - now)
                else:
                    cond.wait()
            self.holding = False
            head = self.queue[0]
            data = head[1]
            if data is None:
                self.queue.popleft()
                return None
            piece = data if limit is None else data[:limit]
            if len(piece) == len(data):
                self.queue.popleft()
            else:
                head[1] = data[len(piece):]
            self.queued -= len(piece)
            cond.notify_all()  # the reader may wait for room
            return piece

    def _write(self):
        rate = self.impairment.rate
        free_at = 0.0  # when the rate lets the next slice go
        while True:
            try:
                piece = self._next_slice()
            except EOFError:
                return
            if piece is None:  # the source closed: so does the destination, in turn
                try:
                    self.dst.shutdown(socket.SHUT_WR)
                except OSError:
                    pass
                return
            if rate:
                now = time.monotonic()
                free_at = max(free_at, now)
                if free_at > now:
                    time.sleep(free_at - now)
                free_at += len(piece) * 8 / rate
            try:
                self.dst.sendall(piece)
            except OSError:
                with self.proxy.cond:
                    self.dead = True
                    self.queue.clear()
                    self.queued = 0
                    self.proxy.cond.notify_all()
                return
            self.proxy.last_sent[self.name] = time.monotonic()
            self.proxy.sent_bytes[self.name] += len(piece)


class Proxy:
    """Listens on 127.0.0.1:`port` and forwards each connection to 127.0.0.1:`target_port`.
    A context manager; `close` stops every thread and closes every socket."""

    def __init__(self, target_port, up=Impairment(), down=Impairment(), seed=1,
                 max_buffered=16 << 20):
        self.target_port = target_port
        self.impairments = {"up": up, "down": down}
        self.seed = seed
        self.max_buffered = max_buffered
        self.cond = threading.Condition()
        self.closing = False
        self._hold_until = 0.0
        self._schedule = None  # (start, every, duration)
        self.held = {d: 0 for d in DIRECTIONS}  # blackouts that held back pending bytes
        self.last_sent = {d: None for d in DIRECTIONS}  # monotonic time of the last write
        self.sent_bytes = {d: 0 for d in DIRECTIONS}
        self.connections = 0
        self._sockets = []
        self._pipes = []
        self._listener = socket.socket()
        self._listener.bind(("127.0.0.1", 0))
        self._listener.listen()
        self.port = self._listener.getsockname()[1]
        self._acceptor = threading.Thread(target=self._accept, daemon=True)
        self._acceptor.start()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def _accept(self):
        while True:
            try:
                client, _ = self._listener.accept()
            except OSError:
                return
            try:
                server = socket.create_connection(("127.0.0.1", self.target_port), timeout=5)
            except OSError:
                client.close()
                continue
            server.settimeout(None)
            for s in (client, server):
                s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            with self.cond:
                if self.closing:
                    client.close()
                    server.close()
                    return
                self.connections += 1
                n = self.connections
                self._sockets += [client, server]
                self._pipes += [_Pipe(self, "up", client, server, n),
                                _Pipe(self, "down", server, client, n)]

    def _held_until(self, now):
        """The end of the blackout going on at `now`, or 0 when none is."""
        end = self._hold_until if self._hold_until > now else 0.0
        if self._schedule:
            start, every, duration = self._schedule
            phase = (now - start) % every
            if phase >= every - duration:
                end = max(end, now + every - phase)
        return end

    def blackout(self, seconds):
        """From now on, for `seconds`, nothing is forwarded either way; bytes keep being read
        and go on, in order, afterwards."""
        with self.cond:
            self._hold_until = max(self._hold_until, time.monotonic() + seconds)
            self.cond.notify_all()

    def schedule_blackouts(self, every, duration):
        """A blackout of `duration` at the end of every period of `every` seconds from now."""
        assert 0 < duration < every
        with self.cond:
            self._schedule = (time.monotonic(), every, duration)
            self.cond.notify_all()

    def stop_blackouts(self):
        """Ends the schedule and any blackout going on."""
        with self.cond:
            self._schedule = None
            self._hold_until = 0.0
            self.cond.notify_all()

    def close(self):
        with self.cond:
            self.closing = True
            self.cond.notify_all()
        try:
            self._listener.shutdown(socket.SHUT_RDWR)  # wakes the accept
        except OSError:
            pass
        self._listener.close()
        self._acceptor.join(10)
        for s in self._sockets:
            try:
                s.shutdown(socket.SHUT_RDWR)  # wakes a blocked recv or send
            except OSError:
                pass
        for pipe in self._pipes:
            for t in pipe.threads:
                t.join(10)
                assert not t.is_alive(), "a proxy thread did not stop"
        for s in self._sockets:
            s.close()
