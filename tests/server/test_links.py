"""orvserver's links end to end on 127.0.0.1: HTTP/2 CONNECT streams over one mutually
authenticated TLS connection, driven by clients nobody here wrote (Python's h2, the nghttp
command): streams at once, flow control both ways, half-close, a reader that stalls, no h2
without links; and by peers that misbehave on purpose (SETTINGS, PING, empty DATA and
CONTINUATION floods, rapid reset, oversized headers, a window overrun, more streams or links
than allowed, a GET, no certificate). Frames h2 will not send are built with hyperframe (a
dependency of python3-h2)."""
import hashlib
import os
import re
import resource
import selectors
import socket
import ssl
import struct
import subprocess
import sys
import time

sys.dont_write_bytecode = True  # no __pycache__ in the source tree
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "common"))
from orvtest import (case, check, client_context, main, open_fds, pattern_bytes, rss_kib, sanitized,  # noqa: E402
                     wait_for)

try:
    import h2.config
    import h2.connection
    import h2.events
    import h2.settings
    import hpack
    from hyperframe import frame as hf
except ImportError:
    # The interpreter running the tests may not be Debian's, which has python3-h2.
    if sys.executable != "/usr/bin/python3" and os.path.exists("/usr/bin/python3"):
        os.execv("/usr/bin/python3", ["/usr/bin/python3"] + sys.argv)
    # Without it the cases can still be listed; running one fails on the first use.

LINKS = "links=4"
CONNECT = [(":method", "CONNECT"), (":authority", "service:0")]
PREFACE = b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"
# What orvserver announces on a link.
MAX_CONCURRENT_STREAMS = 10000
INITIAL_WINDOW_SIZE = 262144
SETTINGS_MAX_CONCURRENT_STREAMS, SETTINGS_INITIAL_WINDOW_SIZE = 3, 4
FLOW_CONTROL_ERROR, REFUSED_STREAM, CANCEL = 3, 7, 8
# A wide window of the h2 client's streams (h2's own is 64 KiB).
WIDE_WINDOW = 1 << 20
# How long a misbehaving link may stay open once its last frame is sent.
CLOSE_BOUND = 5.0


def links_server(w, service_port, extra=LINKS, name="orvserver"):
    """orvserver relaying to service_port, with the session values `extra` (links by default)."""
    return w.orvserver_agent(service_port, extra=extra, name=name)


def tls(w, port, cert="user", alpn=("h2",), source=None):
    """A TLS connection to orvserver presenting CERT (none when empty), offering `alpn`, from
    the address SOURCE when given."""
    ctx = client_context(w, cert)
    if alpn:
        ctx.set_alpn_protocols(list(alpn))
    return ctx.wrap_socket(socket.create_connection(("127.0.0.1", port), timeout=10,
                                                    source_address=(source, 0) if source else None))


# ---- the h2 client ------------------------------------------------------------------------------

class Stream:
    """One CONNECT stream: what is to be sent on it and what came back."""

    def __init__(self, sid, data, end):
        self.sid, self.out, self.sent, self.end = sid, bytearray(data), 0, end
        self.ended_out = False
        self.status = None
        self.got = bytearray()
        self.unacknowledged = 0
        self.ended = False   # the server's END_STREAM
        self.reset = None    # the error code of the server's RST_STREAM

    def done(self):
        return self.ended or self.reset is not None


