"""Who may connect, by partner entry: subjectAltName patterns (dns:, uri:, email:, with wildcards)
at orvserver and orvclient, partner networks at orvserver (127.0.0.2 standing for another host,
and ::1), and revocation that takes effect at once: a reload closes exactly the open connections
whose peer the new configuration refuses, while other transfers go on byte for byte, and a peer
certificate that expires ends its connection at its expiry."""
import datetime
import hashlib
import os
import re
import socket
import ssl
import sys
import threading
import time

sys.dont_write_bytecode = True  # no __pycache__ in the source tree
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "common"))
from orvtest import (FtpControlLines, Pump, case, check, connect, delay_proxy, echo, free_port, main,  # noqa: E402
                     pattern_bytes, read_to_end, read_until_end, recv_exact, reload, scrape_metrics, wait_for)

SPIFFE = "spiffe://example.org/ns/%s/sa/%s"


def utc_text(seconds_from_now):
    t = datetime.datetime.now(datetime.timezone.utc) + datetime.timedelta(seconds=seconds_from_now)
    return t.strftime("%Y%m%d%H%M%SZ")


def echo_or_source(sock):
    """Echoes, unless the first bytes ask "SEND seed size seconds\\n": then it sends that many
    pattern bytes over about that many seconds and ends its stream."""
    first = sock.recv(65536)
    m = re.match(rb"SEND (\S+) (\d+) ([\d.]+)\n$", first)
    if not m:
        if first:
            sock.sendall(first)
            echo(sock)
        return
    data = pattern_bytes(m.group(1).decode(), int(m.group(2)))
    piece = 16384
    pause = float(m.group(3)) / (len(data) / piece)
    for i in range(0, len(data), piece):
        sock.sendall(data[i:i + piece])
        time.sleep(pause)
    sock.shutdown(socket.SHUT_WR)


class Download:
    """A transfer from echo_or_source over the TLS socket `tls`, read on a thread of its own:
    `size` pattern bytes over about `seconds`, compared by SHA-256."""

    def __init__(self, tls, seed, size=2 << 20, seconds=6.0):
        self.tls = tls
        self.want = pattern_bytes(seed, size)
        self.got = bytearray()
        self.ended = False
        tls.sendall(b"SEND %s %d %.1f\n" % (seed.encode(), size, seconds))
        self.thread = threading.Thread(target=self.read, daemon=True)
        self.thread.start()

    def read(self):
        self.tls.settimeout(30)
        try:
            while True:
                chunk = self.tls.recv(65536)
                if not chunk:
                    break
                self.got += chunk
        except (OSError, ssl.SSLError):
            return
        self.ended = True

    def finish(self):
        self.thread.join(40)
        self.tls.close()
        return self.ended and hashlib.sha256(self.got).digest() == hashlib.sha256(self.want).digest()

    def prefix_intact(self):
        return self.ended and 0 < len(self.got) < len(self.want) and self.want.startswith(bytes(self.got))


def served(w, port, cert, source=None, host="127.0.0.1"):
    """True when a TLS client with CERT (from SOURCE) gets its bytes echoed through orvserver."""
    try:
        with w.tls_client(port, cert=cert, source=source, host=host, timeout=10) as s:
            s.sendall(b"ping")
            return recv_exact(s, 4) == b"ping"
    except OSError:
        return False


def closing_lines(w, log="orvserver.log"):
    return [l for l in w.lines(log) if " closed by reload: " in l]


