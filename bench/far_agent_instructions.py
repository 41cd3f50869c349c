#!/usr/bin/env python3
"""orvserver's instructions per relayed byte and per connection, counted by callgrind, for one or
more builds:

  python3 bench/far_agent_instructions.py build [other-build ...]

Wall-clock figures on two shared cores move by 10 % or more from run to run; instruction counts do
not. Each direction is measured by two iperf3 transfers of different lengths through orvclient and
orvserver (under callgrind), so that start-up and handshakes cancel out of the difference. Per
connection: two runs of short TLS connections straight to orvserver (30 and 90, each a full
handshake with a client certificate and one round trip to an echo service), whose difference
cancels start-up; with no partner entries, and with a partner list that the check reads in full (a
subject prefix, a subjectAltName wildcard, a partner network). Needs valgrind, iperf3 and openssl;
runs on 127.0.0.1 and stops what it started by PID."""
import json
import os
import socket
import ssl
import subprocess
import sys

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import far_agent_bench as fb  # noqa: E402

def run(build, seconds, reverse):
    b = fb.Bench(build)
    try:
        b.pki()
        ip = fb.free_port()
        b.spawn(["iperf3", "-s", "-p", str(ip)], "iperf3.log")
        fb.wait_listening(ip)
        port = fb.free_port()
        conf = b.config("server", "far", "port=%d server=127.0.0.1 serverport=%d multicall=1 cache=1 nodelay=1" % (port, ip))
        out = b.path("cg.out")
        far = b.spawn(["valgrind", "--tool=callgrind", "--callgrind-out-file=" + out,
                       os.path.join(b.build, "server", "orvserver"), "-f", conf, "-p", fb.PASSWORD, "far"], "orvserver.log")
        fb.wait_listening(port, 60)
        cport, client = b.client(port)
        o = subprocess.run(["iperf3", "-c", "127.0.0.1", "-p", str(cport), "-t", str(seconds), "-J"] + (["-R"] if reverse else []),
                           capture_output=True, text=True, timeout=seconds + 60).stdout
        got = json.loads(o)["end"]["sum_received"]["bytes"]
        b.stop(client)
        far.send_signal(15); far.wait(60)
        ir = None
        for line in open(out):
            if line.startswith("summary:") or line.startswith("totals:"):
                ir = int(line.split()[1])
        return got, ir
    finally:
        b.close()

PARTNERS = ("!dns:*.refused.example", "/CN=bench client\t\t127.0.0.1\t255.255.255.255", "/CN=bench*")


def connections(build, n, partners):
    """orvserver's instructions for n connections (and its start), each a full handshake."""
    b = fb.Bench(build)
    try:
        b.pki()
        service = fb.echo_server()
        port = fb.free_port()
        conf = b.config("server", "far", "port=%d server=127.0.0.1 serverport=%d multicall=1 nodelay=1"
                        % (port, service))
        b.partners(conf, "far", partners)
        out = b.path("cg.out")
        far = b.spawn(["valgrind", "--tool=callgrind", "--callgrind-out-file=" + out,
                       os.path.join(b.build, "server", "orvserver"), "-f", conf, "-p", fb.PASSWORD, "far"], "orvserver.log")
        fb.wait_listening(port, 60)
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
        ctx.check_hostname = False
        ctx.load_verify_locations(b.path("ca.crt"))
        ctx.load_cert_chain(b.path("client.crt"), b.path("client.key"))
        ctx.options |= ssl.OP_NO_TICKET
        for _ in range(n):
            with ctx.wrap_socket(socket.create_connection(("127.0.0.1", port), timeout=60)) as s:
                s.sendall(b"ping")
                s.recv(16)
        far.send_signal(15)
        far.wait(60)
        total = None
        for line in open(out):
            if line.startswith("summary:") or line.startswith("totals:"):
                total = int(line.split()[1])
        return total
    finally:
        b.close()


if len(sys.argv) < 2:
    sys.exit(__doc__)
for build in sys.argv[1:]:
    for name, partners in (("no partner entries", ()), ("partner list", PARTNERS)):
        a = connections(build, 30, partners)
        c = connections(build, 90, partners)
        print(build, name, "Ir/connection %.0f" % ((c - a) / 60), flush=True)
for build in sys.argv[1:]:
    for reverse in (True, False):
        a = run(build, 2, reverse); c = run(build, 6, reverse)
        print(build, "down" if reverse else "up", "bytes", a[0], c[0], "Ir", a[1], c[1],
              "Ir/byte %.3f" % ((c[1] - a[1]) / (c[0] - a[0])), flush=True)