class Link:
    """A link as Python's h2 makes it: TLS with the client certificate, ALPN h2, one thread,
    flow control honoured both ways (received data acknowledged as it is consumed)."""

    def __init__(self, w, port, cert="user", source=None, window=None):
        self.sock = tls(w, port, cert, source=source)
        self.alpn = self.sock.selected_alpn_protocol()
        # h2 requires :scheme and :path of every request, CONNECT too; RFC 9113 forbids them there.
        self.conn = h2.connection.H2Connection(h2.config.H2Configuration(client_side=True,
                                                                          validate_outbound_headers=False))
        self.conn.initiate_connection()
        if window:
            # Windows wider than h2's 64 KiB: 16 MiB is then not hundreds of round trips.
            self.conn.update_settings({h2.settings.SettingCodes.INITIAL_WINDOW_SIZE: window})
            self.conn.increment_flow_control_window(16 * window)
        self.streams = {}
        self.settings = {}
        self.terminated = None
        self.closed = False
        self.acknowledge = True  # False: a reader that stalls, its windows left closed
        self.flush()

    def flush(self):
        data = self.conn.data_to_send()
        if data and not self.closed:
            try:
                self.sock.sendall(data)
            except (OSError, ssl.SSLError):
                self.closed = True

    def open(self, data=b"", end=False, headers=CONNECT):
        """A new stream: its HEADERS, then at once (no wait for the answer) as much of data as
        the windows allow, then END_STREAM when `end` and all is sent."""
        sid = self.conn.get_next_available_stream_id()
        self.conn.send_headers(sid, headers, end_stream=end and not data)
        st = Stream(sid, data, end)
        st.ended_out = end and not data
        self.streams[sid] = st
        self.push(st)
        self.flush()
        return st

    def send(self, st, data, end=False):
        st.out += data
        st.end = end
        self.push(st)
        self.flush()

    def reset(self, st, code=CANCEL):
        self.conn.reset_stream(st.sid, code)
        st.reset = code
        self.flush()

    def push(self, st):
        if st.reset is not None or st.ended_out or self.closed:
            return
        while st.sent < len(st.out):
            room = min(self.conn.local_flow_control_window(st.sid), self.conn.max_outbound_frame_size,
                       len(st.out) - st.sent)
            if room <= 0:
                return
            self.conn.send_data(st.sid, bytes(st.out[st.sent:st.sent + room]))
            st.sent += room
        if st.end:
            self.conn.end_stream(st.sid)
            st.ended_out = True

    def receive(self, timeout):
        """Reads what arrived within timeout and acts on it; False once the link has ended."""
        if self.closed:
            return False
        if not self.sock.pending():
            self.sock.settimeout(timeout)
        try:
            data = self.sock.recv(65536)
        except socket.timeout:
            return True
        except (OSError, ssl.SSLError):
            data = b""
        if not data:
            self.closed = True
            return False
        for e in self.conn.receive_data(data):
            self.event(e)
        self.flush()
        return True

    def event(self, e):
        st = self.streams.get(getattr(e, "stream_id", None))
        if isinstance(e, h2.events.RemoteSettingsChanged):
            for key, change in e.changed_settings.items():
                self.settings[int(key)] = change.new_value
        elif isinstance(e, h2.events.ResponseReceived):
            st.status = dict(e.headers).get(b":status")
        elif isinstance(e, h2.events.DataReceived):
            st.got += e.data
            st.unacknowledged += e.flow_controlled_length
            if st.reset is None and self.acknowledge:
                self.conn.acknowledge_received_data(st.unacknowledged, e.stream_id)
                st.unacknowledged = 0
        elif isinstance(e, h2.events.StreamEnded):
            st.ended = True
        elif isinstance(e, h2.events.StreamReset):
            st.reset = e.error_code
        elif isinstance(e, h2.events.ConnectionTerminated):
            self.terminated = e

    def run(self, until, timeout, what):
        """Sends and receives until until() holds; fails after timeout seconds."""
        deadline = time.monotonic() + timeout
        while not until():
            check(time.monotonic() < deadline, "timed out waiting for " + what + self.state())
            for st in self.streams.values():
                self.push(st)
            self.flush()
            if not self.receive(0.05):
                check(until(), "the link ended (%r) while waiting for %s%s" % (self.terminated, what, self.state()))

    def state(self):
        return "; streams: " + ", ".join("%d: status %r, sent %d/%d%s, got %d%s%s" % (
            st.sid, st.status, st.sent, len(st.out), " ended" if st.ended_out else "", len(st.got),
            ", ended" if st.ended else "", ", reset %r" % st.reset if st.reset is not None else "")
            for st in self.streams.values())

    def close(self):
        self.closed = True
        self.sock.close()


def served(w, port, payload=b"a fresh client", cert="user", source=None):
    """A new link carries one CONNECT stream to the echo service and back, then ends."""
    link = Link(w, port, cert, source)
    check(link.alpn == "h2", "a fresh client: ALPN %r" % link.alpn)
    st = link.open(payload, end=True)
    link.run(lambda: st.done() and len(st.got) >= len(payload), 15, "a fresh client's echo")
    check(st.status == b"200" and bytes(st.got[:len(payload)]) == payload,
          "a fresh client's stream: status %r, got %r" % (st.status, bytes(st.got[:100])))
    link.close()
    return True


# ---- services -----------------------------------------------------------------------------------

class EventEcho:
    """An echo service on 127.0.0.1 in one thread, for thousands of connections at once; it
    counts what it accepted and read. A connection whose first bytes are "stall" is read no
    more (a service that has stopped reading). World.close stops it (shutdown, server_close)."""

    class Conn:
        def __init__(self):
            self.pending = bytearray()
            self.eof = False

    def __init__(self, w, sndbuf=None):
        import threading
        self.sndbuf = sndbuf
        self.listener = socket.socket()
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(4096)
        self.listener.setblocking(False)
        self.port = self.listener.getsockname()[1]
        self.accepted = 0
        self.open = 0
        self.received = 0
        self.stalled = []
        self.stopping = False
        self.sel = selectors.DefaultSelector()
        self.sel.register(self.listener, selectors.EVENT_READ, None)
        self.thread = threading.Thread(target=self.loop, daemon=True)
        self.thread.start()
        w.servers.append(self)

    def loop(self):
        while not self.stopping:
            for key, events in self.sel.select(0.1):
                if key.data is None:
                    self.accept()
                else:
                    self.serve(key.fileobj, key.data, events)

    def accept(self):
        while True:
            try:
                s, _ = self.listener.accept()
            except (BlockingIOError, OSError):
                return
            s.setblocking(False)
            if self.sndbuf:
                s.setsockopt(socket.SOL_SOCKET, socket.SO_SNDBUF, self.sndbuf)
            self.accepted += 1
            self.open += 1
            self.sel.register(s, selectors.EVENT_READ, EventEcho.Conn())

    def serve(self, s, conn, events):
        try:
            if events & selectors.EVENT_READ:
                data = s.recv(65536)
                if data.startswith(b"stall"):
                    self.received += len(data)
                    self.sel.unregister(s)
                    self.stalled.append(s)
                    return
                conn.eof = not data
                conn.pending += data
                self.received += len(data)
            if conn.pending:
                del conn.pending[:s.send(conn.pending)]
            if conn.eof and not conn.pending:
                return self.drop(s)
            # What came before the end of input is still echoed.
            self.sel.modify(s, (0 if conn.eof else selectors.EVENT_READ)
                            | (selectors.EVENT_WRITE if conn.pending else 0), conn)
        except BlockingIOError:
            pass
        except OSError:
            self.drop(s)

    def drop(self, s):
        self.sel.unregister(s)
        s.close()
        self.open -= 1

    def shutdown(self):
        self.stopping = True
        self.thread.join(5)

    def server_close(self):
        for key in list(self.sel.get_map().values()):
            key.fileobj.close()
        for s in self.stalled:
            s.close()
        self.sel.close()