@case
def reload_closes_only_the_refused(w):
    """Two clients, each through an orvclient of its own (certificates user1 and user2), pump data
    through orvserver both ways. A reload that adds !/O=OrvTest/CN=user2 closes user2's open
    connection with one line: what had been echoed arrives intact, then the end; user1's transfer
    goes on to its end byte for byte (SHA-256). Then two downloads of user1, from 127.0.0.1 and from
    127.0.0.2: a reload that narrows user1's entry to 127.0.0.1 closes the second alone."""
    w.standard_pki()
    w.make_cert("user2", "/O=OrvTest/CN=user2", "ca")
    metrics = free_port()
    far_port, server = w.orvserver_agent(w.service(echo_or_source), partners=("/O=OrvTest/CN=user*",),
                                         extra="metrics=127.0.0.1:%d" % metrics)
    conf1, port1 = w.standard_config(session="s1", far_port=far_port, extra="multicall=1", name="one.orv")
    conf2, port2 = w.standard_config(session="s2", far_port=far_port, extra="multicall=1", name="two.orv")
    w.config("key k1 user2.key\ncert c1 user2.crt\n", name="two.orv")
    w.agent(conf1, "s1", log_name="one.log", wait_port=port1)
    w.agent(conf2, "s2", log_name="two.log", wait_port=port2)
    keeps = Pump(port1, 1, total=3 << 20, seconds=6)
    cut = Pump(port2, 2, total=3 << 20, seconds=6)
    wait_for(lambda: keeps.got > 65536 and cut.got > 65536, 20, "both pumps to flow")
    w.config("partner far !/O=OrvTest/CN=user2\n", name="orvserver.orv")
    check(reload(w, server, 1, log="orvserver.log") == "INF configuration reloaded: partners", "the reload line")
    w.wait_lines(" closed by reload: ", name="orvserver.log")
    cut_total = len(cut.data)
    cut.finish()
    check(0 < cut.got < cut_total and cut.prefix_intact(), "user2's connection ended early, what came back intact: "
          "%d of %d bytes, %s" % (cut.got, cut_total, cut.error))
    check(keeps.finish(), "user1's transfer: %s, %d of %d bytes" % (keeps.error, keeps.got, len(keeps.data)))
    lines = closing_lines(w)
    check(len(lines) == 1 and re.match(r"connection with 127\.0\.0\.1:\d+ closed by reload: partner entry "
                                       r"!/O=OrvTest/CN=user2 refuses /O=OrvTest/CN=user2$", lines[0]),
          "one line, naming the reason: %r" % lines)
    w.wait_lines("DISCONNECT", 1, name="two.log")

    near = Download(w.tls_client(far_port), "near")
    far = Download(w.tls_client(far_port, source="127.0.0.2"), "far")
    wait_for(lambda: len(near.got) > 65536 and len(far.got) > 65536, 20, "both downloads to flow")
    w.orvconf("-partner", "-insert", "-N", "far", "-J", "/O=OrvTest/CN=user*", "-b", "127.0.0.1", "-q",
              "255.255.255.255", name="orvserver.orv")
    check(reload(w, server, 2, log="orvserver.log") == "INF configuration reloaded: partners", "the second reload")
    check(near.finish(), "the download from 127.0.0.1: %d of %d bytes" % (len(near.got), len(near.want)))
    check(far.finish() is False and far.prefix_intact(), "the download from 127.0.0.2 ended early, intact: %d of "
          "%d bytes" % (len(far.got), len(far.want)))
    lines = closing_lines(w)
    check(len(lines) == 2 and re.match(
        r"connection with 127\.0\.0\.2:\d+ closed by reload: /O=OrvTest/CN=user1 from 127\.0\.0\.2:\d+ is outside "
        r"127\.0\.0\.1/255\.255\.255\.255 of partner entry /O=OrvTest/CN=user\*$", lines[1]),
        "the second closing names the network: %r" % lines)
    m = scrape_metrics(metrics)
    check(m['orvane_connection_failures_total{reason="closed_by_reload"}'] == 2, "counted: %r" % m)


@case
def partner_networks(w):
    """orvserver on :: (IPv4 clients arrive as IPv4-mapped addresses) accepts user1 only from
    127.0.0.1 and user2 only from ::1, entries made by orvconf -b and -q; from anywhere else
    each is refused with a line naming the entry and the address. A network refuses nothing that
    its entry's pattern does not choose."""
    w.standard_pki()
    w.make_cert("user2", "/O=OrvTest/CN=user2", "ca")
    w.make_cert("user3", "/O=OrvTest/CN=user3", "ca")
    metrics = free_port()
    far_port, server = w.orvserver_agent(w.service(echo), partners=("/O=OrvTest/CN=user*",),
                                         extra="bindaddr=:: metrics=127.0.0.1:%d" % metrics)
    for name, address, mask in (("/O=OrvTest/CN=user1", "127.0.0.1", "255.255.255.255"),
                                ("/O=OrvTest/CN=user2", "::1", "128")):
        w.orvconf("-partner", "-insert", "-N", "far", "-J", name, "-b", address, "-q", mask, name="orvserver.orv")
    check(reload(w, server, 1, log="orvserver.log") == "INF configuration reloaded: partners", "the reload line")
    table = (("user", None, "127.0.0.1", True), ("user", "127.0.0.2", "127.0.0.1", False),
             ("user", None, "::1", False), ("user2", None, "::1", True), ("user2", None, "127.0.0.1", False),
             ("user3", "127.0.0.2", "127.0.0.1", True), ("user3", None, "::1", True))
    for cert, source, host, accepted in table:
        check(served(w, far_port, cert, source=source, host=host) == accepted,
              "%s from %s to %s: %s" % (cert, source or "default", host, "refused" if accepted else "served"))
    lines = [l for l in w.lines("orvserver.log") if l.startswith("access denied")]
    patterns = [r"access denied to /O=OrvTest/CN=user1 from 127\.0\.0\.2:\d+ by partner entry /O=OrvTest/CN=user1: "
                r"outside 127\.0\.0\.1/255\.255\.255\.255$",
                r"access denied to /O=OrvTest/CN=user1 from \[::1\]:\d+ by partner entry /O=OrvTest/CN=user1: "
                r"outside 127\.0\.0\.1/255\.255\.255\.255$",
                r"access denied to /O=OrvTest/CN=user2 from 127\.0\.0\.1:\d+ by partner entry /O=OrvTest/CN=user2: "
                r"outside ::1/128$"]
    check(len(lines) == 3 and all(re.match(p, l) for p, l in zip(patterns, lines)), "the refusals: %r" % lines)
    m = scrape_metrics(metrics)
    check(m['orvane_connection_failures_total{reason="partner_network"}'] == 3, "counted: %r" % m)
    # A network that does not read stops a reload with a clear line.
    name = "/O=OrvTest/CN=user3"
    w.config("set far partner%s %s\t\t10.0.0.0\t255.0.255.0\n" % (name.encode().hex().upper(), name),
             name="orvserver.orv")
    line = reload(w, server, 2, log="orvserver.log")
    check(line == "configuration reload refused, the running configuration stays in service: configuration error. "
          "invalid network in partner entry /O=OrvTest/CN=user3: netmask 255.0.255.0 is not contiguous", line)


