#!/usr/bin/env python3
"""What a reload's judgement of the open connections costs orvserver. Prints figures; not a test.

  python3 bench/reload_judgement_bench.py [--build build] [--connections 5000] [--certificates 100]
                                          [--reloads 5]

orvserver relays to an echo service; CONNECTIONS TLS clients connect with CERTIFICATES client
certificates among them (ECDSA keys, signed by an RSA-2048 root like every certificate the agents
verify), each makes one round trip and stays open. Then each of RELOADS reloads (SIGHUP, the
configuration unchanged, so nothing is closed) judges every open connection again: its
certificate verified against the new store (once per certificate and reload), the partner list,
the partner network. With --new-root each reload brings a root certificate re-issued with the same
key (every certificate still verifies, but under a store that changed, so each is verified again);
without it the store is the same and only the partner entries are looked at. Measured: orvserver's CPU time per reload, and the worst round trip of a
probe connection during the reloads against its worst without them, for the partner lists given
below, and the same with no connection open. With --callgrind, orvserver runs under callgrind
counting only the judgement's instructions (its function and what it calls): their count per
reload and per connection, which repeat where the wall-clock figures of two shared cores do not. Everything runs on 127.0.0.1 in a temporary directory;
every process is stopped by PID. Needs openssl and python3-cryptography."""
import argparse
import datetime
import os
import re
import resource
import selectors
import signal
import socket
import ssl
import subprocess
import sys
import threading
import time

from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.x509.oid import NameOID

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "common"))
import far_agent_bench as fb  # noqa: E402
from orvtest import cpu_seconds, free_port  # noqa: E402

LISTS = {
    "subject prefix": ["/CN=bench client*"],
    "subjectAltName wildcard and a network": ["uri:spiffe://bench.example/ns/*/sa/client\t\t127.0.0.0\t255.0.0.0",
                                               "!dns:*.refused.example", "/O=other*"],
}


def echo_service():
    """A single-threaded echo service (thousands of connections, no thread each)."""
    srv = socket.socket()
    srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    srv.bind(("127.0.0.1", 0))
    srv.listen(8192)
    srv.setblocking(False)
    sel = selectors.DefaultSelector()
    sel.register(srv, selectors.EVENT_READ)

    def loop():
        while True:
            for key, _ in sel.select():
                if key.fileobj is srv:
                    conn, _ = srv.accept()
                    conn.setblocking(False)
                    sel.register(conn, selectors.EVENT_READ)
                    continue
                try:
                    data = key.fileobj.recv(65536)
                except OSError:
                    data = b""
                if not data:
                    sel.unregister(key.fileobj)
                    key.fileobj.close()
                    continue
                key.fileobj.sendall(data)  # small echoes: the buffer takes them

    threading.Thread(target=loop, daemon=True).start()
    return srv.getsockname()[1]


def client_certificates(b, count):
    """COUNT client certificates (and keys), signed by the bench's root, with a SPIFFE ID."""
    with open(b.path("ca.key"), "rb") as f:
        ca_key = serialization.load_pem_private_key(f.read(), None)
    with open(b.path("ca.crt"), "rb") as f:
        ca = x509.load_pem_x509_certificate(f.read())
    now = datetime.datetime.now(datetime.timezone.utc)
    names = []
    for i in range(count):
        key = ec.generate_private_key(ec.SECP256R1())
        cert = (x509.CertificateBuilder()
                .subject_name(x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, "bench client %d" % i)]))
                .issuer_name(ca.subject).public_key(key.public_key()).serial_number(x509.random_serial_number())
                .not_valid_before(now - datetime.timedelta(days=1)).not_valid_after(now + datetime.timedelta(days=2))
                .add_extension(x509.SubjectAlternativeName(
                    [x509.UniformResourceIdentifier("spiffe://bench.example/ns/n%d/sa/client" % i)]), False)
                .sign(ca_key, hashes.SHA256()))
        name = b.path("client%d" % i)
        with open(name + ".pem", "wb") as f:
            f.write(cert.public_bytes(serialization.Encoding.PEM))
            f.write(key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                                      serialization.NoEncryption()))
        names.append(name + ".pem")
    return names


def contexts(b, certs):
    out = []
    for pem in certs:
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
        ctx.check_hostname = False
        ctx.load_verify_locations(b.path("ca.crt"))
        ctx.load_cert_chain(pem)
        out.append(ctx)
    return out


def open_connections(port, ctxs, count):
    held = []
    for i in range(count):
        s = ctxs[i % len(ctxs)].wrap_socket(socket.create_connection(("127.0.0.1", port), timeout=30))
        s.sendall(b"x")
        if s.recv(1) != b"x":
            raise SystemExit("connection %d was not served" % i)
        held.append(s)
    return held


