#!/usr/bin/env python3
"""A TCP relay that stands in for a long link: every chunk it reads on one side leaves on the other
side DELAY ms after it arrived, in order, in both directions; a half-close (FIN) is passed on
DELAY ms after it came, a reset ends both sides. There is no netem in this kernel, hence this.

By default a new connection also pays for the TCP handshake a long link would cost: the relay
connects to the target DELAY ms after it accepted (the SYN's way out), and the client's bytes
leave no earlier than one round trip after the accept (when the client's connect would have
returned), plus DELAY. --no-handshake-delay turns that off (only the bytes are delayed).

Throughput is limited only by what is in flight: each direction holds at most --window bytes not
yet sent (default 64 MiB: more than 1 GB/s x 25 ms) before it stops reading its source.

  python3 bench/delay_relay.py --listen 127.0.0.1:7000 --target 127.0.0.1:7001 --delay-ms 25

Prints "listening on HOST:PORT" (port 0: one the kernel picks) once it accepts, then runs until
SIGTERM or SIGINT. Importable: DelayRelay(target, delay_ms).start() runs it in a thread of its own.
"""
import argparse
import asyncio
import collections
import signal
import socket
import sys
import threading

EOF = None  # the marker of a half-close in a direction's queue


class Direction:
    """One direction of one relayed connection: chunks wait in arrival order until they are due,
    then go to the destination transport. Reading the source pauses while too much waits or the
    destination's own buffer is full."""

    def __init__(self, loop, delay, window, on_done):
        self.loop, self.delay, self.window, self.on_done = loop, delay, window, on_done
        self.queue = collections.deque()  # (due, bytes or EOF)
        self.queued = 0
        self.src = self.dst = None
        self.not_before = 0.0  # no chunk leaves before this (the emulated handshake)
        self.timer = None
        self.dst_paused = False
        self.src_paused = False
        self.done = False

    def push(self, data):
        due = max(self.loop.time(), self.not_before) + self.delay
        self.queue.append((due, data))
        if data is not EOF:
            self.queued += len(data)
        self._throttle()
        self._arm()

    def attach(self, dst):
        self.dst = dst
        self._arm()

    def _arm(self):
        if self.timer is None and self.queue and self.dst is not None:
            self.timer = self.loop.call_at(self.queue[0][0], self._flush)

    def _flush(self):
        self.timer = None
        now = self.loop.time()
        while self.queue and self.queue[0][0] <= now:
            _, data = self.queue.popleft()
            if data is EOF:
                self.done = True
                if self.dst.can_write_eof() and not self.dst.is_closing():
                    self.dst.write_eof()
                self.on_done()
                return
            self.queued -= len(data)
            if not self.dst.is_closing():
                self.dst.write(data)
        self._throttle()
        self._arm()

    def _throttle(self):
        want_pause = self.queued > self.window or self.dst_paused
        if self.src is None or self.src.is_closing():
            return
        if want_pause and not self.src_paused:
            self.src.pause_reading()
            self.src_paused = True
        elif not want_pause and self.src_paused:
            self.src.resume_reading()
            self.src_paused = False

    def dst_pause(self, paused):
        self.dst_paused = paused
        self._throttle()

    def cancel(self):
        if self.timer is not None:
            self.timer.cancel()
            self.timer = None
        self.queue.clear()


class Side(asyncio.Protocol):
    """A socket of a relayed pair: what it reads goes into `inbound`; it is the destination of
    `outbound`."""

    def __init__(self, pair, inbound, outbound):
        self.pair, self.inbound, self.outbound = pair, inbound, outbound
        self.transport = None

    def connection_made(self, transport):
        self.transport = transport
        self.inbound.src = transport
        self.outbound.attach(transport)
        sock = transport.get_extra_info("socket")
        if sock is not None:
            sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)

    def data_received(self, data):
        self.inbound.push(data)

    def eof_received(self):
        self.inbound.push(EOF)
        return True  # keep writing the other direction

    def pause_writing(self):
        self.outbound.dst_pause(True)

    def resume_writing(self):
        self.outbound.dst_pause(False)

    def connection_lost(self, exc):
        self.pair.lost(self, exc)