def trailer_echo(seen):
    """A service that echoes what it reads and, once its input ends, adds "EOF <count>
    <sha256>" and closes: the trailer comes only after the service saw the end of its input.
    A connection opening with "close-now" gets "bye" and is closed unread; one opening with
    "hold" is read until it ends, and seen records it ("hold began", "hold ended")."""

    def serve(sock):
        first = sock.recv(65536)
        if first.startswith(b"close-now"):
            sock.sendall(b"bye\n")
            return
        if first.startswith(b"hold"):
            seen.append("hold began")
            try:
                while sock.recv(65536):
                    pass
            except OSError:
                pass
            seen.append("hold ended")
            return
        h, n, data = hashlib.sha256(), 0, first
        while data:
            h.update(data)
            n += len(data)
            sock.sendall(data)
            data = sock.recv(65536)
        sock.sendall(b"EOF %d %s\n" % (n, h.hexdigest().encode()))
    return serve


def trailer(data):
    return b"EOF %d %s\n" % (len(data), hashlib.sha256(data).hexdigest().encode())


# ---- the independent clients --------------------------------------------------------------------

@case
def connect_streams(w):
    """Python's h2 over TLS (client certificate, ALPN h2, selected by orvserver) opens several
    CONNECT streams at once, each sending its data right after its HEADERS; orvserver announces
    its limits. Each stream's bytes come back intact, a 1 MiB one needing window updates both
    ways; END_STREAM ends the service's input while its reply still comes back; a stream ends
    when its service closes first; RST_STREAM cuts the service's connection; the link carries a
    new stream afterwards."""
    seen = []
    port, server = links_server(w, w.service(trailer_echo(seen)))
    link = Link(w, port)
    check(link.alpn == "h2", "orvserver selected %r, not h2" % link.alpn)
    sizes = [1 << 20, 1, 1000, 16384, 16385, 100000]
    streams = [(link.open(pattern_bytes("stream %d" % i, n), end=True), pattern_bytes("stream %d" % i, n))
               for i, n in enumerate(sizes)]
    closing = link.open(b"close-now")
    held = link.open(b"hold")
    link.run(lambda: all(st.done() for st, _ in streams) and closing.done() and "hold began" in seen, 30,
             "the echoes")
    # The stream cap is orvserver's own (stream_cap): announced, nghttp2 would end the whole link
    # for one stream past it.
    check(SETTINGS_MAX_CONCURRENT_STREAMS not in link.settings
          and link.settings.get(SETTINGS_INITIAL_WINDOW_SIZE) == INITIAL_WINDOW_SIZE,
          "orvserver's settings: %r" % link.settings)
    # The service closed first: the stream ends though the client's side is still open.
    check(closing.status == b"200" and bytes(closing.got) == b"bye\n" and closing.ended,
          "closed by the service: status %r, got %r, ended %r, reset %r"
          % (closing.status, bytes(closing.got), closing.ended, closing.reset))
    check(not held.done(), "the held stream still open: " + link.state())
    link.reset(held)
    wait_for(lambda: "hold ended" in seen, 10, "RST_STREAM to end the service's connection")
    again = link.open(b"once more", end=True)
    link.run(again.done, 10, "a stream after the others")
    check(bytes(again.got) == b"once more" + trailer(b"once more"), "a later stream: %r" % bytes(again.got))
    check(not link.closed and link.terminated is None, "the link still open: %r" % link.terminated)
    # The smallest first: the 1 MiB reply is the one whose end has to wait for windows.
    for st, data in sorted(streams, key=lambda pair: len(pair[1])):
        check(st.status == b"200" and st.ended and st.reset is None,
              "stream %d: status %r, ended %r, reset %r" % (st.sid, st.status, st.ended, st.reset))
        check(bytes(st.got) == data + trailer(data),
              "stream %d: %d bytes sent, %d came back (the service's trailer %s), the end %r"
              % (st.sid, len(data), len(st.got), "missing" if not st.got.endswith(trailer(data)) else "there",
                 bytes(st.got[-60:])))
    link.close()
    check(server.poll() is None, "orvserver still running")


