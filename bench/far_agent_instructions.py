#!/usr/bin/env python3
"""orvserver's instructions per relayed byte and per connection, counted by callgrind, for one or
more builds:

  python3 bench/far_agent_instructions.py [--connections] build [other-build ...]

Wall-clock figures on two shared cores move by 10 % or more from run to run; instruction counts do
not. Each direction is measured by two iperf3 transfers of different lengths through orvclient and
orvserver (under callgrind), so that start-up and handshakes cancel out of the difference. Per
connection: two runs of short echo connections (30 and 90) from orvclient without session
resumption (a full handshake each, orvserver verifying the client certificate), without and with a
revocation list of 10,000 serials of the root in orvserver's file: the cost of the CRL check.
--connections: the per-connection figures only. Needs valgrind, iperf3 and openssl; runs on
127.0.0.1 and stops what it started by PID."""
import json
import os
import socket
import subprocess
import sys

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import far_agent_bench as fb  # noqa: E402

def start_orvserver(b, conf, port):
    """orvserver of `conf` under callgrind, once it listens on `port`: (process, callgrind's file)."""
    out = b.path("cg.out")
    far = b.spawn(["valgrind", "--tool=callgrind", "--callgrind-out-file=" + out,
                   os.path.join(b.build, "server", "orvserver"), "-f", conf, "-p", fb.PASSWORD, "far"], "orvserver.log")
    fb.wait_listening(port, 60)
    return far, out


def instructions(far, out):
    """Ends orvserver; the instructions callgrind counted."""
    far.send_signal(15); far.wait(60)
    ir = None
    for line in open(out):
        if line.startswith("summary:") or line.startswith("totals:"):
            ir = int(line.split()[1])
    return ir


def run(build, seconds, reverse):
    b = fb.Bench(build)
    try:
        b.pki()
        ip = fb.free_port()
        b.spawn(["iperf3", "-s", "-p", str(ip)], "iperf3.log")
        fb.wait_listening(ip)
        port = fb.free_port()
        conf = b.config("server", "far", "port=%d server=127.0.0.1 serverport=%d multicall=1 cache=1 nodelay=1" % (port, ip))
        far, out = start_orvserver(b, conf, port)
        cport, client = b.client(port)
        o = subprocess.run(["iperf3", "-c", "127.0.0.1", "-p", str(cport), "-t", str(seconds), "-J"] + (["-R"] if reverse else []),
                           capture_output=True, text=True, timeout=seconds + 60).stdout
        got = json.loads(o)["end"]["sum_received"]["bytes"]
        b.stop(client)
        return got, instructions(far, out)
    finally:
        b.close()


def per_connection(build, count, revoked):
    """orvserver's instructions for `count` echo connections, each a full handshake, with a
    revocation list of `revoked` serials in its file when not 0."""
    b = fb.Bench(build)
    try:
        b.pki()
        service = fb.echo_server()
        port = fb.free_port()
        more = "crl l %s\n" % b.crl(revoked) if revoked else ""
        conf = b.config("server", "far", "port=%d server=127.0.0.1 serverport=%d multicall=1 cache=0 nodelay=1"
                        % (port, service), more)
        far, out = start_orvserver(b, conf, port)
        cport, client = b.client(port, "cache=0")
        fb.wait_listening(cport)
        for _ in range(count):
            with socket.create_connection(("127.0.0.1", cport), timeout=30) as s:
                s.sendall(b"ping")
                s.recv(16)
        b.stop(client)
        return instructions(far, out)
    finally:
        b.close()


builds = [a for a in sys.argv[1:] if not a.startswith("--")]
if not builds:
    sys.exit(__doc__)
for build in builds:
    if "--connections" not in sys.argv:
        for reverse in (True, False):
            a = run(build, 2, reverse); c = run(build, 6, reverse)
            print(build, "down" if reverse else "up", "bytes", a[0], c[0], "Ir", a[1], c[1],
                  "Ir/byte %.3f" % ((c[1] - a[1]) / (c[0] - a[0])), flush=True)
    for name, revoked in (("no CRL", 0), ("a CRL of 10000 serials", 10000)):
        a = per_connection(build, 30, revoked); c = per_connection(build, 90, revoked)
        print(build, name, "Ir/connection %.0f" % ((c - a) / 60), flush=True)
