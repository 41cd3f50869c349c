"""Who connects, all the way to the service: orvserver's PROXY headers toward services that read
them (nginx's stream module, HAProxy, and a small parser of version 2 here that checks the TLVs),
PROXY headers from trusted balancers in front of orvserver (this script standing in for one, and
HAProxy with balance source before two orvservers, FTP included), headers from anywhere else
refused, and partner entries with source addresses of their own. 127.0.0.2 and 127.0.0.3 stand for
client hosts, 127.0.1.5 and 127.0.1.6 for the addresses orvserver connects from for two users."""
import hashlib
import os
import re
import shutil
import socket
import ssl
import sys
import time

sys.dont_write_bytecode = True  # no __pycache__ in the source tree
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "common"))
from orvtest import (CONTROL_HEADER, FtpControlLines, case, channel_header, check, client_context,  # noqa: E402
                     delay_proxy, echo, free_port, listening, main, pattern_bytes, read_to_end, recv_exact, reload,
                     wait_for)

NGINX_STREAM = "/usr/lib/nginx/modules/ngx_stream_module.so"
V2_SIGNATURE = b"\r\n\r\n\x00\r\nQUIT\n"
PP2_TYPE_SSL, PP2_SUBTYPE_SSL_VERSION, PP2_SUBTYPE_SSL_CN, PP2_SUBTYPE_SSL_CIPHER = 0x20, 0x21, 0x22, 0x23
PP2_CLIENT_SSL, PP2_CLIENT_CERT_CONN, PP2_CLIENT_CERT_SESS = 0x01, 0x02, 0x04
TYPE_MAPPED_NAME, TYPE_CLIENT_CERTIFICATE = 0xE0, 0xE1  # ours, from the range left to applications
USER_SUBJECT = "/O=OrvTest/CN=user1"


# ---- a small reader of PROXY headers ------------------------------------------------------------

def parse_tlvs(data):
    out = []
    while data:
        check(len(data) >= 3, "a TLV cut short")
        length = int.from_bytes(data[1:3], "big")
        check(len(data) >= 3 + length, "a TLV past the header")
        out.append((data[0], data[3:3 + length]))
        data = data[3 + length:]
    return out


def read_proxy_header(sock):
    """The PROXY header that opens what SOCK receives, taken byte by byte (nothing of what follows
    it): {"version", "command", "source", "destination" ((host, port) or None), "tlvs"}."""
    first = recv_exact(sock, 5)
    if first == b"PROXY":
        line = first
        while not line.endswith(b"\r\n"):
            b = sock.recv(1)
            check(b, "the PROXY line ended early: %r" % line)
            line += b
        check(len(line) <= 107, "a version 1 line of %d bytes" % len(line))
        f = line[:-2].decode().split(" ")
        if f[1] == "UNKNOWN":
            return {"version": 1, "command": "UNKNOWN", "source": None, "destination": None, "tlvs": []}
        check(f[1] in ("TCP4", "TCP6") and len(f) == 6, "a version 1 line: %r" % line)
        return {"version": 1, "command": f[1], "source": (f[2], int(f[4])), "destination": (f[3], int(f[5])),
                "tlvs": []}
    fixed = first + recv_exact(sock, 11)
    check(fixed[:12] == V2_SIGNATURE, "neither version: %r" % fixed)
    ver_cmd, fam, length = fixed[12], fixed[13], int.from_bytes(fixed[14:16], "big")
    check(ver_cmd >> 4 == 2, "version 2")
    body = recv_exact(sock, length)
    check(len(body) == length, "a version 2 header cut short")
    h = {"version": 2, "command": "PROXY" if ver_cmd & 0xF == 1 else "LOCAL", "source": None,
         "destination": None, "tlvs": []}
    if fam == 0x11:
        a, body = body[:12], body[12:]
        h["source"] = (socket.inet_ntop(socket.AF_INET, a[0:4]), int.from_bytes(a[8:10], "big"))
        h["destination"] = (socket.inet_ntop(socket.AF_INET, a[4:8]), int.from_bytes(a[10:12], "big"))
    elif fam == 0x21:
        a, body = body[:36], body[36:]
        h["source"] = (socket.inet_ntop(socket.AF_INET6, a[0:16]), int.from_bytes(a[32:34], "big"))
        h["destination"] = (socket.inet_ntop(socket.AF_INET6, a[16:32]), int.from_bytes(a[34:36], "big"))
    h["tlvs"] = parse_tlvs(body)
    return h


def ssl_entry(h):
    """(client flags, verify, {subtype: value}) of a version 2 header's SSL TLV."""
    values = [v for t, v in h["tlvs"] if t == PP2_TYPE_SSL]
    check(len(values) == 1, "one SSL TLV: %r" % h["tlvs"])
    v = values[0]
    return v[0], int.from_bytes(v[1:5], "big"), dict(parse_tlvs(v[5:]))


def tlv_value(h, kind):
    values = [v for t, v in h["tlvs"] if t == kind]
    return values[0] if values else None


