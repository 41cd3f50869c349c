#!/usr/bin/env python3
"""orvserver's instructions per relayed byte and per connection, counted by callgrind, for one or
more builds, with its PROXY header toward the service off and on (sendproxy v2):

  python3 bench/far_agent_instructions.py [--off-only] [--connections] build [other-build ...]

(--off-only: the header off alone, for a build from before it existed; --connections: the
per-connection figures only.)

Wall-clock figures on two shared cores move by 10 % or more from run to run; instruction counts do
not. Per byte: each direction is measured by two iperf3 transfers of different lengths through
orvclient and orvserver (under callgrind), so that start-up and handshakes cancel out of the
difference. Per connection: two runs of short TLS connections straight to orvserver (30 and 90,
each a full handshake with a client certificate, `cache` 0, one round trip to an echo service),
whose difference cancels start-up. The service is behind HAProxy in both modes, which reads the
header when orvserver sends one, so that the header is the only difference. Needs valgrind,
iperf3, haproxy and openssl; runs on 127.0.0.1 and stops what it started by PID.

Per connection also, the header off, with a partner list that the check reads in full (a
subjectAltName refusal, a subject with a partner network, a subject prefix), and with a revocation
list of 10,000 serials of the root in orvserver's file: the cost of the CRL check."""
import json
import os
import socket
import ssl
import subprocess
import sys

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import far_agent_bench as fb  # noqa: E402

MODES = (("PROXY off", ""), ("PROXY v2", "sendproxy=v2"))
PARTNERS = ("!dns:*.refused.example", "/CN=bench client\t\t127.0.0.1\t255.255.255.255", "/CN=bench*")


def measure(build, extra, work, iperf_service, partners=(), revoked=0):
    """Runs orvserver (session values EXTRA, partner entries PARTNERS, a revocation list of
    REVOKED serials when not 0) under callgrind in front of HAProxy and iperf3 (or an
    echo service); work(bench, orvserver's port) does the traffic and returns a count. Returns
    (count, instructions)."""
    b = fb.Bench(build)
    try:
        b.pki()
        if iperf_service:
            service = fb.free_port()
            b.spawn(["iperf3", "-s", "-p", str(service)], "iperf3.log")
            fb.wait_listening(service)
        else:
            service = fb.echo_server()
        front = b.haproxy_front(service, "sendproxy" in extra)
        port = fb.free_port()
        more = "crl l %s\n" % b.crl(revoked) if revoked else ""
        conf = b.config("server", "far", "port=%d server=127.0.0.1 serverport=%d multicall=1 nodelay=1 %s"
                        % (port, front, extra), more)
        if partners:
            b.partners(conf, "far", partners)
        out = b.path("cg.out")
        far = b.spawn(["valgrind", "--tool=callgrind", "--callgrind-out-file=" + out,
                       os.path.join(b.build, "server", "orvserver"), "-f", conf, "-p", fb.PASSWORD, "far"],
                      "orvserver.log")
        fb.wait_listening(port, 60)
        count = work(b, port)
        far.send_signal(15)
        far.wait(60)
        return count, fb.callgrind_total(out)
    finally:
        b.close()


def iperf(seconds, reverse):
    def work(b, far_port):
        port, client = b.client(far_port)
        o = subprocess.run(["iperf3", "-c", "127.0.0.1", "-p", str(port), "-t", str(seconds), "-J"]
                           + (["-R"] if reverse else []), capture_output=True, text=True, timeout=seconds + 120).stdout
        b.stop(client)
        return json.loads(o)["end"]["sum_received"]["bytes"]
    return work


def connections(n):
    def work(b, far_port):
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
        ctx.check_hostname = False
        ctx.load_verify_locations(b.path("ca.crt"))
        ctx.load_cert_chain(b.path("client.crt"), b.path("client.key"))
        ctx.options |= ssl.OP_NO_TICKET
        for _ in range(n):
            with ctx.wrap_socket(socket.create_connection(("127.0.0.1", far_port), timeout=60)) as s:
                s.sendall(b"ping")
                s.recv(16)
        return n
    return work


args = [a for a in sys.argv[1:] if not a.startswith("--")]
modes = MODES[:1] if "--off-only" in sys.argv else MODES
if not args:
    sys.exit(__doc__)
for build in args:
    for mode, extra in modes:
        for reverse in (True, False) if "--connections" not in sys.argv else ():
            a = measure(build, "cache=1 " + extra, iperf(2, reverse), True)
            c = measure(build, "cache=1 " + extra, iperf(6, reverse), True)
            print(build, mode, "down" if reverse else "up", "bytes", a[0], c[0], "Ir", a[1], c[1],
                  "Ir/byte %.3f" % ((c[1] - a[1]) / (c[0] - a[0])), flush=True)
        a = measure(build, "cache=0 " + extra, connections(30), False)
        c = measure(build, "cache=0 " + extra, connections(90), False)
        print(build, mode, "Ir/connection %.0f" % ((c[1] - a[1]) / (c[0] - a[0])), flush=True)
    if modes is MODES:
        a = measure(build, "cache=0", connections(30), False, PARTNERS)
        c = measure(build, "cache=0", connections(90), False, PARTNERS)
        print(build, "PROXY off, partner list", "Ir/connection %.0f" % ((c[1] - a[1]) / (c[0] - a[0])), flush=True)
        a = measure(build, "cache=0", connections(30), False, revoked=10000)
        c = measure(build, "cache=0", connections(90), False, revoked=10000)
        print(build, "PROXY off, a CRL of 10000 serials", "Ir/connection %.0f" % ((c[1] - a[1]) / (c[0] - a[0])),
              flush=True)