@case
def reload_verifies_under_a_new_root(w):
    """An open connection's certificate is verified again when a reload changes the root: a
    client of the old root is closed ("certificate verification failed: ..."), while a reload that
    leaves the root as it was keeps it."""
    w.standard_pki()
    w.make_ca("other", "/O=Other/CN=Other CA")
    far_port, server = w.orvserver_agent(w.service(echo))
    held = w.tls_client(far_port)
    held.sendall(b"ping")
    check(recv_exact(held, 4) == b"ping", "served")
    w.config("set far timeout 600\n", name="orvserver.orv")
    check(reload(w, server, 1, log="orvserver.log") == "INF configuration reloaded: timeout", "the first reload")
    held.sendall(b"pong")
    check(recv_exact(held, 4) == b"pong", "the same root keeps the connection")
    w.config("root r1 other.crt\n", name="orvserver.orv")
    check(reload(w, server, 2, log="orvserver.log") == "INF configuration reloaded: root", "the new root")
    check(read_to_end(held, timeout=10) == b"", "the connection ends cleanly")
    lines = closing_lines(w)
    check(len(lines) == 1 and re.match(r"connection with 127\.0\.0\.1:\d+ closed by reload: certificate verification "
                                       r"failed: unable to get local issuer certificate$", lines[0]), "%r" % lines)


def alt_name_pki(w):
    """Client certificates that name themselves in subjectAltName entries."""
    w.standard_pki()
    certs = {
        "web": "URI:" + SPIFFE % ("prod", "web"),
        "legacy": "URI:" + SPIFFE % ("legacy", "web"),
        "gw": "DNS:gw1.ops.example.com",
        "laptop": "DNS:pc7.contractors.example.com",
        "alice": "email:alice@example.com",
        "intern": "email:intern@example.com",
    }
    for name, san in certs.items():
        w.make_cert(name, "/O=OrvTest/CN=%s" % name, "ca", san=san)
    return certs


ALT_NAME_PARTNERS = ("uri:" + SPIFFE % ("*", "web"), "!uri:" + SPIFFE % ("legacy", "web"), "dns:*.ops.example.com",
                     "!dns:*.contractors.example.com", "email:*@example.com", "!email:intern@example.com")


@case
def alt_name_patterns_at_orvserver(w):
    """uri:, dns: and email: patterns with wildcards admit clients by their subjectAltName
    entries, and exact refusing entries refuse some of them: an exact entry outranks a wildcard.
    A client named by no entry is refused."""
    alt_name_pki(w)
    far_port, server = w.orvserver_agent(w.service(echo))
    for entry in ALT_NAME_PARTNERS:
        w.orvconf("-partner", "-insert", "-N", "far", "-J", entry, name="orvserver.orv")
    check(reload(w, server, 1, log="orvserver.log") == "INF configuration reloaded: partners", "the reload line")
    expect = {"web": True, "legacy": False, "gw": True, "laptop": False, "alice": True, "intern": False, "user": False}
    got = {cert: served(w, far_port, cert) for cert in expect}
    check(got == expect, "served: %r" % got)
    refused = sorted(re.match(r"access denied to /O=OrvTest/CN=(\w+) by partner list$", l).group(1)
                     for l in w.lines("orvserver.log") if l.startswith("access denied"))
    check(refused == ["intern", "laptop", "legacy", "user1"], "refusal lines: %r" % refused)