class Pair:
    """A client connection and its connection to the target."""

    def __init__(self, relay):
        self.relay = relay
        loop = relay.loop
        self.up = Direction(loop, relay.delay, relay.window, self._maybe_close)  # client -> target
        self.down = Direction(loop, relay.delay, relay.window, self._maybe_close)  # target -> client
        self.client = Side(self, self.up, self.down)
        self.target = None
        self.closed = False

    def accepted(self):
        loop = self.relay.loop
        if self.relay.handshake_delay:
            # the client's connect would return one round trip after its SYN left
            self.up.not_before = loop.time() + 2 * self.relay.delay
            loop.call_later(self.relay.delay, self._connect)
        else:
            self._connect()

    def _connect(self):
        if not self.closed:
            self.relay.loop.create_task(self._open())

    async def _open(self):
        self.target = Side(self, self.down, self.up)
        try:
            await asyncio.wait_for(self.relay.loop.create_connection(lambda: self.target, *self.relay.target),
                                   self.relay.connect_timeout)
        except (OSError, asyncio.TimeoutError):
            self.target = None
            self.abort()

    def _maybe_close(self):
        if self.up.done and self.down.done:
            self.abort(graceful=True)

    def lost(self, side, exc):
        if self.closed:
            return
        if exc is not None:
            # a reset or error: the other side hears of it after the link's delay, as a reset
            self.relay.loop.call_later(self.relay.delay, self.abort)
        elif not side.inbound.done and side.inbound.src is not None and not self._eof_queued(side.inbound):
            side.inbound.push(EOF)

    @staticmethod
    def _eof_queued(direction):
        return any(d is EOF for _, d in direction.queue)

    def abort(self, graceful=False):
        if self.closed:
            return
        self.closed = True
        self.relay.pairs.discard(self)
        for d in (self.up, self.down):
            d.cancel()
        for s in (self.client, self.target):
            t = s.transport if s is not None else None
            if t is not None and not t.is_closing():
                if graceful:
                    t.close()
                else:
                    t.abort()


class DelayRelay:
    """listen -> target, each direction delayed by delay_ms. start() runs it in a daemon thread and
    returns the port it listens on; stop() ends it and every relayed connection."""

    def __init__(self, target, delay_ms, listen=("127.0.0.1", 0), window=64 << 20, handshake_delay=True,
                 connect_timeout=10.0):
        self.target, self.listen = tuple(target), tuple(listen)
        self.delay = delay_ms / 1000.0
        self.window, self.handshake_delay, self.connect_timeout = window, handshake_delay, connect_timeout
        self.loop = None
        self.server = None
        self.pairs = set()
        self.thread = None
        self.port = None

    async def open(self):
        """Starts listening in the running loop; returns the port."""
        self.loop = asyncio.get_running_loop()

        def factory():
            pair = Pair(self)
            self.pairs.add(pair)
            self.loop.call_soon(pair.accepted)
            return pair.client

        self.server = await self.loop.create_server(factory, *self.listen, backlog=4096, reuse_address=True)
        self.port = self.server.sockets[0].getsockname()[1]
        return self.port

    def close_all(self):
        if self.server is not None:
            self.server.close()
        for pair in list(self.pairs):
            pair.abort()

    def start(self, timeout=10.0):
        ready = threading.Event()
        failure = []

        def run():
            loop = asyncio.new_event_loop()
            try:
                loop.run_until_complete(self.open())
            except OSError as e:
                failure.append(e)
                ready.set()
                loop.close()
                return
            ready.set()
            loop.run_forever()
            self.close_all()
            loop.run_until_complete(asyncio.sleep(0))
            loop.close()

        self.thread = threading.Thread(target=run, name="delay-relay", daemon=True)
        self.thread.start()
        if not ready.wait(timeout) or failure:
            raise OSError("delay relay did not start: %s" % (failure[0] if failure else "timed out"))
        return self.port

    def stop(self, timeout=5.0):
        if self.loop is not None and self.thread is not None and self.thread.is_alive():
            self.loop.call_soon_threadsafe(self.loop.stop)
            self.thread.join(timeout)


def host_port(text):
    host, _, port = text.rpartition(":")
    if not host or not port.isdigit():
        raise argparse.ArgumentTypeError("expected HOST:PORT, got %r" % text)
    return host.strip("[]"), int(port)


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0],
                                 epilog=__doc__.split("\n\n", 1)[1], formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--listen", type=host_port, default=("127.0.0.1", 0), help="HOST:PORT to accept on")
    ap.add_argument("--target", type=host_port, required=True, help="HOST:PORT to relay to")
    ap.add_argument("--delay-ms", type=float, required=True, help="delay of each direction, milliseconds")
    ap.add_argument("--window", type=int, default=64 << 20, help="bytes in flight per direction (default 64 MiB)")
    ap.add_argument("--no-handshake-delay", action="store_true",
                    help="delay only the bytes, not the TCP handshake's round trip")
    a = ap.parse_args()
    if a.delay_ms < 0 or a.window < 1:
        ap.error("--delay-ms must be >= 0 and --window positive")
    relay = DelayRelay(a.target, a.delay_ms, a.listen, a.window, not a.no_handshake_delay)

    async def serve():
        port = await relay.open()
        print("listening on %s:%d" % (a.listen[0], port), flush=True)
        stop = asyncio.Event()
        for sig in (signal.SIGTERM, signal.SIGINT):
            relay.loop.add_signal_handler(sig, stop.set)
        await stop.wait()
        relay.close_all()

    asyncio.run(serve())
    return 0


if __name__ == "__main__":
    sys.exit(main())