def header_service(w, headers, reply=b"served\n"):
    """A service that reads the PROXY header of each connection into HEADERS, answers REPLY and
    echoes what comes after it."""
    def serve(sock):
        headers.append(read_proxy_header(sock))
        sock.sendall(reply)
        echo(sock)
    return w.service(serve)


# ---- peers ---------------------------------------------------------------------------------------

def nginx(w, body):
    """nginx (its stream module) listening on 127.0.0.1 and ::1 with proxy_protocol, answering every
    connection with the text BODY (nginx variables) and a line end; returns its port."""
    if not os.path.exists(NGINX_STREAM):
        sys.exit(77)
    port = free_port()
    conf = w.path("nginx.conf")
    with open(conf, "w") as f:
        f.write("load_module %s;\npid %s;\nevents {}\nstream {\n  server {\n"
                "    listen 127.0.0.1:%d proxy_protocol;\n    listen [::1]:%d proxy_protocol;\n"
                "    return \"%s\\n\";\n  }\n}\n" % (NGINX_STREAM, w.path("nginx.pid"), port, port, body))
    p = w.spawn(["nginx", "-p", w.dir, "-c", conf, "-g", "daemon off; error_log stderr;"], "nginx.log")
    wait_for(lambda: listening(port, "127.0.0.1") or p.poll() is not None, 20, "nginx to listen")
    check(p.poll() is None, "nginx ended: " + w.read("nginx.log"))
    return port


def haproxy(w, text, name="haproxy", port=None):
    """HAProxy in the foreground with the configuration TEXT (its log to NAME.log); waits for PORT."""
    if not shutil.which("haproxy"):
        sys.exit(77)
    conf = w.path(name + ".cfg")
    with open(conf, "w") as f:
        f.write("global\n  log stdout format raw local0\ndefaults\n  mode tcp\n  log global\n"
                "  timeout connect 5s\n  timeout client 60s\n  timeout server 60s\n" + text)
    p = w.spawn(["haproxy", "-f", conf, "-db"], name + ".log")
    if port:
        wait_for(lambda: listening(port) or p.poll() is not None, 20, "haproxy to listen")
        check(p.poll() is None, "haproxy ended: " + w.read(name + ".log"))
    return p


def tls_from(w, source, port, cert="user", host="127.0.0.1", context=None, session=None):
    """A TLS connection from SOURCE (an address of this host) to HOST:PORT with CERT (or CONTEXT,
    resuming SESSION)."""
    family = socket.AF_INET6 if ":" in host else socket.AF_INET
    s = socket.socket(family)
    s.bind((source, 0))
    s.settimeout(20)
    s.connect((host, port))
    return (context or client_context(w, cert)).wrap_socket(s, session=session)


def raw_from(source, port, payload=b""):
    s = socket.socket()
    s.bind((source, 0))
    s.settimeout(20)
    s.connect(("127.0.0.1", port))
    if payload:
        s.sendall(payload)
    return s


def v1_header(src, sport, dst, dport):
    kind = "TCP6" if ":" in src else "TCP4"
    return ("PROXY %s %s %s %d %d\r\n" % (kind, src, dst, sport, dport)).encode()


def v2_header(src, sport, dst, dport, command=0x21, tlvs=b""):
    if ":" in src:
        fam, a = 0x21, socket.inet_pton(socket.AF_INET6, src) + socket.inet_pton(socket.AF_INET6, dst)
    else:
        fam, a = 0x11, socket.inet_aton(src) + socket.inet_aton(dst)
    body = a + sport.to_bytes(2, "big") + dport.to_bytes(2, "big") + tlvs
    return V2_SIGNATURE + bytes([command, fam]) + len(body).to_bytes(2, "big") + body


V2_LOCAL = V2_SIGNATURE + b"\x20\x00\x00\x00"


def round_trip(s, message=b"ping"):
    """Sends MESSAGE and reads it back after the service's first line."""
    s.sendall(message)
    got = b""
    while not got.endswith(message):
        chunk = s.recv(4096)
        check(chunk, "the service answered: %r" % got)
        got += chunk
    return got


def source_relay(w, upstream, source):
    """A TCP relay on 127.0.0.1 to 127.0.0.1:UPSTREAM whose connections come from SOURCE: what a
    client host's connections look like to a balancer. Returns its port."""
    return delay_proxy(w, upstream, 0, source)


# ---- toward the service --------------------------------------------------------------------------

def check_clients_seen(w, far_port, seen, mode):
    """Connections from 127.0.0.2 and ::1 through orvserver (listening on "::"): SEEN(sock) gives
    (client address, client port, destination) as the service learnt them."""
    for source, host in (("127.0.0.2", "127.0.0.1"), ("::1", "::1")):
        s = tls_from(w, source, far_port, host=host)
        port = s.getsockname()[1]
        addr, cport, dest = seen(s)
        check((addr, cport) == (source, port), "%s: the service sees %s:%s, the client is %s:%d"
              % (mode, addr, cport, source, port))
        if dest is not None:
            check(dest == "%s:%d" % (host, far_port), "%s: destination %s, the client reached %s:%d"
                  % (mode, dest, host, far_port))
        s.close()