def nghttp(w, port, *args):
    r = subprocess.run(["nghttp", "-v", "--cert", w.path("user.crt"), "--key", w.path("user.key"), "-t", "10",
                        *args, "https://127.0.0.1:%d/" % port], capture_output=True, text=True, timeout=30)
    return r.returncode, r.stdout + r.stderr


@case(may_skip=True)
def nghttp_client(w):
    """The nghttp command (nghttp2-client) negotiates h2 with its client certificate; its GET
    is answered 405. nghttp cannot send a plain CONNECT: it builds every request from a URI, so
    its CONNECT carries :scheme and :path, which RFC 9113 forbids without :protocol; orvserver
    must refuse that stream without relaying it, and go on serving."""
    if not os.access("/usr/bin/nghttp", os.X_OK):
        print("nghttp is not installed (nghttp2-client); skipped")
        raise SystemExit(77)
    service = EventEcho(w)
    port, server = links_server(w, service.port)
    _, out = nghttp(w, port)
    check("The negotiated protocol: h2" in out, "nghttp negotiated h2: " + out)
    check(re.search(r"recv \(stream_id=\d+\) :status: 405", out), "GET answered 405: " + out)
    with open(w.path("data"), "wb") as f:
        f.write(b"hello from nghttp\n")
    _, out = nghttp(w, port, "-H", ":method: CONNECT", "-H", ":authority: service:0", "-d", w.path("data"))
    check(":path: /" in out and "CONNECT" in out, "nghttp sent its CONNECT with :path: " + out)
    check(not re.search(r":status: 2\d\d", out), "a malformed CONNECT is not answered 2xx: " + out)
    check(re.search(r"recv RST_STREAM frame <[^>]*>\s*\(error_code=PROTOCOL_ERROR", out),
          "a malformed request is a stream error, PROTOCOL_ERROR: " + out)
    check(service.accepted == 0, "nothing reached the service (%d connections)" % service.accepted)
    check(server.poll() is None and served(w, port), "orvserver serves on")


@case
def no_links_no_h2(w):
    """Without links in its session orvserver never selects h2, and a client offering h2 gets
    today's plain TLS relay; with links, a client that offers no ALPN, or only http/1.1, gets the
    plain relay too."""
    service = EventEcho(w)
    plain_port, _ = links_server(w, service.port, extra="", name="plain")
    port, _ = links_server(w, service.port)
    for where, p, alpn in (("no links, h2 offered", plain_port, ("h2",)),
                           ("no links, h2 and http/1.1 offered", plain_port, ("h2", "http/1.1")),
                           ("links, nothing offered", port, ()),
                           ("links, http/1.1 offered", port, ("http/1.1",))):
        s = tls(w, p, alpn=alpn)
        check(s.selected_alpn_protocol() is None, "%s: ALPN %r selected" % (where, s.selected_alpn_protocol()))
        s.sendall(b"plain bytes, " + where.encode())
        got = b""
        while len(got) < len(b"plain bytes, " + where.encode()):
            chunk = s.recv(4096)
            check(chunk, "%s: the relay ended after %r" % (where, got))
            got += chunk
        check(got == b"plain bytes, " + where.encode(), "%s: echoed %r" % (where, got))
        s.close()


@case
def not_connect_405(w):
    """A request that is not CONNECT (a GET) is answered 405 and its stream ended, nothing
    reaches the service, and the link goes on carrying CONNECT streams."""
    service = EventEcho(w)
    port, _ = links_server(w, service.port)
    link = Link(w, port)
    check(link.alpn == "h2", "ALPN %r" % link.alpn)
    get = link.open(end=True, headers=[(":method", "GET"), (":scheme", "https"), (":path", "/"),
                                       (":authority", "service:0")])
    link.run(get.done, 10, "the answer to GET")
    check(get.status == b"405" and get.ended, "GET: status %r, ended %r, reset %r" % (get.status, get.ended, get.reset))
    check(service.accepted == 0, "the GET reached the service")
    st = link.open(b"after the GET", end=True)
    link.run(lambda: bytes(st.got) == b"after the GET", 10, "a CONNECT after the GET")


