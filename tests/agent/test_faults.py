"""orvclient against peers that half-close, leave early, stay silent or vanish without a word;
timeouts, descriptor exhaustion, connect bursts, chain depth, TLS 1.3 refusals, byte counts and
termination signals."""
import hashlib
import os
import re
import resource
import selectors
import signal
import socket
import struct
import subprocess
import sys
import threading
import time

sys.dont_write_bytecode = True  # no __pycache__ in the source tree
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "common"))
from orvtest import (case, check, connect, cpu_seconds, delay_proxy, echo, fail, free_port, http_reply, main,  # noqa: E402
                     open_fds, orv_environment, pattern_bytes, read_to_end, recv_exact, scrape_metrics, wait_for)

DISCONNECT = r"INF DISCONNECT "


def bytes_counts(line):
    m = re.search(r"bytes in: (\d+), bytes out: (\d+)(\. broken: TLS stream ended without close_notify)?$", line)
    check(m, "DISCONNECT line without counts: %r" % line)
    return int(m.group(1)), int(m.group(2))


def client_port(line):
    return int(re.search(r"client: 127\.0\.0\.1:(\d+),", line).group(1))


def recorder():
    """A service that keeps what each connection sent up to its end: (size, sha256)."""
    got = []

    def serve(sock):
        data = read_to_end(sock, 60)
        got.append((len(data), hashlib.sha256(data).hexdigest(), data[:16]))
    return got, serve


def digest(data):
    return hashlib.sha256(data).hexdigest()


# ---- 1. half-close and early leavers ----------------------------------------------------------

@case(orvserver_too=True)
def client_half_close(w):
    """A client that ends its sending side still gets the reply the service sends after seeing
    the end of the request; the same with socat as the client."""

    def serve(sock):
        data = read_to_end(sock, 20)
        sock.sendall(b"got %d: %s" % (len(data), data))

    port, agent, _, _ = w.tunnel(serve)
    s = connect(port, timeout=20)
    s.sendall(b"request")
    s.shutdown(socket.SHUT_WR)
    reply = read_to_end(s, 15)
    s.close()
    check(reply == b"got 7: request", "reply after the client's half-close: %r (log %r)" % (reply, w.lines()))

    # socat's default linger after its input ends is 0.5 s; give it room for the TLS round trips.
    r = subprocess.run("printf 'hi\\n' | socat -t 10 - TCP:127.0.0.1:%d" % port, shell=True,
                       capture_output=True, timeout=30)
    check(r.stdout == b"got 3: hi\n", "socat got %r (%r)" % (r.stdout, r.stderr))
    w.wait_lines(DISCONNECT, 2, timeout=15)
    check(agent.poll() is None, "agent still running")


@case
def client_leaves_early(w):
    """Whatever a client sent before closing reaches the service: 10 bytes (five times), 1 MB,
    and 1000 bytes from a client gone while the TLS handshake is still on its way."""
    got, serve = recorder()
    port, agent, _, _ = w.tunnel(serve)
    small = [b"early%05d" % i for i in range(5)]
    for data in small:
        s = connect(port)
        s.sendall(data)
        s.close()
    w.wait_lines(DISCONNECT, 5, timeout=20)
    wait_for(lambda: len(got) >= 5, 10, "five connections at the service (got %r)" % got)
    check(sorted(g[2] for g in got) == small, "the 10-byte messages: %r" % got)

    big = pattern_bytes("leaver", 1000000)
    s = connect(port)
    s.sendall(big)
    s.close()
    lines = w.wait_lines(DISCONNECT, 6, timeout=20)
    wait_for(lambda: len(got) >= 6, 10, "the 1 MB connection at the service")
    check(got[5][:2] == (len(big), digest(big)), "1 MB intact: %d bytes arrived" % got[5][0])
    check(bytes_counts(w.disconnects()[5])[1] == len(big), "bytes out: %r" % lines[-1])

    # Behind a slow path the handshake is still going when the client has left.
    slow_got, slow_serve = recorder()
    far_port, _ = w.far_agent(w.service(slow_serve), name="slowfar")
    conf, slow_port = w.standard_config(session="slow", far_port=delay_proxy(w, far_port), extra="multicall=1",
                                        name="slow.orv")
    w.agent(conf, "slow", log_name="slow.log", wait_port=slow_port)
    data = pattern_bytes("handshake", 1000)
    s = connect(slow_port)
    s.sendall(data)
    s.close()
    w.wait_lines(DISCONNECT, name="slow.log", timeout=20)
    wait_for(lambda: slow_got, 10, "the connection at the service (log %r)" % w.lines("slow.log"))
    check(slow_got[0][:2] == (1000, digest(data)), "1000 bytes sent during the handshake: %r" % slow_got)