@case(may_skip=True)
def nginx_sees_the_client(w):
    """nginx's stream module behind orvserver (sendproxy v1, then v2-bare: the nginx 1.22 of Debian
    12 reads no more than 107 bytes of a header, too few for the identity's TLVs) reports the
    client's address and port from its $proxy_protocol_addr, for a client over IPv4 (127.0.0.2)
    and one over IPv6 (::1); nginx's own peer is orvserver (127.0.0.1)."""
    port = nginx(w, "$proxy_protocol_addr $proxy_protocol_port $remote_addr")
    for mode in ("v1", "v2-bare"):
        far_port, _ = w.orvserver_agent(port, extra="bindaddr=:: sendproxy=" + mode, name=mode)

        def seen(s):
            line = s.recv(200).decode()
            m = re.match(r"(\S+) (\d+) (\S+)\n$", line)
            check(m, "nginx's answer: %r" % line)
            check(m.group(3) == "127.0.0.1", "nginx's own peer is orvserver: %r" % line)
            return m.group(1), int(m.group(2)), None

        check_clients_seen(w, far_port, seen, mode)


@case(may_skip=True)
def haproxy_logs_the_client(w):
    """HAProxy (accept-proxy, logging %ci:%cp and %fi:%fp) behind orvserver, sendproxy v1, v2 (its
    TLVs, certificate included) and v2-bare: its log names each client (127.0.0.2, ::1) and the
    address it reached at orvserver."""
    backend = w.service(echo)
    port = free_port()
    haproxy(w, "frontend fe\n  bind 127.0.0.1:%d accept-proxy\n  log-format \"client %%ci:%%cp front %%fi:%%fp\"\n"
               "  default_backend be\nbackend be\n  server echo 127.0.0.1:%d\n" % (port, backend), port=port)
    count = [0]
    for mode in ("v1", "v2", "v2-bare"):
        far_port, _ = w.orvserver_agent(port, extra="bindaddr=:: sendproxy=" + mode, name=mode)

        def seen(s):
            round_trip(s)
            s.close()
            count[0] += 1
            line = w.wait_lines(r"^client ", count[0], name="haproxy.log")
            line = [l for l in line if l.startswith("client ")][-1]
            m = re.match(r"client (\S+):(\d+) front (\S+):(\d+)$", line)
            check(m, "HAProxy's line: %r" % line)
            return m.group(1), int(m.group(2)), "%s:%s" % (m.group(3), m.group(4))

        check_clients_seen(w, far_port, seen, mode)


def tlv_checks(w, h, s, resumed):
    check(h["version"] == 2 and h["command"] == "PROXY", "a PROXY command: %r" % h)
    check(h["source"] == ("127.0.0.2", s.getsockname()[1]), "the client: %r" % (h["source"],))
    client, verify, subs = ssl_entry(h)
    want = PP2_CLIENT_SSL | PP2_CLIENT_CERT_SESS | (0 if resumed else PP2_CLIENT_CERT_CONN)
    check(client == want, "client flags %#x, expected %#x" % (client, want))
    check(verify == 0, "verified: %d" % verify)
    check(subs.get(PP2_SUBTYPE_SSL_VERSION) == s.version().encode(), "TLS version: %r" % subs)
    check(subs.get(PP2_SUBTYPE_SSL_CIPHER) == s.cipher()[0].encode(), "cipher: %r" % subs)
    check(subs.get(PP2_SUBTYPE_SSL_CN) == b"user1", "CN: %r" % subs)
    der = ssl.PEM_cert_to_DER_cert(open(w.path("user.crt")).read())
    check(tlv_value(h, TYPE_CLIENT_CERTIFICATE) == der, "the client certificate, byte for byte")
    check(tlv_value(h, TYPE_MAPPED_NAME) == b"alice-db", "the mapped name: %r" % tlv_value(h, TYPE_MAPPED_NAME))


