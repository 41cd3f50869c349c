"""Several far agents: a session's further far agents (faragents) are tried in turn when one
refuses the connect, stays silent or fails the handshake, within the set-up bound; the failed one
is passed over for 30 s (one line) and taken back once it works again (one line). Round robin
(failover=rr) spreads connections evenly; FTP data connections follow their control
connection's far agent, the only one that knows their announcement."""
import hashlib
import os
import re
import socket
import subprocess
import sys
import threading
import time

sys.dont_write_bytecode = True  # no __pycache__ in the source tree
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "common"))
from orvtest import (CONFIG_STATUS, PASSWORD, case, check, connect, delay_proxy, echo, free_port, listening,  # noqa: E402
                     main, pattern_bytes, read_to_end, recv_exact, wait_for)

# The session's inactivity timeout bounds the set-up too: 6 s, so each of two far agents gets 3 s.
BOUND = 6


class SilentListener:
    """Accepts connections and never says a word (a far agent that hangs mid-restart); the
    World closes it with its services."""

    def __init__(self):
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(16)
        self.port = self.sock.getsockname()[1]
        self.held = []
        threading.Thread(target=self.run, daemon=True).start()

    def run(self):
        while True:
            try:
                self.held.append(self.sock.accept()[0])
            except OSError:
                return

    def shutdown(self):
        self.sock.close()

    def server_close(self):
        for c in self.held:
            c.close()


def silent_listener(w):
    listener = SilentListener()
    w.servers.append(listener)
    return listener.port


def first_far_agent(w, kind, service):
    if kind == "down":
        return free_port()
    if kind == "silent":
        return silent_listener(w)
    # A certificate from a CA the client does not trust: the handshake fails.
    w.make_ca("other", "/O=Other/CN=Other CA")
    w.make_cert("stranger", "/O=Other/CN=stranger", "other")
    port, _ = w.far_agent(service, cert="stranger", name="stranger")
    return port


def echo_once(port, payload=b"ping"):
    started = time.monotonic()
    with connect(port) as s:
        s.sendall(payload)
        check(recv_exact(s, len(payload)) == payload, "echo through the tunnel")
    return time.monotonic() - started


def servers_used(w):
    return [re.search(r", server: ([^,]+),", l).group(1) for l in w.disconnects()]


def failover_case(kind):
    def run(w):
        w.standard_pki()
        service = w.service(echo)
        first = first_far_agent(w, kind, service)
        second, _ = w.far_agent(service)
        conf, port = w.standard_config(far_port=first,
                                       extra="multicall=1 timeout=%d faragents=127.0.0.1:%d" % (BOUND, second))
        w.agent(conf, "s1", wait_port=port)
        took = echo_once(port)
        check(took < BOUND, "the first connection reached the second far agent in %.2f s" % took)
        w.wait_lines(r"^WAR far agent 127\.0\.0\.1:%d passed over for 30 seconds$" % first)
        # Passed over: the next ones go to the second far agent at once.
        for _ in range(3):
            took = echo_once(port)
            check(took < 1.0, "a later connection took %.2f s" % took)
        w.wait_lines("DISCONNECT", 4)
        check(servers_used(w) == ["127.0.0.1:%d" % second] * 4, "the far agent used: %r" % servers_used(w))
        check(len([l for l in w.lines() if "passed over" in l]) == 1, "one pass-over line")
    run.__name__ = "first_far_agent_" + kind
    return run


for _kind in ("down", "silent", "refusing_handshake"):
    case(failover_case(_kind))


def refusing_s_server(w, ca):
    """openssl s_server under TLS 1.3 requiring a client certificate from CA: it refuses ours
    (another CA's) after our side of the handshake has completed."""
    port = free_port()
    p = w.spawn(["openssl", "s_server", "-quiet", "-accept", "127.0.0.1:%d" % port, "-tls1_3", "-Verify", "1",
                 "-verify_return_error", "-cert", w.path("far.crt"), "-key", w.path("far.key"),
                 "-CAfile", w.path(ca + ".crt")], "s_server.log")
    wait_for(lambda: listening(port) or p.poll() is not None, 20, "s_server to listen")
    check(p.poll() is None, "s_server ended: " + w.read("s_server.log"))
    return port


def refusing_far_agent(w, kind, service):
    """A far agent that refuses our certificate under TLS 1.3: it trusts another CA."""
    w.standard_pki()
    if not os.path.exists(w.path("other.crt")):
        w.make_ca("other", "/O=Other/CN=Other CA")
    if kind == "s_server":
        return refusing_s_server(w, "other")
    port, _ = w.orvserver_agent(service, name="refusing_" + kind, ca="other")
    return port


def digest_service():
    """A service that reads a 8-digit length and that many bytes, and answers their SHA-256; it
    keeps what each connection brought."""
    got = []

    def serve(sock):
        size = int(recv_exact(sock, 8) or b"0")
        data = recv_exact(sock, size)
        got.append(data)
        sock.sendall(hashlib.sha256(data).hexdigest().encode())
    return got, serve