class Probe:
    """Round trips of 16 bytes on one connection, as fast as they come; the worst of a window."""

    def __init__(self, port, ctx):
        self.sock = ctx.wrap_socket(socket.create_connection(("127.0.0.1", port), timeout=30))
        self.worst = 0.0
        self.running = True
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def run(self):
        while self.running:
            start = time.monotonic()
            self.sock.sendall(b"0123456789abcdef")
            got = b""
            while len(got) < 16:
                got += self.sock.recv(16 - len(got))
            self.worst = max(self.worst, time.monotonic() - start)
            time.sleep(0.001)

    def window(self, seconds=None, action=None):
        self.worst = 0.0
        if action:
            action()
        else:
            time.sleep(seconds)
        return self.worst

    def stop(self):
        self.running = False
        self.thread.join(5)
        self.sock.close()


def reload_lines(b):
    with open(b.path("orvserver.log"), errors="replace") as f:
        return len(re.findall(r"^INF configuration reloaded", f.read(), re.M))


def reissued_root(b, index):
    """The bench root again (same key and subject, a new certificate): DER that differs."""
    name = "ca%d.crt" % index
    b.openssl("req", "-x509", "-key", "ca.key", "-subj", "/CN=bench ca", "-days", str(3 + index), "-out", name)
    return b.path(name)


def measure(build, partners, connections, certificates, reloads, callgrind=False, new_root=False):
    b = fb.Bench(build)
    try:
        b.pki()
        service = echo_service()
        port = free_port()
        conf = b.config("server", "far", "port=%d server=127.0.0.1 serverport=%d multicall=1 nodelay=1"
                        % (port, service))
        b.partners(conf, "far", partners)
        counted = b.path("cg.out")
        under = ["valgrind", "--tool=callgrind", "--callgrind-out-file=" + counted,
                 "--toggle-collect=*forwarder::rejudge_open_connections*"] if callgrind else []
        far = b.spawn(under + [os.path.join(b.build, "server", "orvserver"), "-f", conf, "-p", fb.PASSWORD, "far"],
                      "orvserver.log")
        fb.wait_listening(port, 60)
        ctxs = contexts(b, client_certificates(b, certificates))
        held = open_connections(port, ctxs, connections)
        probe = Probe(port, ctxs[0])
        quiet = max(probe.window(1.0) for _ in range(3))
        cpu, stalls = [], []
        roots = [reissued_root(b, i) for i in range(2)] if new_root else []
        for i in range(1, reloads + 1):
            if roots:
                subprocess.run([os.path.join(b.build, "tests", "agent", "make_config"), conf, fb.PASSWORD],
                               input="root r %s\n" % roots[i % 2], text=True, check=True, capture_output=True,
                               cwd=b.dir)
            before = cpu_seconds(far.pid)

            def hang_up():
                far.send_signal(signal.SIGHUP)
                deadline = time.monotonic() + 30
                while reload_lines(b) < i and time.monotonic() < deadline:
                    time.sleep(0.005)
                time.sleep(0.2)
            stalls.append(probe.window(action=hang_up))
            cpu.append(cpu_seconds(far.pid) - before)
        probe.stop()
        with open(b.path("orvserver.log"), errors="replace") as f:
            closed = f.read().count(" closed by reload: ")
        for s in held:
            s.close()
        instructions = None
        if callgrind:
            far.send_signal(signal.SIGTERM)
            far.wait(120)
            with open(counted) as f:
                for line in f:
                    if line.startswith(("summary:", "totals:")):
                        instructions = int(line.split()[1]) / reloads
        return quiet, sum(cpu) / len(cpu), max(stalls), closed, instructions
    finally:
        b.close()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default="build")
    ap.add_argument("--connections", type=int, default=5000)
    ap.add_argument("--certificates", type=int, default=100)
    ap.add_argument("--reloads", type=int, default=5)
    ap.add_argument("--callgrind", action="store_true")
    ap.add_argument("--new-root", action="store_true")
    a = ap.parse_args()
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    for name, partners in LISTS.items():
        for n in (0, a.connections):
            certs = min(a.certificates, max(n, 1))
            quiet, cpu, stall, closed, ir = measure(a.build, partners, n, certs, a.reloads, a.callgrind, a.new_root)
            if ir is not None:
                print("%-40s %5d connections, %4d certificates: %.0f instructions per reload, %.0f per connection"
                      % (name, n, certs, ir, ir / max(n, 1)), flush=True)
                continue
            print("%-40s %5d connections, %4d certificates: CPU per reload %6.1f ms, worst probe round trip %5.1f ms "
                  "during reloads (%5.1f ms without), %d closed" % (name, n, certs, cpu * 1000, stall * 1000,
                                                                   quiet * 1000, closed), flush=True)


if __name__ == "__main__":
    main()