@case
def v2_tlvs_name_the_client(w):
    """sendproxy v2: the service reads the client's address, the SSL TLV (TLS, certificate on this
    connection and in its session, verified, version, cipher, CN), the certificate in DER byte for
    byte and the partner entry's mapped name; a resumed session says the certificate came with
    the session. Without client authentication: TLS alone, verify not 0, no CN, no certificate."""
    headers = []
    service = header_service(w, headers)
    far_port, _ = w.orvserver_agent(service, extra="sendproxy=v2 cache=1",
                                    partners=("/O=OrvTest/CN=user1 alice-db",))
    context = client_context(w)
    s = tls_from(w, "127.0.0.2", far_port, context=context)
    check(round_trip(s).startswith(b"served\n"), "served")
    tlv_checks(w, headers[-1], s, resumed=False)
    session = s.session
    s.close()
    again = tls_from(w, "127.0.0.2", far_port, context=context, session=session)
    round_trip(again)
    check(again.session_reused, "the session was resumed")
    tlv_checks(w, headers[-1], again, resumed=True)
    again.close()
    open_port, _ = w.orvserver_agent(service, verify=False, extra="sendproxy=v2", name="open")
    s = tls_from(w, "127.0.0.2", open_port, cert=None)
    round_trip(s)
    client, verify, subs = ssl_entry(headers[-1])
    check(client == PP2_CLIENT_SSL and verify != 0, "no certificate: %#x %d" % (client, verify))
    check(PP2_SUBTYPE_SSL_CN not in subs and tlv_value(headers[-1], TYPE_CLIENT_CERTIFICATE) is None,
          "no CN, no certificate: %r" % headers[-1])
    check(tlv_value(headers[-1], TYPE_MAPPED_NAME) is None, "no partner, no mapped name")


def proxy_ftp_service(w, headers):
    """A scripted FTP server that reads a PROXY header on its control connection and on every
    passive data connection, into HEADERS as ("control" or "data", header)."""
    data_listener = socket.socket()
    data_listener.bind(("127.0.0.1", 0))
    data_listener.listen(4)
    data_listener.settimeout(20)
    dport = data_listener.getsockname()[1]

    def serve(sock):
        headers.append(("control", read_proxy_header(sock)))
        sock.sendall(b"220 scripted\r\n")
        f = sock.makefile("rb")
        for raw in f:
            line = raw.decode().strip()
            if line == "PASV":
                sock.sendall(b"227 Entering passive mode (127,0,0,1,%d,%d).\r\n" % (dport >> 8, dport & 0xFF))
            elif line == "LIST":
                sock.sendall(b"150 here\r\n")
                d, _ = data_listener.accept()
                headers.append(("data", read_proxy_header(d)))
                d.sendall(b"scripted-listing\r\n")
                d.close()
                sock.sendall(b"226 done\r\n")
            else:
                sock.sendall(b"200 ok\r\n")

    port = w.service(serve)
    return port, dport


class Ftp(FtpControlLines):
    def __init__(self, w, port, source):
        s = tls_from(w, source, port)
        s.sendall(CONTROL_HEADER)
        self.start(s)


@case
def ftp_data_connections_carry_the_control_client(w):
    """FTP with sendproxy v2: the service's data connection gets a PROXY header that names the
    control connection's client (address, port and certificate), not the data connection's own
    TLS connection, which came from another address."""
    headers = []
    ftp_port, dport = proxy_ftp_service(w, headers)
    far_port, _ = w.orvserver_agent(ftp_port, extra="login=ftp sendproxy=v2 accept_timeout=20")
    ctl = Ftp(w, far_port, "127.0.0.2")
    check(ctl.greeting.startswith("220"), "greeting")
    control_port = ctl.s.getsockname()[1]
    check(ctl.cmd("PASV").startswith("227"), "227 relayed")
    data = tls_from(w, "127.0.0.3", far_port)
    data.sendall(channel_header(0, 1, "127.0.0.1", dport))
    check(ctl.cmd("LIST").startswith("150"), "LIST")
    check(read_to_end(data) == b"scripted-listing\r\n", "the listing over the data connection")
    check(ctl.reply().startswith("226"), "226")
    kinds = [k for k, _ in headers]
    check(kinds == ["control", "data"], "a header on each: %r" % kinds)
    control, data_header = headers[0][1], headers[1][1]
    check(control["source"] == ("127.0.0.2", control_port), "control: %r" % (control["source"],))
    check(data_header["source"] == control["source"], "the data connection carries the control's client: %r"
          % (data_header["source"],))
    check(ssl_entry(data_header)[2].get(PP2_SUBTYPE_SSL_CN) == b"user1", "and its identity")
    check(tlv_value(data_header, TYPE_CLIENT_CERTIFICATE) == tlv_value(control, TYPE_CLIENT_CERTIFICATE),
          "the same certificate")


# ---- from a trusted balancer ---------------------------------------------------------------------

def served(w, s, message=b"hello"):
    """Hand-shakes over the raw socket S (its PROXY header sent) and round-trips MESSAGE."""
    t = client_context(w).wrap_socket(s)
    got = round_trip(t, message)
    t.close()
    return got