@case
def stalled_reader(w):
    """A client that sends 16 MiB on a stream to an echo service but stops reading the echo
    (it leaves its window closed): orvserver stops reading the service rather than hold the echo
    (its memory stays bounded) while the client's bytes still flow to the service; once the client
    reads again everything comes back intact. (The service's small send buffer keeps the kernel
    from holding much of the echo.)"""
    service = EventEcho(w, sndbuf=65536)
    port, server = links_server(w, service.port)
    served(w, port, b"warm-up")
    rss0 = rss_kib(server.pid)
    link = Link(w, port, window=WIDE_WINDOW)
    link.acknowledge = False
    data = pattern_bytes("stalled", 16 << 20)
    st = link.open(data, end=True)
    link.run(lambda: st.sent == len(data) and st.ended_out, 30, "the client's 16 MiB to go out")
    link.run(lambda: service.received >= len(data), 10, "the service to read the 16 MiB")
    grown = rss_kib(server.pid) - rss0
    check(len(st.got) <= WIDE_WINDOW, "the client's window is closed: %d bytes came" % len(st.got))
    # A sanitizer build keeps what the relay freed in quarantine: its growth says nothing here.
    check(sanitized(server.pid) or grown < 8 << 10, "orvserver's memory grew by %d KiB holding the echo" % grown)
    link.acknowledge = True
    link.conn.acknowledge_received_data(st.unacknowledged, st.sid)
    st.unacknowledged = 0
    link.flush()
    link.run(st.done, 30, "the echo")
    check(st.ended and bytes(st.got) == data, "the echo intact: %d of %d bytes" % (len(st.got), len(data)))


# ---- misbehaving peers --------------------------------------------------------------------------

def frames_of(data):
    """(type, flags, stream id, payload) of each whole frame in data, a server's bytes from the
    start (no preface: a server sends none)."""
    out, at = [], 0
    while at + 9 <= len(data):
        high, low, kind, flags, sid = struct.unpack_from(">BHBBI", data, at)
        length, sid = high << 16 | low, sid & 0x7fffffff
        if at + 9 + length > len(data):
            break
        out.append((kind, flags, sid, data[at + 9:at + 9 + length]))
        at += 9 + length
    return out


GOAWAY, RST_STREAM = 7, 3


def drain(sock, timeout):
    """Everything the server sends until its end (EOF, reset or TLS failure): (bytes, seconds
    until the end or None when it had not ended after timeout seconds)."""
    start = time.monotonic()
    data = bytearray()
    while time.monotonic() - start < timeout:
        sock.settimeout(max(0.05, timeout - (time.monotonic() - start)))
        try:
            chunk = sock.recv(1 << 20)
        except socket.timeout:
            continue
        except (OSError, ssl.SSLError):
            chunk = b""
        if not chunk:
            return bytes(data), time.monotonic() - start
        data += chunk
    return bytes(data), None


def raw_link(w, port):
    """A TLS connection with ALPN h2 that has sent the preface and an empty SETTINGS frame, and
    reads nothing until told."""
    s = tls(w, port)
    check(s.selected_alpn_protocol() == "h2", "ALPN %r" % s.selected_alpn_protocol())
    s.sendall(PREFACE + hf.SettingsFrame(0).serialize())
    return s


def send_for(sock, data, seconds=10):
    """Sends data without reading; stops when the link breaks or after `seconds` (a server that
    no longer reads). Returns how it ended: "sent", "broken" or "blocked"."""
    sock.settimeout(seconds)
    try:
        sock.sendall(data)
        return "sent"
    except socket.timeout:
        return "blocked"
    except (OSError, ssl.SSLError):
        return "broken"