@case
def alt_name_patterns_at_orvclient(w):
    """orvclient judges far agents by their subjectAltName entries the same way: of four far
    agents (orvserver with certificates naming a SPIFFE ID, a DNS name under a refused domain, an
    e-mail address and a refused one), it relays through two and refuses two, each refusal with
    its line."""
    w.standard_pki()
    agents = {"spiffe": ("URI:" + SPIFFE % ("prod", "far"), True), "old": ("DNS:b.old.example.com", False),
              "mail": ("email:ops@example.com", True), "mallory": ("email:mallory@example.com", False)}
    ports = {}
    service = w.service(echo)
    for name, (san, _) in agents.items():
        w.make_cert(name, "/O=OrvTest/CN=%s" % name, "ca", san=san)
        ports[name], _ = w.orvserver_agent(service, cert=name, name="far_" + name)
    conf, port = w.standard_config(far_port=ports["spiffe"], extra="multicall=1")
    for entry in ("uri:" + SPIFFE % ("*", "far"), "!dns:*.old.example.com", "email:*@example.com",
                  "!email:mallory@example.com"):
        w.orvconf("-partner", "-insert", "-N", "s1", "-J", entry)
    agent = w.agent(conf, "s1", wait_port=port)
    for count, (name, (_, accepted)) in enumerate(agents.items(), 1):
        if count > 1:
            w.config("set s1 serverport %d\n" % ports[name])
            check(reload(w, agent, count - 1) == "INF configuration reloaded: serverport", "moved to %s" % name)
        with connect(port, timeout=20) as s:
            s.sendall(b"ping")
            data, _ = read_until_end(s, 10) if not accepted else (recv_exact(s, 4), True)
        check((data == b"ping") == accepted, "%s: %r" % (name, data))
    refused = [l for l in w.lines() if l.startswith("access denied")]
    check(refused == ["access denied to /O=OrvTest/CN=old by partner list",
                      "access denied to /O=OrvTest/CN=mallory by partner list"], "refusal lines: %r" % refused)


@case
def orvclient_closes_a_refused_far_agent(w):
    """A reload of orvclient that refuses its far agent closes the open connections to it, each
    with its line, the local program seeing what had come and then the end; a connection whose
    handshake is still under way at the reload is judged by the new configuration when it
    completes, and refused."""
    service = w.service(echo)
    far_port, _ = w.far_agent(service)
    slow_port = delay_proxy(w, far_port, 2.0)
    conf, port = w.standard_config(far_port=far_port, extra="multicall=1")
    agent = w.agent(conf, "s1", wait_port=port)
    held = connect(port, timeout=20)
    held.sendall(b"before")
    check(recv_exact(held, 6) == b"before", "served before")
    # The connection opened next goes through a path that holds its handshake back two seconds.
    w.config("set s1 serverport %d\n" % slow_port)
    check(reload(w, agent, 1) == "INF configuration reloaded: serverport", "slow far agent")
    setting_up = connect(port, timeout=20)
    setting_up.sendall(b"x")
    time.sleep(0.5)
    w.config("partner s1 !/O=OrvTest/CN=far1\n")
    check(reload(w, agent, 2) == "INF configuration reloaded: partners", "the refusing reload")
    check(read_to_end(held, timeout=10) == b"", "the open connection ends cleanly")
    check(read_until_end(setting_up, 15) == (b"", True), "the connection that was setting up is refused")
    lines = [l for l in w.lines() if "closed by reload" in l or l.startswith("access denied")]
    check(len(lines) == 2 and re.match(r"connection with 127\.0\.0\.1:\d+ closed by reload: partner entry "
                                       r"!/O=OrvTest/CN=far1 refuses /O=OrvTest/CN=far1$", lines[0])
          and lines[1] == "access denied to /O=OrvTest/CN=far1 by partner list", "the lines: %r" % lines)


class Ftp(FtpControlLines):
    def __init__(self, port):
        self.start(connect(port))