@case
def trusted_balancer_names_the_client(w):
    """orvserver trusts 127.0.0.1 to send PROXY headers (this script stands in for the balancer):
    the client a header names is the client of the log, of the caps on pending handshakes and of
    what orvserver passes on (sendproxy v1 here), whether the header came whole or in pieces, v1 or
    v2, IPv4 or IPv6. LOCAL and UNKNOWN keep the balancer's own address; a LOCAL connection that
    ends at once (a health check) leaves no line."""
    headers = []
    service = header_service(w, headers)
    far_port, _ = w.orvserver_agent(service, extra="acceptproxy=127.0.0.0/30,::1 sendproxy=v1 pending=100,2")
    cases = [
        (v1_header("10.1.2.3", 1234, "10.9.9.9", 443), 0, ("10.1.2.3", 1234), "10.1.2.3:1234"),
        (v2_header("10.1.2.4", 1235, "10.9.9.9", 443), 0, ("10.1.2.4", 1235), "10.1.2.4:1235"),
        (v2_header("2001:db8::5", 4000, "2001:db8::1", 443), 0, ("2001:db8::5", 4000), "[2001:db8::5]:4000"),
        (v1_header("10.1.2.5", 1, "10.9.9.9", 443), 0.02, ("10.1.2.5", 1), "10.1.2.5:1"),  # a byte at a time
        (v2_header("10.1.2.6", 2, "10.9.9.9", 443, tlvs=b"\x04\x00\x02ab"), 0.02, ("10.1.2.6", 2), "10.1.2.6:2"),
    ]
    for header, pause, client, logged in cases:
        s = raw_from("127.0.0.1", far_port)
        if pause:
            for i in range(len(header)):
                s.sendall(header[i:i + 1])
                time.sleep(pause)
        else:
            s.sendall(header)
        check(served(w, s).startswith(b"served\n"), "served after %r" % header)
        check(headers[-1]["source"] == client, "passed on: %r, named %r" % (headers[-1]["source"], client))
        w.wait_lines(r"INF DISCONNECT session: far, client: %s, " % re.escape(logged), name="orvserver.log")
    # The balancer's own connections: LOCAL (v2) and UNKNOWN (v1) keep its address.
    for header in (V2_LOCAL, b"PROXY UNKNOWN\r\n"):
        s = raw_from("127.0.0.1", far_port, header)
        port = s.getsockname()[1]
        served(w, s)
        check(headers[-1]["source"] == ("127.0.0.1", port), "the balancer itself: %r" % (headers[-1]["source"],))
        w.wait_lines(r"INF DISCONNECT session: far, client: 127\.0\.0\.1:%d, " % port, name="orvserver.log")
    before = len(w.lines("orvserver.log"))
    for _ in range(3):
        raw_from("127.0.0.1", far_port, V2_LOCAL).close()  # health checks
    time.sleep(0.5)
    check(len(w.lines("orvserver.log")) == before, "health checks write nothing: %r"
          % w.lines("orvserver.log")[before:])
    # Caps on pending handshakes count the named client, not the balancer: two pending from
    # 10.7.7.7 are its share, a third is refused, while 10.8.8.8 is served.
    pending = [raw_from("127.0.0.1", far_port, v1_header("10.7.7.7", p, "10.9.9.9", 443)) for p in (1, 2)]
    time.sleep(0.3)
    third = raw_from("127.0.0.1", far_port, v1_header("10.7.7.7", 3, "10.9.9.9", 443))
    check(read_to_end(third, timeout=10, reset_ends=True) == b"", "the third from 10.7.7.7 is closed")
    w.wait_lines(r"^WAR connections from 10\.7\.7\.7 refused: 2 handshakes from it pending", name="orvserver.log")
    s = raw_from("127.0.0.1", far_port, v1_header("10.8.8.8", 4, "10.9.9.9", 443))
    check(served(w, s).startswith(b"served\n"), "another client is served meanwhile")
    for p in pending:
        p.close()
    check(not any("127.0.0.1" in l and "refused" in l for l in w.lines("orvserver.log")),
          "the balancer itself was never capped")


@case
def bad_headers_from_a_trusted_balancer(w):
    """From a trusted source, an invalid header, TLS without a header, a header cut short and one
    that does not come in time each close the connection with a line, and nothing reaches the
    service."""
    hits = []
    service = w.service(lambda s: hits.append(1))
    far_port, _ = w.orvserver_agent(service, extra="acceptproxy=127.0.0.1 timeout=2")
    for payload, line in (
            (b"PROXY TCP4 10.1.2.3 10.9.9.9 99999 443\r\n", "invalid PROXY header: a port that is not a number 0 to 65535"),
            (V2_SIGNATURE + b"\x23\x11\x00\x00", "invalid PROXY header: unknown command 0x23"),
            (V2_SIGNATURE + b"\x21\x11\xff\xff", "invalid PROXY header: a header of 65551 bytes, more than 16384")):
        s = raw_from("127.0.0.1", far_port, payload)
        check(read_to_end(s, timeout=10, reset_ends=True) == b"", "closed: %r" % payload)
        w.wait_lines(r"^connection from 127\.0\.0\.1:%d refused: %s$" % (s.getsockname()[1], re.escape(line)),
                     name="orvserver.log")
    # A client that speaks TLS at once, as if there were no balancer: not a header.
    try:
        tls_from(w, "127.0.0.1", far_port).close()
    except (ssl.SSLError, OSError):
        pass
    w.wait_lines(r"refused: invalid PROXY header: not a PROXY header$", name="orvserver.log")
    cut = raw_from("127.0.0.1", far_port, v1_header("10.1.2.3", 1, "10.9.9.9", 443)[:20])
    port = cut.getsockname()[1]
    cut.close()
    w.wait_lines(r"^connection from 127\.0\.0\.1:%d closed before its PROXY header$" % port, name="orvserver.log")
    slow = raw_from("127.0.0.1", far_port, V2_SIGNATURE[:6])
    started = time.monotonic()
    check(read_to_end(slow, timeout=10, reset_ends=True) == b"", "closed")
    check(1.5 < time.monotonic() - started < 6, "after the session's 2 s: %.1f" % (time.monotonic() - started))
    w.wait_lines(r"^connection from 127\.0\.0\.1:%d closed before its PROXY header: timed out$"
                 % slow.getsockname()[1], name="orvserver.log")
    quiet = raw_from("127.0.0.1", far_port, V2_LOCAL)
    check(read_to_end(quiet, timeout=10, reset_ends=True) == b"", "closed")
    w.wait_lines(r"^connection from 127\.0\.0\.1:%d closed: nothing after its PROXY header in 2 seconds$"
                 % quiet.getsockname()[1], name="orvserver.log")
    check(not hits, "nothing reached the service")