def flood(unit, total=32 << 20):
    """An attack sending copies of unit (one frame's bytes) for up to total bytes."""
    def attack(sock):
        chunk = unit * ((1 << 16) // len(unit))
        deadline = time.monotonic() + 10
        sent = 0
        while sent < total and time.monotonic() < deadline:
            how = send_for(sock, chunk, max(0.1, deadline - time.monotonic()))
            if how != "sent":
                return how
            sent += len(chunk)
        return "sent"
    return attack


def connect_block():
    """The HPACK block of a CONNECT request; the same bytes may be sent again and again (each
    copy is literals with indexing, valid against any table)."""
    return hpack.Encoder().encode(CONNECT)


def rapid_reset(count=20000):
    def attack(sock):
        block = connect_block()
        data = b"".join(hf.HeadersFrame(sid, data=block, flags=["END_HEADERS"]).serialize()
                        + hf.RstStreamFrame(sid, error_code=CANCEL).serialize() for sid in range(1, 2 * count, 2))
        return send_for(sock, data)
    return attack


def empty_data(count=1000):
    def attack(sock):
        opening = hf.HeadersFrame(1, data=connect_block(), flags=["END_HEADERS"]).serialize()
        return send_for(sock, opening + hf.DataFrame(1, data=b"").serialize() * count)
    return attack


def continuations(count=10000):
    def attack(sock):
        block = connect_block()
        opening = hf.HeadersFrame(1, data=block[:1]).serialize()
        # CONTINUATION frames carrying nothing: the header block never ends.
        return send_for(sock, opening + hf.ContinuationFrame(1, data=b"").serialize() * count)
    return attack


def big_headers(size=1 << 20):
    """One header field of `size` bytes, in a HEADERS frame and CONTINUATION frames of 16 KiB."""
    def attack(sock):
        block = hpack.Encoder().encode(CONNECT + [("x-filler", "x" * size)], huffman=False)
        pieces = [block[i:i + 16384] for i in range(0, len(block), 16384)]
        data = hf.HeadersFrame(1, data=pieces[0]).serialize()
        for i, piece in enumerate(pieces[1:], 1):
            data += hf.ContinuationFrame(1, data=piece, flags=["END_HEADERS"] if i == len(pieces) - 1 else []) \
                .serialize()
        return send_for(sock, data)
    return attack


def settled_fds(pid, seconds=0.5):
    """orvserver's descriptors once a count holds for a few readings (closes are asynchronous)."""
    last, since = open_fds(pid), time.monotonic()
    deadline = time.monotonic() + 10
    while time.monotonic() - since < seconds and time.monotonic() < deadline:
        time.sleep(0.1)
        now = open_fds(pid)
        if now != last:
            last, since = now, time.monotonic()
    return last


def rss_bound_kib(pid):
    """How much orvserver's memory may grow through one attack (a sanitizer build keeps freed
    blocks in quarantine)."""
    return (512 if sanitized(pid) else 64) << 10


def misbehaving(w, attack, what):
    """orvserver with links, an echo service, a well-behaved link holding a stream; then a link
    that runs attack(sock). The attacker's link must be closed (its TLS connection ends)
    within CLOSE_BOUND seconds of its last frame and logged by name; orvserver stays up, the
    other link goes on, a fresh client is served, and descriptors and memory stay bounded."""
    service = EventEcho(w)
    port, server = links_server(w, service.port)
    served(w, port, b"warm-up")
    fds0, rss0 = settled_fds(server.pid), rss_kib(server.pid)
    other = Link(w, port)
    kept = other.open(b"before")
    other.run(lambda: bytes(kept.got) == b"before", 10, "the other link's stream")
    sock = raw_link(w, port)
    address = "127.0.0.1:%d" % sock.getsockname()[1]
    start = time.monotonic()
    how = attack(sock)
    sent = time.monotonic() - start
    data, ended = drain(sock, CLOSE_BOUND + (10 if how == "blocked" else 0))
    sock.close()
    frames = frames_of(data)
    goaway = [struct.unpack(">II", f[3][:8]) for f in frames if f[0] == GOAWAY]
    print("%s: sent for %.2f s (%s), link ended %s s later, %d bytes back, GOAWAY (last stream, code) %r"
          % (what, sent, how, "%.2f" % ended if ended is not None else "not", len(data), goaway))
    check(ended is not None, "%s: the link still open %.1f s after the attack's last frame (%s; %d bytes back)"
          % (what, CLOSE_BOUND, how, len(data)))
    check(server.poll() is None, "%s: orvserver ended: %s" % (what, w.read("orvserver.log")[-2000:]))
    other.send(kept, b" after")
    other.run(lambda: bytes(kept.got) == b"before after", 10, "the other link after the attack")
    check(served(w, port), "a fresh client")
    other.close()
    wait_for(lambda: open_fds(server.pid) <= fds0, 10,
             "%s: orvserver's descriptors back to %d (%d)" % (what, fds0, open_fds(server.pid)))
    grown = rss_kib(server.pid) - rss0
    check(grown < rss_bound_kib(server.pid), "%s: orvserver's memory grew by %d KiB" % (what, grown))
    named = re.compile(r"link with %s closed: (.+)" % re.escape(address))
    reasons = [m.group(1) for m in map(named.search, w.lines("orvserver.log")) if m]
    check(reasons, "%s: no line \"link with %s closed: REASON\" in orvserver's log; its lines on links: %r"
          % (what, address, [l for l in w.lines("orvserver.log") if "link" in l]))
    # orvserver ended the link, not its peer: the reason must not put it on the peer.
    check(not reasons[0].startswith("ended by the peer"), "%s: the reason given: %r" % (what, reasons[0]))
    return goaway


def ping_frame():
    ping = hf.PingFrame(0)
    ping.opaque_data = b"floodxyz"
    return ping.serialize()


# The misbehaving peers, one case each: name, what it does, its attack.
ATTACKS = (
    ("settings_flood", "SETTINGS frames by the million, their ACKs never read",
     lambda: flood(hf.SettingsFrame(0).serialize())),
    ("ping_flood", "PING frames by the million, their ACKs never read", lambda: flood(ping_frame())),
    ("rapid_reset_flood", "twenty thousand CONNECT streams, each reset right after its HEADERS", rapid_reset),
    ("empty_data_flood", "a CONNECT stream, then a thousand empty DATA frames without END_STREAM", empty_data),
    ("continuation_flood", "a HEADERS frame whose header block never ends: ten thousand empty CONTINUATION frames",
     continuations),
    ("oversized_headers", "a CONNECT request with a 1 MiB header field", big_headers),
)


def attack_case(name, what, attack):
    def run(w):
        misbehaving(w, attack(), name)
    run.__name__ = name
    run.__doc__ = what[0].upper() + what[1:] + ": see misbehaving."
    return case(run)


for entry in ATTACKS:
    attack_case(*entry)


@case
def no_certificate(w):
    """A client that offers h2 but no certificate is refused in the handshake, as today;
    orvserver serves a fresh client afterwards and holds no more descriptors."""
    service = EventEcho(w)
    port, server = links_server(w, service.port)
    served(w, port, b"warm-up")
    fds0 = settled_fds(server.pid)
    for _ in range(3):
        try:
            s = tls(w, port, cert=None)
            s.sendall(PREFACE + hf.SettingsFrame(0).serialize())
            data, ended = drain(s, CLOSE_BOUND)
            check(ended is not None and not data, "no certificate: %d bytes back, ended %r" % (len(data), ended))
            s.close()
        except (ssl.SSLError, OSError):
            pass
    w.wait_lines("^SSL handshake failed: ", 3, name="orvserver.log")
    check(service.accepted == 1, "only the warm-up reached the service: %d" % service.accepted)
    check(server.poll() is None and served(w, port), "a fresh client")
    wait_for(lambda: open_fds(server.pid) <= fds0, 10, "orvserver's descriptors back to %d" % fds0)


class RawReader:
    """Reads a raw link's frames as they come: answers SETTINGS and PING, decodes the HEADERS
    of answers, records resets and data per stream and a GOAWAY."""

    def __init__(self, sock):
        self.sock, self.buf = sock, bytearray()
        self.decoder = hpack.Decoder()
        self.settings, self.status, self.resets, self.data = {}, {}, {}, {}
        self.goaway = None
        self.ended = False

    def read(self, timeout):
        self.sock.settimeout(timeout)
        try:
            chunk = self.sock.recv(1 << 20)
        except (socket.timeout, ssl.SSLWantReadError, BlockingIOError):
            return
        except (OSError, ssl.SSLError):
            chunk = b""
        if not chunk:
            self.ended = True
            return
        self.buf += chunk
        frames = frames_of(bytes(self.buf))
        del self.buf[:sum(9 + len(f[3]) for f in frames)]
        answer = b""
        for kind, flags, sid, payload in frames:
            if kind == 4 and not flags & 1:  # SETTINGS
                for i in range(0, len(payload), 6):
                    key, value = struct.unpack(">HI", payload[i:i + 6])
                    self.settings[key] = value
                answer += hf.SettingsFrame(0, flags=["ACK"]).serialize()
            elif kind == 6 and not flags & 1:  # PING
                pong = hf.PingFrame(0, flags=["ACK"])
                pong.opaque_data = payload
                answer += pong.serialize()
            elif kind == 1:  # HEADERS (an answer is small: one frame)
                check(flags & 4, "an answer's HEADERS without END_HEADERS")
                block = payload
                if flags & 8:  # PADDED
                    block = block[1:len(block) - block[0]]
                if flags & 0x20:  # PRIORITY
                    block = block[5:]
                self.status[sid] = dict(self.decoder.decode(bytes(block))).get(":status")
            elif kind == RST_STREAM:
                self.resets[sid] = struct.unpack(">I", payload)[0]
            elif kind == 0:  # DATA
                self.data[sid] = self.data.get(sid, b"") + payload
            elif kind == GOAWAY:
                self.goaway = struct.unpack(">II", payload[:8])
        if answer:
            self.sock.sendall(answer)

    def until(self, predicate, timeout, what):
        deadline = time.monotonic() + timeout
        while not predicate():
            check(not self.ended, "the link ended (GOAWAY %r) while waiting for %s (%s)" % (self.goaway, what, self))
            check(time.monotonic() < deadline, "timed out waiting for %s (%s)" % (what, self))
            self.read(0.05)

    def __str__(self):
        return "%d streams answered, %d reset" % (len(self.status), len(self.resets))


@case
def window_overrun(w):
    """A stream that sends 32 MiB at once to a service that has stopped reading, far past the
    window it was given (the kernel's buffers toward the service take a few MiB at most): the
    stream is reset (FLOW_CONTROL_ERROR), orvserver holds none of the excess, and the link goes
    on: a new stream on it is relayed."""
    service = EventEcho(w)
    port, server = links_server(w, service.port)
    served(w, port, b"warm-up")
    rss0 = rss_kib(server.pid)
    sock = raw_link(w, port)
    opening = hf.HeadersFrame(1, data=connect_block(), flags=["END_HEADERS"]).serialize() \
        + hf.DataFrame(1, data=b"stall").serialize()
    how = send_for(sock, opening + hf.DataFrame(1, data=b"x" * 16384).serialize() * 2048)
    link = RawReader(sock)
    link.until(lambda: 1 in link.resets, 10, "the overrunning stream's reset (its 32 MiB %s)" % how)
    check(link.resets[1] == FLOW_CONTROL_ERROR, "the overrunning stream reset with %d" % link.resets[1])
    grown = rss_kib(server.pid) - rss0
    check(grown < rss_bound_kib(server.pid) // 8, "orvserver's memory grew by %d KiB" % grown)
    sock.sendall(hf.HeadersFrame(3, data=connect_block(), flags=["END_HEADERS"]).serialize()
                 + hf.DataFrame(3, data=b"after the overrun").serialize())
    link.until(lambda: link.data.get(3) == b"after the overrun", 10, "a new stream's echo on the link")
    check(server.poll() is None, "orvserver still running")
    sock.close()


@case(may_skip=True)
def stream_cap(w):
    """One stream more than orvserver's cap of 10000 streams per link, all held open: the last one is
    refused (RST_STREAM REFUSED_STREAM) and never reaches the service; the link goes on, and
    once a stream ends a new one is served."""
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if hard != resource.RLIM_INFINITY and hard < MAX_CONCURRENT_STREAMS + 200:
        print("descriptor limit %d: too low to hold %d connections; skipped" % (hard, MAX_CONCURRENT_STREAMS))
        raise SystemExit(77)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    service = EventEcho(w)
    port, server = links_server(w, service.port)
    sock = raw_link(w, port)
    link = RawReader(sock)
    link.until(lambda: SETTINGS_INITIAL_WINDOW_SIZE in link.settings, 10, "orvserver's SETTINGS")
    cap = MAX_CONCURRENT_STREAMS
    block = connect_block()
    sids = list(range(1, 2 * cap + 2, 2))  # cap + 1 streams
    for i in range(0, len(sids), 1000):
        sock.sendall(b"".join(hf.HeadersFrame(sid, data=block, flags=["END_HEADERS"]).serialize()
                              for sid in sids[i:i + 1000]))
        link.read(0)
    last = sids[-1]
    deadline = time.monotonic() + 20
    while not (last in link.resets and len(link.status) + len(link.resets) >= len(sids)) and not link.ended:
        check(time.monotonic() < deadline, "timed out waiting for an answer to each of %d streams (%s)"
              % (len(sids), link))
        link.read(0.05)
    # Refused, not served: the service sees the streams within the cap and no more.
    wait_for(lambda: service.accepted >= cap, 20, "the service to see %d connections" % cap)
    time.sleep(0.3)
    check(service.accepted == cap, "the service saw %d connections, the cap is %d" % (service.accepted, cap))
    check(not link.ended and link.resets.get(last) == REFUSED_STREAM,
          "the stream past the cap: RST_STREAM %r (REFUSED_STREAM is %d), the link %s (GOAWAY %r)"
          % (link.resets.get(last), REFUSED_STREAM, "ended" if link.ended else "open", link.goaway))
    others = {sid: code for sid, code in link.resets.items() if sid != last}
    check(not others, "%d streams within the cap reset, the first %r" % (len(others), sorted(others.items())[:5]))
    check(all(link.status.get(sid) == "200" for sid in sids[:-1]), "each stream within the cap answered 200")
    # One stream ends; a new one takes its place and is relayed.
    fresh = last + 2
    sock.sendall(hf.RstStreamFrame(1, error_code=CANCEL).serialize()
                 + hf.HeadersFrame(fresh, data=block, flags=["END_HEADERS"]).serialize()
                 + hf.DataFrame(fresh, data=b"after the cap").serialize())
    link.until(lambda: link.data.get(fresh) == b"after the cap" or fresh in link.resets, 10,
               "the new stream's echo")
    check(fresh not in link.resets, "the new stream reset with %r" % link.resets.get(fresh))
    check(service.accepted == cap + 1, "the service saw %d connections, the cap is %d and one more came after"
          % (service.accepted, cap))
    check(server.poll() is None, "orvserver still running")
    sock.close()


@case
def link_cap(w):
    """links=4: of five links one client holds at once, four carry streams (the fifth is not a
    link: h2 not selected, or it is closed, or it is the first that gives way); another client's
    link is served meanwhile. A client is its certificate's subject, or without client
    authentication its address (127.0.0.2 standing for another host)."""
    w.standard_pki()
    w.make_cert("user2", "/O=OrvTest/CN=user2", "ca")
    service = EventEcho(w)
    for verify, client, other in ((True, ("user", None), ("user2", None)),
                                  (False, (None, None), (None, "127.0.0.2"))):
        port, server = w.orvserver_agent(service.port, verify=verify, extra=LINKS,
                                         name="orvserver" if verify else "open")
        links = [Link(w, port, *client) for _ in range(5)]
        streams = [link.open(b"link %d" % i) if link.alpn == "h2" else None for i, link in enumerate(links)]

        def carries(i):
            """True when link i relays one more round trip within a few seconds."""
            link, st = links[i], streams[i]
            if st is None or link.closed:
                return False
            want = bytes(st.out) + b" again"
            link.send(st, b" again")
            try:
                link.run(lambda: bytes(st.got) == want or st.done(), 5, "link %d's echo" % i)
            except AssertionError as e:
                print("link %d: %s" % (i, e))
                return False
            return bytes(st.got) == want

        working = [i for i in range(5) if carries(i)]
        check(len(working) == 4, "%s: links %r of 5 carried a stream (ALPN %r)"
              % (client, working, [l.alpn for l in links]))
        check(served(w, port, b"another client", *other), "%s: another client's link" % (other,))
        for link in links:
            link.close()
        check(server.poll() is None, "orvserver still running")


if __name__ == "__main__":
    main()