@case
def ftp_data_connection_closed_with_its_client(w):
    """A reload of orvserver that refuses an FTP client closes its control connection and the data
    connection of a download under way: each is judged, each closed with its line."""
    root = w.path("ftproot")
    os.makedirs(root)
    with open(os.path.join(root, "big.bin"), "wb") as f:
        f.write(pattern_bytes("big", 64 << 20))
    ftp_port = w.pyftpdlib(root)
    far_port, server = w.orvserver_agent(ftp_port, extra="login=ftp accept_timeout=30")
    conf, port = w.standard_config(far_port=far_port, extra="multicall=1 login=ftp accept_timeout=30")
    w.agent(conf, "s1", wait_port=port)
    ctl = Ftp(port)
    ctl.login()
    ctl.cmd("TYPE I")
    m = re.match(r"229 .*\(\|\|\|(\d+)\|\)", ctl.cmd("EPSV"))
    check(m, "229")
    data = connect(int(m.group(1)))
    check(ctl.cmd("RETR big.bin").startswith("150"), "RETR")
    check(len(recv_exact(data, 1 << 20)) == 1 << 20, "the download flows")
    w.config("partner far !/O=OrvTest/CN=user1\n", name="orvserver.orv")
    check(reload(w, server, 1, log="orvserver.log") == "INF configuration reloaded: partners", "the reload line")
    rest, ended = read_until_end(data, 20)
    check(ended and len(rest) < 63 << 20, "the data connection ended early")
    wait_for(lambda: len(closing_lines(w)) >= 2, 10, "both connections to be closed")
    ends = wait_for(lambda: len(w.disconnects("orvserver.log")) >= 2 and w.disconnects("orvserver.log"), 20,
                    "both connections to end")
    types = sorted(re.search(r"type: ([^.]+)\.", l).group(1) for l in ends)
    check(types == ["FTP control connection", "FTP data connection"], "both ended: %r" % types)


@case
def peer_certificate_expiry(w):
    """A client certificate valid for 20 seconds: orvserver ends its open connection at its expiry
    with a line (the client sees the end of stream), while an orvserver with peerexpiry=0 keeps
    another one open. orvclient, by default, keeps its connection to a far agent whose
    certificate expires; with peerexpiry=1 it ends it too."""
    w.standard_pki()
    lifetime = 20
    w.make_cert("short", "/O=OrvTest/CN=short", "ca", end=utc_text(lifetime))
    w.make_cert("shortfar", "/O=OrvTest/CN=shortfar", "ca", end=utc_text(lifetime))
    made = time.monotonic()
    metrics = free_port()
    service = w.service(echo)
    ends, ends_p = w.orvserver_agent(service, name="ends", extra="metrics=127.0.0.1:%d" % metrics)
    keeps, _ = w.orvserver_agent(service, name="keeps", extra="peerexpiry=0")
    far, _ = w.orvserver_agent(service, cert="shortfar", name="shortfar")
    conf_default, port_default = w.standard_config(session="d", far_port=far, extra="multicall=1", name="d.orv")
    conf_on, port_on = w.standard_config(session="e", far_port=far, extra="multicall=1 peerexpiry=1", name="e.orv")
    w.agent(conf_default, "d", log_name="d.log", wait_port=port_default)
    w.agent(conf_on, "e", log_name="e.log", wait_port=port_on)
    opened = {"ends": w.tls_client(ends, cert="short", timeout=60), "keeps": w.tls_client(keeps, cert="short",
                                                                                          timeout=60),
              "client default": connect(port_default, timeout=60), "client on": connect(port_on, timeout=60)}
    for name, s in opened.items():
        s.sendall(b"ping")
        check(recv_exact(s, 4) == b"ping", "%s served before the expiry" % name)
    check(time.monotonic() - made < lifetime - 3, "set up in time")
    for name in ("ends", "client on"):
        data, ended = read_until_end(opened[name], lifetime + 15)
        took = time.monotonic() - made
        check(ended and data == b"" and lifetime - 1 <= took <= lifetime + 5,
              "%s: ended %s after %.1f s" % (name, ended, took))
    for name in ("keeps", "client default"):
        opened[name].sendall(b"later")
        check(recv_exact(opened[name], 5) == b"later", "%s open after the expiry" % name)
    line = w.wait_lines(r" closed: peer certificate ", name="ends.log")
    check(any(re.match(r"connection with 127\.0\.0\.1:\d+ closed: peer certificate /O=OrvTest/CN=short expired on "
                       r"\d{4}-\d\d-\d\d \d\d:\d\d:\d\d UTC$", l) for l in line), "the line: %r" % line)
    w.wait_lines(r"closed: peer certificate /O=OrvTest/CN=shortfar expired on ", name="e.log")
    check(not any("closed: " in l for l in w.lines("keeps.log") + w.lines("d.log")), "no line where it is off")
    m = scrape_metrics(metrics)
    check(m['orvane_connection_failures_total{reason="peer_expired"}'] == 1, "counted: %r" % m)
    check(ends_p.poll() is None, "orvserver runs")


if __name__ == "__main__":
    main()