@case
def untrusted_header_is_refused(w):
    """A PROXY header from a source the session does not trust (127.0.0.2, with only 127.0.0.1
    trusted; or any source, with no acceptproxy at all) is refused like any garbage: a failed
    handshake, nothing reaches the service."""
    hits = []
    service = w.service(lambda s: hits.append(1))
    trusting, _ = w.orvserver_agent(service, extra="acceptproxy=127.0.0.1")
    plain, _ = w.orvserver_agent(service, name="plain")
    for port, log, source in ((trusting, "orvserver.log", "127.0.0.2"), (plain, "plain.log", "127.0.0.1")):
        for header in (v1_header("10.1.2.3", 1, "10.9.9.9", 443), v2_header("10.1.2.3", 1, "10.9.9.9", 443)):
            s = raw_from(source, port, header)
            check(read_to_end(s, timeout=15, reset_ends=True) == b"", "refused")
        lines = w.wait_lines(r"^INF DISCONNECT session: far, client: %s:\d+, server: N/A" % re.escape(source), 2,
                             name=log)
        check(len([l for l in lines if l.startswith("SSL handshake failed")]) == 2, "%s: %r" % (log, lines))
        check(not any("10.1.2.3" in l for l in lines), "the header named nobody: %r" % lines)
    check(not hits, "nothing reached the service")


@case
def partner_networks_judge_the_client_behind_a_balancer(w):
    """Behind a trusted balancer, a partner entry's network judges the client the header names, not
    the balancer: user1's entry allows 10.7.7.0/24 only, so a header naming 10.7.7.7 is served and
    one naming 10.8.8.8 is refused with the line naming that address, though both come from
    127.0.0.1."""
    headers = []
    service = header_service(w, headers)
    far_port, server = w.orvserver_agent(service, extra="acceptproxy=127.0.0.1 sendproxy=v1")
    w.orvconf("-partner", "-insert", "-N", "far", "-J", "/O=OrvTest/CN=user*", "-b", "10.7.7.0", "-q",
              "255.255.255.0", name="orvserver.orv")
    check(reload(w, server, 1, log="orvserver.log") == "INF configuration reloaded: partners", "the reload line")
    check(served(w, raw_from("127.0.0.1", far_port, v2_header("10.7.7.7", 4000, "10.9.9.9", 443)))
          .startswith(b"served\n"), "the client inside the network is served")
    check(headers[-1]["source"] == ("10.7.7.7", 4000), "passed on: %r" % (headers[-1]["source"],))
    s = raw_from("127.0.0.1", far_port, v1_header("10.8.8.8", 4001, "10.9.9.9", 443))
    try:
        got = served(w, s)
    except (OSError, AssertionError):  # reset, or ended with nothing served
        got = b""
    check(not got.startswith(b"served"), "the client outside the network was refused: %r" % got)
    w.wait_lines(r"^access denied to /O=OrvTest/CN=user1 from 10\.8\.8\.8:4001 by partner entry "
                 r"/O=OrvTest/CN=user\*: outside 10\.7\.7\.0/255\.255\.255\.0$", name="orvserver.log")


# ---- a fleet behind HAProxy ----------------------------------------------------------------------

def sha(data):
    return hashlib.sha256(data).hexdigest()