def refusal_case(first, second):
    def run(w):
        """The first far agent refuses our certificate after a TLS 1.3 handshake that completed on
        our side: it is passed over with its line as a failed handshake, and the client's request,
        sent at once and larger than what the agent holds, reaches the second far agent whole."""
        got, serve = digest_service()
        service = w.service(serve)
        refusing = refusing_far_agent(w, first, service)
        working, _ = w.far_agent(service, kind=second, name="working")
        conf, port = w.standard_config(far_port=refusing,
                                       extra="multicall=1 timeout=%d faragents=127.0.0.1:%d" % (BOUND, working))
        w.agent(conf, "s1", wait_port=port)
        request = pattern_bytes("request", 300000)
        with connect(port, timeout=BOUND + 5) as s:
            s.sendall(b"%08d" % len(request) + request)
            answer = recv_exact(s, 64)
        check(answer == hashlib.sha256(request).hexdigest().encode(),
              "the request reached the service whole: %r (log %r)" % (answer, w.lines()))
        check(len(got) == 1 and got[0] == request, "one connection at the service: %r" % [len(g) for g in got])
        w.wait_lines(r"^WAR far agent 127\.0\.0\.1:%d passed over for 30 seconds$" % refusing)
        w.wait_lines("DISCONNECT")
        lines = w.lines()
        check(any(l.startswith("SSL handshake failed: ") and "alert" in l for l in lines),
              "the refusal is logged with its alert: %r" % lines)
        check(servers_used(w) == ["127.0.0.1:%d" % working], "the far agent used: %r" % servers_used(w))
        connected = [l for l in lines if l.startswith("INF CONNECT") and "cipher: N/A" not in l]
        check(len(connected) == 1 and "127.0.0.1:%d" % working in connected[0],
              "one complete CONNECT line, for the far agent used: %r" % lines)
        check(bytes_counts(w.disconnects()[0]) == (64, 8 + len(request)), "counts: %r" % w.disconnects())
        # Passed over: the next connection goes to the working far agent at once.
        took = echo_digest(port, b"again")
        check(took < 1.0, "a later connection took %.2f s" % took)
    run.__name__ = "tls13_refusal_by_%s_then_%s" % (first, second)
    return run


def echo_digest(port, payload):
    started = time.monotonic()
    with connect(port) as s:
        s.sendall(b"%08d" % len(payload) + payload)
        check(recv_exact(s, 64) == hashlib.sha256(payload).hexdigest().encode(), "answered")
    return time.monotonic() - started


def bytes_counts(line):
    m = re.search(r"bytes in: (\d+), bytes out: (\d+)", line)
    check(m, "DISCONNECT line without counts: %r" % line)
    return int(m.group(1)), int(m.group(2))


# orvserver trusting another CA before a second orvserver (which sends no session ticket: it sends
# nothing after the handshake until the service answers), and openssl s_server before stunnel.
for _first, _second in (("orvserver", "orvserver"), ("s_server", "stunnel")):
    case(refusal_case(_first, _second))


@case
def far_agent_silent_after_handshake(w):
    """A far agent that sends nothing after the TLS 1.3 handshake (orvserver without session
    tickets) before a service that answers only once the request has ended: the client's end of
    stream reaches the service after the short wait for a refusal, the answer comes back, and
    the far agent is not passed over."""
    def serve(sock):
        data = read_to_end(sock, 20)
        sock.sendall(b"got %d" % len(data))

    service = w.service(serve)
    first, _ = w.far_agent(service, kind="orvserver", name="ticketless")
    second, _ = w.far_agent(service, kind="stunnel", name="second")
    conf, port = w.standard_config(far_port=first,
                                   extra="multicall=1 timeout=%d faragents=127.0.0.1:%d" % (BOUND, second))
    w.agent(conf, "s1", wait_port=port)
    for size in (7, 200000):
        started = time.monotonic()
        with connect(port, timeout=BOUND + 5) as s:
            s.sendall(pattern_bytes("silent", size))
            s.shutdown(socket.SHUT_WR)
            answer = read_to_end(s, BOUND + 5)
        took = time.monotonic() - started
        check(answer == b"got %d" % size, "answer for %d bytes: %r (log %r)" % (size, answer, w.lines()))
        check(took < 2.0, "%d bytes and the end of the request through in %.2f s" % (size, took))
    w.wait_lines("DISCONNECT", 2)
    check(servers_used(w) == ["127.0.0.1:%d" % first] * 2, "the far agent used: %r" % servers_used(w))
    check(not [l for l in w.lines() if "passed over" in l or "handshake failed" in l], "no failure: %r" % w.lines())