@case(orvserver_too=True)
def far_side_ends_first(w):
    """The service replies and ends its sending side first: the client gets the whole reply and
    its end, its later bytes still reach the service, and the pair ends only when both have."""
    reply = pattern_bytes("reply", 200000)
    got = []

    def serve(sock):
        sock.sendall(reply)
        sock.shutdown(socket.SHUT_WR)
        got.append(read_to_end(sock, 30))

    port, agent, _, _ = w.tunnel(serve)
    s = connect(port, timeout=20)
    s.sendall(b"first")
    received = read_to_end(s, 15)
    check(len(received) == len(reply) and received == reply, "whole reply: %d bytes" % len(received))
    time.sleep(0.5)
    check(not w.disconnects(), "the pair outlived one direction's end: %r" % w.lines())
    later = []
    try:
        for i in range(5):
            later.append(b"later%d" % i)
            s.sendall(later[-1])
            time.sleep(0.1)
    except OSError as e:
        fail("client could not send after the service's end: %r (log %r)" % (e, w.lines()))
    s.shutdown(socket.SHUT_WR)
    wait_for(lambda: got, 15, "the service to see the client's end (log %r)" % w.lines())
    check(got[0] == b"first" + b"".join(later), "the service got %r" % got[0])
    lines = w.wait_lines(DISCONNECT, timeout=15)
    check(bytes_counts(w.disconnects()[0]) == (len(reply), 5 + len(b"".join(later))), "counts: %r" % lines[-1])
    s.close()
    check(agent.poll() is None, "agent still running")


def ending(sock, stop):
    """A service that reads until its client's stream ends and records how it ended: (bytes,
    "end" or "reset") in `stop`."""
    size = 0
    how = "end"
    sock.settimeout(60)
    try:
        while True:
            chunk = sock.recv(65536)
            if not chunk:
                break
            size += len(chunk)
    except ConnectionResetError:
        how = "reset"
    stop.append((size, how))


def endless(sock):
    """A service that sends until its client goes."""
    block = pattern_bytes("endless", 65536)
    while True:
        sock.sendall(block)


@case(orvserver_too=True)
def far_agent_killed_mid_download(w):
    """The far agent killed (SIGKILL) in the middle of a download: the client gets what arrived,
    then a reset, not a clean end of stream that would pass a cut download for a whole one; the
    DISCONNECT line says the stream was broken."""
    port, agent, far, _ = w.tunnel(endless)
    s = connect(port, timeout=20)
    check(len(recv_exact(s, 4 << 20)) == 4 << 20, "the first 4 MB")
    os.kill(far.pid, signal.SIGKILL)
    got, how = read_until_reset(s, 20)
    s.close()
    check(how == "reset", "the client's stream ended by a %s after %d more bytes" % (how, len(got)))
    line = w.wait_lines(DISCONNECT, timeout=15)[-1]
    check(line.endswith(". broken: TLS stream ended without close_notify"), "DISCONNECT: %r" % line)
    check(agent.poll() is None, "agent still running")


@case
def client_killed_mid_upload(w):
    """The reverse at orvserver: its client (an orvclient, killed with SIGKILL) goes in the middle
    of an upload: the service sees a reset, not a clean end of stream, and orvserver's
    DISCONNECT line says the stream was broken."""
    stop = []
    far_port, _ = w.orvserver_agent(w.service(lambda sock: ending(sock, stop)))
    conf, port = w.standard_config(far_port=far_port, extra="multicall=1")
    agent = w.agent(conf, "s1", wait_port=port)
    s = connect(port, timeout=20)
    block = pattern_bytes("upload", 65536)
    for _ in range(64):
        s.sendall(block)
    w.wait_lines(r"^INF CONNECT .*cipher: TLS", name="orvserver.log")
    os.kill(agent.pid, signal.SIGKILL)
    s.close()
    wait_for(lambda: stop, 20, "the service to see its client's end")
    check(stop[0][1] == "reset", "the service's stream ended by a %s after %d bytes" % (stop[0][1], stop[0][0]))
    line = w.wait_lines(DISCONNECT, name="orvserver.log", timeout=15)[-1]
    check(line.endswith(". broken: TLS stream ended without close_notify"), "DISCONNECT: %r" % line)