@case(may_skip=True)
def fleet_behind_haproxy(w):
    """Two orvservers behind HAProxy (balance source, send-proxy-v2, health checks), each trusting
    HAProxy's address. Clients on 127.0.0.2 and 127.0.0.3 (each behind orvclient, an HTTP session
    and an FTP one) land on different orvservers: plain and FTP sessions work through either, every
    FTP data connection reaches the orvserver that announced it, both logs name the real clients
    and the health checks write nothing."""
    import ftplib
    w.standard_pki()
    body = pattern_bytes("fleet", 300000)
    web = w.service(lambda s: (recv_until_blank(s), s.sendall(b"HTTP/1.0 200 OK\r\n\r\n" + body)))
    root = w.path("ftproot")
    os.makedirs(root)
    blob = pattern_bytes("ftp", 2 * 1024 * 1024)
    with open(os.path.join(root, "big.bin"), "wb") as f:
        f.write(blob)
    ftp_service = w.pyftpdlib(root)
    front_web, front_ftp = free_port(), free_port()
    servers = {}
    for name in ("a", "b"):
        web_port, _ = w.orvserver_agent(web, extra="acceptproxy=127.0.0.1", name="web_" + name, session="web")
        ftp_port, _ = w.orvserver_agent(ftp_service, extra="login=ftp accept_timeout=20 acceptproxy=127.0.0.1",
                                        name="ftp_" + name, session="ftp")
        servers[name] = (web_port, ftp_port)
    backends = ""
    for kind, index in (("web", 0), ("ftp", 1)):
        backends += ("frontend %s\n  bind 127.0.0.1:%d\n  default_backend %s_servers\n"
                     "backend %s_servers\n  balance source\n" % (kind, front_web if index == 0 else front_ftp, kind,
                                                                  kind))
        for name in ("a", "b"):
            backends += "  server %s 127.0.0.1:%d send-proxy-v2 check inter 300ms\n" % (name, servers[name][index])
    haproxy(w, backends, port=front_ftp)
    clients = {}
    for source in ("127.0.0.2", "127.0.0.3"):
        web_relay = source_relay(w, front_web, source)
        ftp_relay = source_relay(w, front_ftp, source)
        web_local, ftp_local = free_port(), free_port()
        conf = w.config("key k1 user.key\ncert c1 user.crt\nroot r1 ca.crt\n"
                        "session web port=%d server=127.0.0.1 serverport=%d cert=c1 root=r1 key=k1 multicall=1\n"
                        "session ftp port=%d server=127.0.0.1 serverport=%d cert=c1 root=r1 key=k1 multicall=1 "
                        "login=ftp accept_timeout=20\n" % (web_local, web_relay, ftp_local, ftp_relay),
                        name="client_%s.orv" % source)
        w.agent(conf, "web", log_name="web_client_%s.log" % source, wait_port=web_local)
        w.agent(conf, "ftp", log_name="ftp_client_%s.log" % source, wait_port=ftp_local)
        clients[source] = (web_local, ftp_local)
    time.sleep(1)  # a few health checks
    for source, (web_local, ftp_local) in clients.items():
        for _ in range(2):
            s = socket.create_connection(("127.0.0.1", web_local), timeout=30)
            s.sendall(b"GET / HTTP/1.0\r\n\r\n")
            got = read_to_end(s, timeout=30)
            check(sha(got.split(b"\r\n\r\n", 1)[1]) == sha(body), "the page through %s" % source)
            s.close()
        ftp = ftplib.FTP()
        ftp.connect("127.0.0.1", ftp_local, timeout=30)
        ftp.login()
        for passive in (True, False):
            ftp.set_pasv(passive)
            chunks = []
            ftp.retrbinary("RETR big.bin", chunks.append)
            check(sha(b"".join(chunks)) == sha(blob), "RETR %s through %s" % ("passive" if passive else "active",
                                                                                source))
        ftp.quit()
    # 127.0.0.2 and 127.0.0.3 hash to different orvservers: each log names one client, and every
    # connection of that client, control and data alike, is in it.
    for kind in ("web", "ftp"):
        named = {}
        for name in ("a", "b"):
            log = "%s_%s.log" % (kind, name)
            wait_for(lambda: any(l.startswith("INF DISCONNECT") for l in w.lines(log)), 20, "lines in " + log)
            lines = w.lines(log)
            clients_named = {re.search(r"client: ([^,]+):\d+,", l).group(1) for l in lines
                             if l.startswith("INF CONNECT") or l.startswith("INF DISCONNECT")}
            check(len(clients_named) == 1 and clients_named <= set(clients), "%s names one real client: %r"
                  % (log, lines))
            named[name] = clients_named.pop()
            check(not any("refused" in l or "failed" in l or "PROXY" in l for l in lines),
                  "%s: nothing refused, no failed health check: %r" % (log, lines))
            if kind == "ftp":
                data = [l for l in lines if l.startswith("INF DISCONNECT") and "FTP data connection" in l]
                check(len(data) >= 2, "%s: the data connections of its control connection: %r" % (log, lines))
        check(set(named.values()) == set(clients), "%s: each orvserver served one of the clients: %r" % (kind, named))


def recv_until_blank(sock):
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = sock.recv(4096)
        if not chunk:
            break
        data += chunk
    return data


# ---- a source address per partner ---------------------------------------------------------------