@case
def far_agent_list_is_bounded(w):
    """faragents holds at most 16 entries: a file with 10,000 stops the agent with a clear message
    (it would give each far agent 3 ms of the set-up bound). With the 16 it may hold and a short
    bound, each attempt still gets its fair minimum: a healthy first far agent that takes 0.4 s to
    handshake serves the connection rather than being passed over for its share of 3 s / 17."""
    w.standard_pki()
    conf, port = w.standard_config(session="huge", name="huge.orv", far_port=free_port(),
                                   extra="faragents=" + ",".join("127.0.0.1:%d" % (1024 + i) for i in range(10000)))
    status, err = w.run("orvclient", ["-f", conf, "-p", PASSWORD, "huge"])
    check(status == CONFIG_STATUS and "configuration error. too many far agents: 10000 (at most 16)\n" in err,
          "10,000 far agents: %d %r" % (status, err))
    service = w.service(echo)
    stunnel, _ = w.far_agent(service)
    slow = delay_proxy(w, stunnel, 0.4)
    dead = ",".join("127.0.0.1:%d" % free_port() for _ in range(16))
    conf, port = w.standard_config(far_port=slow, extra="multicall=1 timeout=3 faragents=" + dead)
    w.agent(conf, "s1", wait_port=port)
    took = echo_once(port)
    check(took < 3, "echo in %.2f s" % took)
    w.wait_lines("DISCONNECT")
    check(servers_used(w) == ["127.0.0.1:%d" % slow], "the slow first far agent served: %r" % w.lines())
    check(not [l for l in w.lines() if "passed over" in l], "nothing passed over: %r" % w.lines())


@case
def passed_over_far_agent_is_taken_back(w):
    """A far agent that was down is tried again after 30 s and, once it works, named back."""
    w.standard_pki()
    service = w.service(echo)
    first = free_port()
    second, _ = w.far_agent(service)
    conf, port = w.standard_config(far_port=first, extra="multicall=1 faragents=127.0.0.1:%d" % second)
    w.agent(conf, "s1", wait_port=port)
    echo_once(port)
    w.wait_lines("passed over for 30 seconds")
    passed_at = time.monotonic()
    w.far_agent(service, port=first, name="revived")
    echo_once(port)
    time.sleep(max(0.0, 31 - (time.monotonic() - passed_at)))
    echo_once(port)
    w.wait_lines(r"^INF far agent 127\.0\.0\.1:%d is back$" % first)
    w.wait_lines("DISCONNECT", 3)
    check(servers_used(w) == ["127.0.0.1:%d" % second] * 2 + ["127.0.0.1:%d" % first],
          "second, second (passed over), then first again: %r" % servers_used(w))


@case
def round_robin_spreads_evenly(w):
    """failover=rr: each new connection starts at the next far agent."""
    w.standard_pki()
    service = w.service(echo)
    ports = [w.far_agent(service, name="far%d" % i)[0] for i in range(3)]
    extra = "multicall=1 failover=rr faragents=%s" % ",".join("127.0.0.1:%d" % p for p in ports[1:])
    conf, port = w.standard_config(far_port=ports[0], extra=extra)
    w.agent(conf, "s1", wait_port=port)
    for i in range(9):
        echo_once(port, b"rr%d" % i)
    w.wait_lines("DISCONNECT", 9)
    used = servers_used(w)
    for p in ports:
        check(used.count("127.0.0.1:%d" % p) == 3, "three connections each: %r" % used)


@case
def ftp_data_follows_its_control_connection(w):
    """Round robin over two orvservers in front of one FTP server: each data connection goes to
    the far agent of its control connection (the other would refuse it as unannounced)."""
    root = w.path("ftproot")
    os.makedirs(root, exist_ok=True)
    with open(os.path.join(root, "f.txt"), "w") as f:
        f.write("follow me\n")
    ftp_port = w.pyftpdlib(root)
    a, _ = w.orvserver_agent(ftp_port, name="orvserver_a", extra="login=ftp accept_timeout=20")
    b, _ = w.orvserver_agent(ftp_port, name="orvserver_b", extra="login=ftp accept_timeout=20")
    conf, port = w.standard_config(far_port=a, extra="multicall=1 login=ftp accept_timeout=20 failover=rr "
                                   "faragents=127.0.0.1:%d" % b)
    w.agent(conf, "s1", wait_port=port)
    for mode in ([], ["--disable-epsv"], ["-P", "127.0.0.1"], []):
        r = subprocess.run(["curl", "-s", "-S", "--max-time", "30", *mode, "ftp://127.0.0.1:%d/f.txt" % port],
                           capture_output=True, timeout=60)
        check(r.returncode == 0 and r.stdout == b"follow me\n", "curl %r: %d %r" % (mode, r.returncode, r.stderr))
    # Each data connection in orvclient's log went where its control connection went.
    w.wait_lines("DISCONNECT", 8)
    control = data = None
    pairs = set()
    for l in w.disconnects():
        m = re.search(r", server: ([^,]+),", l)
        check(m is not None, "a DISCONNECT line names its far agent: %r" % l)
        server = m.group(1)
        if "type: FTP data connection" in l:
            data = server
        elif "type: FTP control connection" in l:
            control = server
            pairs.add((control, data))
    check(len(pairs) == 2 and all(c == d for c, d in pairs), "data with its control, on both far agents: %r" % pairs)
    for name in ("orvserver_a.log", "orvserver_b.log"):
        check("not announced" not in w.read(name) and "another client" not in w.read(name),
              "no refused data connection in %s" % name)


if __name__ == "__main__":
    main()