def upload_until_refused(port, died, limit=30):
    """Uploads through port as fast as it can until a send fails; returns (bytes sent after
    died[0] was set, seconds from then to the failure), or fails after `limit` seconds."""
    s = connect(port, timeout=limit)
    block = pattern_bytes("upload", 65536)
    after = 0
    try:
        while True:
            s.sendall(block)
            if died:
                after += len(block)
                if time.monotonic() - died[0] > limit:
                    fail("still uploading %d s after the partner died (%d bytes since)" % (limit, after))
    except OSError:
        pass
    finally:
        s.close()
    check(died, "the upload failed before the partner died")
    return after, time.monotonic() - died[0]


def upload_partner_dies(where):
    def run(w):
        """A partner dies in the middle of an upload: the agents stop reading what can no longer
        be delivered, and the client's sending fails soon with a few socket buffers sent since,
        not after seconds of reading and dropping gigabytes."""
        died = []

        def service(sock):
            # Takes 1 MB, then goes: with a reset itself, or with its far agent killed.
            recv_exact(sock, 1 << 20)
            if where == "service at orvserver":
                sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
                sock.close()
            else:
                os.kill(far.pid, signal.SIGKILL)
            died.append(time.monotonic())
            time.sleep(1)

        far_port, far = w.orvserver_agent(w.service(service))
        conf, port = w.standard_config(far_port=far_port, extra="multicall=1")
        agent = w.agent(conf, "s1", wait_port=port)
        after, took = upload_until_refused(port, died)
        print("%s: %d bytes sent after the partner died, the send failed %.2f s after" % (where, after, took))
        check(took < 3.0 and after < 64 << 20,
              "the upload failed %.2f s after the partner died, %d bytes later" % (took, after))
        w.wait_lines(DISCONNECT, timeout=15)
        check(agent.poll() is None, "agent still running")
    run.__name__ = "upload_partner_dies_" + where.replace(" ", "_")
    return run


for _where in ("service at orvserver", "far agent"):
    case(upload_partner_dies(_where))


# ---- 2. silent far agents and proxies ---------------------------------------------------------

def silent_listener():
    """Accepts TCP (the kernel's backlog does) and never reads or writes."""
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    s.listen(128)
    return s


def wait_closed(sock, timeout):
    """Seconds until the peer closes (EOF or reset), or None when it stays open."""
    start = time.monotonic()
    sock.settimeout(timeout)
    try:
        while sock.recv(4096):
            pass
    except socket.timeout:
        return None
    except ConnectionResetError:
        pass
    return time.monotonic() - start


@case
def silent_far_side(w):
    """A far agent that never answers, and an HTTPS proxy that never answers: the set-up of a
    connection is bounded by the session's shorter timeout; nothing is left open."""
    far = silent_listener()
    proxy = silent_listener()
    cases = [
        ("farsilent", far.getsockname()[1], {}),
        ("proxysilent", free_port(), {"ORV_PROXY": "127.0.0.1", "ORV_PROXYPORT": str(proxy.getsockname()[1])}),
    ]
    for name, far_port, env in cases:
        conf, port = w.standard_config(session=name, far_port=far_port, extra="multicall=1 timeout=3",
                                       name=name + ".orv")
        log = name + ".log"
        agent = w.agent(conf, name, log_name=log, env=orv_environment(env), wait_port=port)
        time.sleep(0.3)
        baseline = open_fds(agent.pid)
        s = connect(port)
        s.sendall(b"hello")
        took = wait_closed(s, 9)
        s.close()
        check(took is not None and took >= 1.5, "%s: closed after %r s (3 s wanted)" % (name, took))
        w.wait_lines(DISCONNECT, name=log, timeout=5)
        wait_for(lambda: open_fds(agent.pid) == baseline, 5, "%s: descriptors back to %d (%d)"
                 % (name, baseline, open_fds(agent.pid)))
        # Clients that give up while their set-up hangs.
        for i in range(20):
            s = connect(port)
            s.sendall(b"x" * 100)
            time.sleep(0.02)
            s.close()
        w.wait_lines(DISCONNECT, 21, name=log, timeout=12)
        wait_for(lambda: open_fds(agent.pid) == baseline, 10, "%s: descriptors back to %d after 20 leavers (%d)"
                 % (name, baseline, open_fds(agent.pid)))
        check(agent.poll() is None, "%s: agent still running" % name)
        w.stop(agent)
    far.close()
    proxy.close()