@case
def partner_source_addresses(w):
    """Partner entries with source addresses (orvconf -partner -insert -h): the service sees user1
    at 127.0.1.5 and user2 at 127.0.1.6; an address the host cannot bind fails that connection with
    a line naming it; FTP (pyftpdlib, which refuses data connections from another address than the
    control connection's) works passive and active for user1 from 127.0.1.5."""
    w.standard_pki()
    for n in (2, 3):
        w.make_cert("user%d" % n, "/O=OrvTest/CN=user%d" % n, "ca")
    peers = []

    def record(sock):
        peers.append(sock.getpeername()[0])
        sock.sendall(b"served\n")
        echo(sock)

    service = w.service(record)
    port = free_port()
    w.config("key fk far.key\ncert fc far.crt\nroot r1 ca.crt\n"
             "session far port=%d server=127.0.0.1 serverport=%d cert=fc key=fk root=r1 multicall=1\n"
             % (port, service), name="orvserver.orv")
    if w.orvconf_path():
        for user, source in (("user1", "127.0.1.5"), ("user2", "127.0.1.6"), ("user3", "192.0.2.1")):
            w.orvconf("-partner", "-insert", "-N", "far", "-J", "/O=OrvTest/CN=" + user, "-U", user, "-h", source,
                      name="orvserver.orv")
    else:
        w.config("".join("partner far /O=OrvTest/CN=%s %s\t\t\t%s\n" % (u, u, a) for u, a in
                         (("user1", "127.0.1.5"), ("user2", "127.0.1.6"), ("user3", "192.0.2.1"))),
                 name="orvserver.orv")
    from orvtest import PASSWORD
    p = w.spawn([w.program("orvserver"), "-f", w.path("orvserver.orv"), "-p", PASSWORD, "far"], "orvserver.log")
    wait_for(lambda: listening(port) or p.poll() is not None, 20, "orvserver to listen")
    for user, expected in (("user1", "127.0.1.5"), ("user2", "127.0.1.6"), ("user1", "127.0.1.5")):
        s = tls_from(w, "127.0.0.2", port, cert="user" if user == "user1" else user)
        round_trip(s)
        s.close()
        check(peers[-1] == expected, "%s seen at %s, expected %s" % (user, peers[-1], expected))
    s = tls_from(w, "127.0.0.2", port, cert="user3")
    check(read_to_end(s, timeout=10, reset_ends=True) == b"", "user3's connection fails")
    w.wait_lines(r"^unable to connect to 127\.0\.0\.1 from 192\.0\.2\.1 \(the source address of partner "
                 r"/O=OrvTest/CN=user3\): Cannot assign requested address$", name="orvserver.log")
    check(len(peers) == 3, "nothing reached the service for user3")
    # FTP: the control connection and its data connections, passive and active, from 127.0.1.5.
    root = w.path("ftproot")
    os.makedirs(root)
    with open(os.path.join(root, "f.txt"), "w") as f:
        f.write("x" * 1000)
    ftp_service = w.pyftpdlib(root)
    ftp_far, _ = w.orvserver_agent(ftp_service, extra="login=ftp accept_timeout=20", name="ftpfar", session="ftp",
                                   partners=("/O=OrvTest/CN=user1 u1\t\t\t127.0.1.5",))
    ctl = Ftp(w, ftp_far, "127.0.0.2")
    ctl.login()
    m = re.match(r"227 .*\((\d+),(\d+),(\d+),(\d+),(\d+),(\d+)\)", ctl.cmd("PASV"))
    check(m, "227")
    data = tls_from(w, "127.0.0.2", ftp_far)
    data.sendall(channel_header(0, 1, ".".join(m.group(i) for i in range(1, 5)), int(m.group(5)) * 256 + int(m.group(6))))
    check(ctl.cmd("LIST").startswith("150"), "LIST (passive)")
    check(b"f.txt" in read_to_end(data), "passive listing: pyftpdlib took the data connection from 127.0.1.5")
    check(ctl.reply().startswith("226"), "226")
    check(ctl.cmd("PORT 127,0,0,2,39,16").startswith("200"), "PORT: pyftpdlib reached our listener")
    data = tls_from(w, "127.0.0.2", ftp_far)
    data.sendall(channel_header(0, 0, "127.0.0.2", 39 * 256 + 16))
    reply = ctl.cmd("LIST")
    check(reply.startswith("150") or reply.startswith("125"), "LIST (active): %r" % reply)
    check(b"f.txt" in read_to_end(data), "active listing")
    check(ctl.reply().startswith("226"), "226")
    log = w.read("pyftpdlib.log")
    sessions = re.findall(r"(\S+):\d+-\[\] FTP session opened", log)
    check(sessions == ["127.0.1.5"], "pyftpdlib's control connection from 127.0.1.5: %s" % log[-2000:])
    check("foreign" not in log, "no data connection from a foreign address: %s" % log[-2000:])


if __name__ == "__main__":
    main()
