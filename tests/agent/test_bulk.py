"""orvclient under load and abuse: 100 MB each way intact, a thousand connections at once, peers
that reset or vanish mid-transfer; descriptors return to their baseline and the agent lives on."""
import hashlib
import os
import selectors
import signal
import socket
import struct
import sys
import threading
import time

sys.dont_write_bytecode = True  # no __pycache__ in the source tree
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "common"))
from orvtest import (case, check, connect, echo, main, open_fds, pattern_bytes, recv_exact, rss_kib, sanitized,  # noqa: E402
                     wait_for)

SIZE = 100 * 1024 * 1024
CHUNK = 256 * 1024


def send_pattern(sock, seed, size):
    data = pattern_bytes(seed, CHUNK)
    h = hashlib.sha256()
    sent = 0
    while sent < size:
        piece = data[: min(CHUNK, size - sent)]
        sock.sendall(piece)
        h.update(piece)
        sent += len(piece)
    return h.hexdigest()


def drain(sock):
    h = hashlib.sha256()
    total = 0
    while True:
        chunk = sock.recv(CHUNK)
        if not chunk:
            return total, h.hexdigest()
        h.update(chunk)
        total += len(chunk)


@case
def back_pressure(w):
    """A peer that does not read holds the other side back: the agent buffers a bounded amount
    whichever way the data flows, and everything arrives once the reader reads."""
    size = 64 * 1024 * 1024
    received = {}

    def service(sock):
        kind = recv_exact(sock, 4)
        if kind == b"DOWN":
            send_pattern(sock, "down", size)
        elif kind == b"UP  ":
            time.sleep(3)  # not reading yet
            received["up"] = drain(sock)

    port, agent, _, _ = w.tunnel(service)
    base = rss_kib(agent.pid)
    down = connect(port, timeout=120)
    down.sendall(b"DOWN")
    up = connect(port, timeout=120)
    up.sendall(b"UP  ")
    sender = threading.Thread(target=lambda: received.__setitem__("sent", send_pattern(up, "up", size) and up.close()))
    sender.start()
    time.sleep(2.5)  # neither reader reads: both directions stall
    grown = rss_kib(agent.pid) - base
    # A sanitizer build keeps freed blocks in quarantine, so its resident size says nothing here.
    if not sanitized(agent.pid):
        check(grown < 16 * 1024, "agent memory grew by %d KiB while its peers did not read" % grown)
    total, digest = drain(down)
    down.close()
    check((total, digest) == (size, hashlib.sha256(pattern_bytes("down", CHUNK) * (size // CHUNK)).hexdigest()),
          "download intact after the stall")
    sender.join(120)
    wait_for(lambda: "up" in received, 120, "the upload to arrive")
    check(received["up"][0] == size, "upload intact after the stall: %r" % (received["up"],))


@case(orvserver_too=True)
def bulk_both_ways(w):
    """100 MB up and 100 MB down at the same time, each checked end to end."""
    received = {}

    def service(sock):
        kind = recv_exact(sock, 4)
        if kind == b"UP  ":
            received["up"] = drain(sock)
        elif kind == b"DOWN":
            received["down"] = send_pattern(sock, "down", SIZE)

    port, agent, _, _ = w.tunnel(service)
    results = {}

    def upload():
        s = connect(port, timeout=240)
        s.sendall(b"UP  ")
        results["up"] = send_pattern(s, "up", SIZE)
        s.close()

    def download():
        s = connect(port, timeout=240)
        s.sendall(b"DOWN")
        results["down"] = drain(s)
        s.close()

    threads = [threading.Thread(target=upload), threading.Thread(target=download)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(300)
    wait_for(lambda: "up" in received, 120, "the upload to arrive")
    check(received["up"] == (SIZE, results["up"]), "upload intact: %r" % (received["up"],))
    check(results["down"] == (SIZE, received["down"]), "download intact: %r" % (results["down"],))
    lines = w.wait_lines("DISCONNECT", 2)
    check(not any("connection broken" in l for l in lines), "orderly ends: %r" % lines[-4:])
    check(agent.poll() is None, "agent still running")


def open_tunnels(port, count, window, timeout):
    """COUNT connections to the agent at PORT, each through its tunnel to an echo (a byte it sends
    comes back), with at most WINDOW in set-up at a time, all within TIMEOUT seconds.

    The agent accepts at once and then shakes hands with the far agent: connects paced only on
    its accepts leave hundreds of handshakes running side by side, which on a busy machine pass
    the agent's set-up bound or its cap on one source's pending connections."""
    deadline = time.monotonic() + timeout
    sel = selectors.DefaultSelector()
    socks = []
    setting_up = 0
    while len(socks) < count or setting_up:
        left = deadline - time.monotonic()
        check(left > 0, "%d of %d tunnels up after %d s" % (len(socks) - setting_up, count, timeout))
        while setting_up < window and len(socks) < count:
            s = connect(port, timeout=left)
            s.sendall(b"!")
            sel.register(s, selectors.EVENT_READ, len(socks))
            socks.append(s)
            setting_up += 1
        for key, _ in sel.select(timeout=min(left, 1)):
            try:
                got = key.fileobj.recv(1)
            except OSError as e:
                got = e
            check(got == b"!", "connection %d through its tunnel: %r (see the agent's log)" % (key.data, got))
            sel.unregister(key.fileobj)
            setting_up -= 1
    sel.close()
    return socks


@case(orvserver_too=True)
def thousand_connections(w):
    """A thousand connections open at once, each echoing its own data."""
    port, agent, _, _ = w.tunnel(echo)
    baseline = open_fds(agent.pid)
    count = 1000
    socks = open_tunnels(port, count, window=32, timeout=180)
    payloads = [pattern_bytes("c%d" % i, 1000 + i) for i in range(count)]
    for s, p in zip(socks, payloads):
        s.sendall(p)
    sel = selectors.DefaultSelector()
    got = [b""] * count
    for i, s in enumerate(socks):
        s.setblocking(False)
        sel.register(s, selectors.EVENT_READ, i)
    pending = count
    deadline = time.monotonic() + 120
    while pending and time.monotonic() < deadline:
        for key, _ in sel.select(timeout=1):
            i = key.data
            chunk = key.fileobj.recv(65536)
            check(chunk, "connection %d closed early" % i)
            got[i] += chunk
            if len(got[i]) >= len(payloads[i]):
                sel.unregister(key.fileobj)
                pending -= 1
    check(pending == 0, "%d connections incomplete" % pending)
    bad = [i for i in range(count) if got[i] != payloads[i]]
    check(not bad, "connections with wrong data: %r" % bad[:10])
    # Two descriptors per connection, or one when the far ends are streams of a link.
    check(open_fds(agent.pid) >= baseline + (1 if w.links else 2) * count, "all open at once")
    for s in socks:
        s.close()
    w.wait_lines("DISCONNECT", count, timeout=120)
    wait_for(lambda: open_fds(agent.pid) == baseline, 60, "descriptors back to baseline")
    check(agent.poll() is None, "agent still running")


def reset(sock):
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    sock.close()


@case
def peers_that_vanish(w):
    """Clients that reset or close mid-transfer and a far agent that is killed end only their
    own connections; the agent survives (no SIGPIPE) and its descriptors return to baseline."""

    def service(sock):
        kind = recv_exact(sock, 4)
        if kind == b"BIG ":
            try:
                send_pattern(sock, "big", SIZE)
            except OSError:
                pass
        elif kind == b"ECHO":
            echo(sock)

    port, agent, far, far_port = w.tunnel(service)
    baseline = open_fds(agent.pid)

    healthy = connect(port)
    healthy.sendall(b"ECHO")
    # A client that resets while data is flowing to it, and one that just goes without reading.
    for end in (reset, lambda s: s.close()):
        s = connect(port)
        s.sendall(b"BIG ")
        check(len(recv_exact(s, 1 << 20)) == 1 << 20, "transfer started")
        end(s)
    w.wait_lines("DISCONNECT", 2)
    healthy.sendall(b"still here")
    check(recv_exact(healthy, 10) == b"still here", "the other connection goes on")

    # The far agent vanishes in the middle of a transfer: its streams end without close_notify,
    # which the clients see as resets.
    s = connect(port)
    s.sendall(b"BIG ")
    check(len(recv_exact(s, 1 << 20)) == 1 << 20, "transfer started")
    os.kill(far.pid, signal.SIGKILL)
    far.wait(10)
    s.settimeout(30)
    total = 1 << 20
    try:
        while True:
            chunk = s.recv(CHUNK)
            check(chunk, "the cut transfer ended cleanly after %d bytes" % total)
            total += len(chunk)
    except ConnectionResetError:
        pass
    check(total < SIZE, "the transfer was cut")
    s.close()
    healthy.settimeout(30)
    try:
        ended = healthy.recv(10)
    except ConnectionResetError:
        ended = None
    check(ended is None, "its far agent gone, the healthy connection is reset too: %r" % ended)
    healthy.close()
    w.wait_lines("DISCONNECT", 4)
    wait_for(lambda: open_fds(agent.pid) == baseline, 30, "descriptors back to baseline")

    # A new far agent on the same port serves new connections.
    w.far_agent(service_port(w), port=far_port, name="stunnel2")
    s = connect(port)
    s.sendall(b"ECHOagain")
    check(recv_exact(s, 5) == b"again", "agent serves on after all that")
    s.close()
    w.wait_lines("DISCONNECT", 5)
    wait_for(lambda: open_fds(agent.pid) == baseline, 30, "descriptors back to baseline")
    check(agent.poll() is None, "agent still running")


def service_port(w):
    return w.servers[-1].server_address[1]


if __name__ == "__main__":
    main()