@case
def setup_default_bound(w):
    """Without a session timeout a far agent that never answers is given up after 30 s."""
    far = silent_listener()
    conf, port = w.standard_config(far_port=far.getsockname()[1], extra="multicall=1")
    agent = w.agent(conf, "s1", wait_port=port)
    s = connect(port)
    s.sendall(b"hello")
    took = wait_closed(s, 45)
    s.close()
    check(took is not None and 25 <= took <= 40, "closed after %r s (30 s wanted)" % took)
    w.wait_lines(DISCONNECT, timeout=5)
    check(agent.poll() is None, "agent still running")
    far.close()


# ---- 3. inactivity ----------------------------------------------------------------------------

@case
def inactivity_timeout(w):
    """timeout 2: an idle connection is closed after about 2 s; one with traffic every 0.5 s lives."""
    port, agent, _, _ = w.tunnel(echo, extra="multicall=1 timeout=2")
    busy = connect(port, timeout=10)
    idle = connect(port, timeout=10)
    for s in (busy, idle):
        s.sendall(b"1")
        check(recv_exact(s, 1) == b"1", "echo")
    idle_port = idle.getsockname()[1]
    result = {}
    waiter = threading.Thread(target=lambda: result.__setitem__("idle", wait_closed(idle, 8)))
    waiter.start()
    start = time.monotonic()
    i = 0
    while time.monotonic() - start < 4:
        time.sleep(0.5)
        busy.sendall(b"%d" % (i % 10))
        check(recv_exact(busy, 1) == b"%d" % (i % 10), "busy connection answered at %.1f s"
              % (time.monotonic() - start))
        i += 1
    waiter.join(10)
    took = result.get("idle")
    check(took is not None and 1.5 <= took <= 6, "idle connection closed after %r s" % took)
    lines = w.wait_lines(DISCONNECT, timeout=5)
    ended = [client_port(l) for l in lines if l.startswith(DISCONNECT)]
    check(ended == [idle_port], "only the idle connection ended: %r" % ended)
    idle.close()
    busy.close()
    check(agent.poll() is None, "agent still running")


# ---- 4, 5. descriptors and bursts -------------------------------------------------------------

def accept_errors(w):
    return len([l for l in w.lines() if "accept failed" in l or "error during accept" in l])


@case
def out_of_descriptors(w):
    """With 40 descriptors and 40 clients at once the agent does not spin or flood its log, and
    serves again once the clients are gone; its metrics count each episode the log reports."""
    limit = lambda: resource.setrlimit(resource.RLIMIT_NOFILE, (40, 40))
    metrics = free_port()
    port, agent, _, _ = w.tunnel(echo, preexec_fn=limit, extra="multicall=1 metrics=127.0.0.1:%d" % metrics)
    held = []
    for _ in range(40):
        s = socket.socket()
        s.setblocking(False)
        s.connect_ex(("127.0.0.1", port))
        held.append(s)
    time.sleep(1.5)
    cpu, errors, size = cpu_seconds(agent.pid), accept_errors(w), os.path.getsize(w.path("agent.log"))
    time.sleep(3)
    cpu, errors = cpu_seconds(agent.pid) - cpu, accept_errors(w) - errors
    size = os.path.getsize(w.path("agent.log")) - size
    for s in held:
        s.close()
    check(agent.poll() is None, "agent still running: %r" % w.lines()[-5:])
    check(cpu < 0.5, "agent used %.2f s of CPU in 3 s without descriptors" % cpu)
    check(errors <= 4, "%d accept error lines in 3 s (log %d bytes): %r" % (errors, size, w.lines()[-3:]))
    # Whatever the wording, a few lines per held client at most.
    check(size < 64 * 1024, "the log grew by %d bytes in 3 s: %r" % (size, w.lines()[-3:]))
    # Once the held clients are gone a new one is served (the closed ones may be taken first).
    deadline = time.monotonic() + 20
    answered = False
    while not answered and time.monotonic() < deadline:
        s = connect(port, timeout=10)
        try:
            s.sendall(b"again")
            answered = recv_exact(s, 5) == b"again"
        except OSError:
            pass
        s.close()
        if not answered:
            time.sleep(0.5)
    check(answered, "served after the clients left: %r" % w.lines()[-5:])
    # The shortage shows in the log and the metrics alike: as accept failures, or as pending
    # handshakes shed to keep the descriptor reserve.
    episodes = len([l for l in w.lines() if l.startswith("accept failed:24:")])
    shed_lines = [l for l in w.lines() if l.startswith("WAR descriptors running short")]
    counters = scrape_metrics(metrics)
    counted = counters['orvane_connection_failures_total{reason="out_of_descriptors"}']
    shed = counters['orvane_connection_failures_total{reason="shed"}']
    check(counted == episodes, "%d episodes logged, %r counted" % (episodes, counted))
    check(episodes >= 1 or (shed_lines and shed >= 1), "the shortage seen: %d episodes, %r shed" % (episodes, shed))


def listen_backlog(port):
    out = subprocess.run(["ss", "-ltnH", "sport = :%d" % port], capture_output=True, text=True, timeout=10).stdout
    fields = out.split()
    check(len(fields) >= 4, "ss: %r" % out)
    return int(fields[2])


def listen_overflows():
    """The kernel's count of connects dropped at a full listen queue (all listeners)."""
    with open("/proc/net/netstat") as f:
        lines = f.read().splitlines()
    for names, values in zip(lines[::2], lines[1::2]):
        if names.startswith("TcpExt:"):
            return int(dict(zip(names.split()[1:], values.split()[1:]))["ListenOverflows"])
    return 0


@case
def connect_burst(w):
    """500 clients connect at the same moment; none is dropped at the listen queue and each gets
    its byte echoed."""
    # Without client certificates: their checking is the far agent's cost, not the agent's.
    far_port, _ = w.far_agent(w.service(echo), verify=False)
    conf, port = w.standard_config(far_port=far_port, extra="multicall=1 noclientauth=1")
    agent = w.agent(conf, "s1", wait_port=port)
    backlog = listen_backlog(port)
    overflows_before = listen_overflows()
    count = 500
    sel = selectors.DefaultSelector()
    state = {}
    for i in range(count):
        s = socket.socket()
        s.setblocking(False)
        s.connect_ex(("127.0.0.1", port))
        sel.register(s, selectors.EVENT_WRITE, i)
        state[i] = s
    done = set()
    failed = {}
    # The far agent's full handshakes set the pace on a loaded machine; what matters here is that
    # no connect waits for the kernel's SYN retries, which the overflow count shows.
    limit = 60
    deadline = time.monotonic() + limit
    while len(done) + len(failed) < count and time.monotonic() < deadline:
        for key, events in sel.select(timeout=0.5):
            s, i = key.fileobj, key.data
            try:
                if events & selectors.EVENT_WRITE:
                    err = s.getsockopt(socket.SOL_SOCKET, socket.SO_ERROR)
                    if err:
                        raise OSError(err, os.strerror(err))
                    s.send(bytes([i % 256]))
                    sel.modify(s, selectors.EVENT_READ, i)
                else:
                    data = s.recv(16)
                    check(data == bytes([i % 256]), "connection %d got %r" % (i, data))
                    sel.unregister(s)
                    done.add(i)
            except OSError as e:
                sel.unregister(s)
                failed[i] = e
    elapsed = time.monotonic() - (deadline - limit)
    for s in state.values():
        s.close()
    check(not failed, "%d connections failed, e.g. %r" % (len(failed), list(failed.values())[:3]))
    check(len(done) == count, "%d of %d echoed within %.1f s" % (len(done), count, elapsed))
    check(backlog >= 128, "listen backlog %d" % backlog)
    check(listen_overflows() == overflows_before,
          "the kernel dropped %d connects at a full listen queue" % (listen_overflows() - overflows_before))
    check(agent.poll() is None, "agent still running")


# ---- 6, 7, 8. certificates and TLS ends -------------------------------------------------------

def http_get(port):
    """What a GET through the agent brings back; nothing when the connection is reset."""
    s = connect(port, timeout=15)
    s.sendall(b"GET / HTTP/1.0\r\n\r\n")
    try:
        return read_to_end(s, 15)
    except ConnectionResetError:
        return b""
    finally:
        s.close()


@case
def chain_depth(w):
    """The far agent's certificate must be signed by the root itself: one signed by an
    intermediate CA under that root is refused, even when the far agent sends the intermediate."""
    service = w.service(http_reply(b"secret\n"))
    w.standard_pki()
    w.make_sub_ca("sub", "/O=OrvTest/CN=Sub CA", "ca")
    w.make_cert("deep", "/O=OrvTest/CN=deepfar", "sub")
    with open(w.path("deepchain.crt"), "w") as f:
        f.write(w.read("deep.crt") + w.read("sub.crt"))
    with open(w.path("deepchain.key"), "w") as f:
        f.write(w.read("deep.key"))
    cases = [("direct", "far", True), ("intermediate", "deepchain", False)]
    for name, cert, accepted in cases:
        far_port, _ = w.far_agent(service, cert=cert, name="far_" + name)
        conf, port = w.standard_config(session=name, far_port=far_port, extra="multicall=1", name=name + ".orv")
        log = name + ".log"
        agent = w.agent(conf, name, log_name=log, wait_port=port)
        out = http_get(port)
        lines = w.wait_lines(DISCONNECT, name=log, timeout=10)
        if accepted:
            check(out.endswith(b"secret\n"), "%s: relayed: %r %r" % (name, out, lines))
        else:
            check(out == b"", "%s: nothing through: %r" % (name, out))
            check(any(l.startswith("SSL handshake failed") for l in lines), "%s: refusal logged: %r" % (name, lines))
        w.stop(agent)


@case
def tls13_client_refused(w):
    """A far agent that trusts another CA refuses the agent's certificate after the agent's side of
    the TLS 1.3 handshake is done: that is still a failed handshake, reported with its alert."""
    w.standard_pki()
    w.make_ca("other", "/O=Other/CN=Other CA")
    port_far, _ = w.far_agent(w.service(http_reply(b"secret\n")), name="strict", kind="stunnel", ca="other")
    conf, port = w.standard_config(far_port=port_far, extra="multicall=1")
    agent = w.agent(conf, "s1", wait_port=port)
    out = http_get(port)
    lines = w.wait_lines(DISCONNECT, timeout=10)
    check(out == b"", "nothing through: %r" % out)
    failed = [i for i, l in enumerate(lines) if l.startswith("SSL handshake failed") and "alert" in l]
    ended = [i for i, l in enumerate(lines) if l.startswith(DISCONNECT)]
    check(failed and failed[0] < ended[0], "handshake failure with its alert before DISCONNECT: %r" % lines)
    complete = [i for i, l in enumerate(lines) if l.startswith("INF CONNECT") and "cipher: N/A" not in l]
    check(not complete or complete[0] < failed[0], "no completed connection after the failure: %r" % lines)
    check(agent.poll() is None, "agent still running")


def read_until_reset(sock, timeout):
    """(bytes, how): what the peer sends until its stream ends, and how it ended: "reset" or
    "end" (a clean end of stream)."""
    sock.settimeout(timeout)
    data = b""
    try:
        while True:
            chunk = sock.recv(65536)
            if not chunk:
                return data, "end"
            data += chunk
    except ConnectionResetError:
        return data, "reset"


@case
def far_agent_without_close_notify(w):
    """A far agent that just closes its socket after replying (no close_notify) has cut its TLS
    stream: the reply arrives whole, then the client's connection is reset (not ended cleanly),
    the DISCONNECT line says the stream was broken and no library error line is written."""
    ctx = w.tls_server_context()

    def serve(sock):
        tls = ctx.wrap_socket(sock, server_side=True)
        tls.settimeout(15)
        request = recv_exact(tls, 4)
        tls.sendall(b"pong" if request == b"ping" else b"what")
        tls.close()  # closes the descriptor; no TLS shutdown

    far_port = w.service(serve)
    conf, port = w.standard_config(far_port=far_port, extra="multicall=1")
    agent = w.agent(conf, "s1", wait_port=port)
    for _ in range(3):
        s = connect(port, timeout=15)
        s.sendall(b"ping")
        out, how = read_until_reset(s, 15)
        s.close()
        check((out, how) == (b"pong", "reset"), "reply and end: %r %s" % (out, how))
    lines = w.wait_lines(DISCONNECT, 3, timeout=10)
    bad = [l for l in lines if "unexpected eof" in l.lower()]
    check(not bad, "error lines for a far agent's plain close: %r" % lines)
    check(all(l.endswith(". broken: TLS stream ended without close_notify") for l in w.disconnects()),
          "broken: %r" % w.disconnects())
    check(all(bytes_counts(l) == (4, 4) for l in w.disconnects()), "counts: %r" % w.disconnects())
    check(agent.poll() is None, "agent still running")


# ---- 9. byte counts ---------------------------------------------------------------------------

@case
def bytes_out_exact(w):
    """bytes out is what the client sent, to the byte: through the proxy (the CONNECT request is
    not the client's) and directly, for sizes that are not multiples of any buffer."""

    def serve(sock):
        size = int(recv_exact(sock, 8))
        data = recv_exact(sock, size)
        sock.sendall(b"ok%06d" % len(data))

    far_port, _ = w.far_agent(w.service(serve))
    proxy_port = w.tinyproxy(far_port)
    modes = [("proxied", {"ORV_PROXY": "127.0.0.1", "ORV_PROXYPORT": str(proxy_port)}), ("direct", {})]
    wrong = []
    for name, env in modes:
        conf, port = w.standard_config(session=name, far_port=far_port, extra="multicall=1", name=name + ".orv")
        log = name + ".log"
        w.agent(conf, name, log_name=log, env=orv_environment(env), wait_port=port)
        # The last client closes right after sending: its bytes still count once they are sent.
        for i, (size, wait) in enumerate(((1234, True), (100000, True), (100000, False))):
            s = connect(port)
            s.sendall(b"%08d" % size + pattern_bytes("count", size))
            if wait:
                check(recv_exact(s, 8) == b"ok%06d" % size, "%s %d: the service got it all" % (name, size))
            s.close()
            w.wait_lines(DISCONNECT, i + 1, name=log, timeout=15)
            counts = bytes_counts(w.disconnects(log)[i])[1]
            if counts != size + 8:
                wrong.append("%s: sent %d%s, logged bytes out %d"
                             % (name, size + 8, "" if wait else " and closed", counts))
    check(not wrong, "; ".join(wrong))


# ---- 10. termination --------------------------------------------------------------------------

@case
def termination_signals(w):
    """SIGTERM and SIGINT end the agent with status 0 and a DISCONNECT line for every open pair."""
    service = w.service(echo)
    far_port, _ = w.far_agent(service)
    for sig in (signal.SIGTERM, signal.SIGINT):
        name = sig.name.lower()
        conf, port = w.standard_config(session=name, far_port=far_port, extra="multicall=1", name=name + ".orv")
        log = name + ".log"
        agent = w.agent(conf, name, log_name=log, wait_port=port)
        clients = []
        for i in range(3):
            s = connect(port, timeout=10)
            s.sendall(b"%d" % i)
            check(recv_exact(s, 1) == b"%d" % i, "%s: relayed" % name)
            clients.append(s)
        os.kill(agent.pid, sig)
        try:
            status = agent.wait(5)
        except subprocess.TimeoutExpired:
            status = None
        check(status == 0, "%s: exit status %r (log %r)" % (name, status, w.lines(log)[-3:]))
        ended = sorted(client_port(l) for l in w.disconnects(log))
        check(ended == sorted(s.getsockname()[1] for s in clients), "%s: DISCONNECT lines for %r" % (name, ended))
        for s in clients:
            s.close()


if __name__ == "__main__":
    main()
