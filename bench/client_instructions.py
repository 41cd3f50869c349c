#!/usr/bin/env python3
"""orvclient's instructions per relayed byte and per connection, counted by callgrind, for one or
more builds:

  python3 bench/client_instructions.py [--connections] build [other-build ...]

The far agent is stunnel (server mode, TLS 1.3, session tickets as OpenSSL sends them). Per byte:
two iperf3 transfers of different lengths each way, whose difference cancels start-up and
handshakes. Per connection: two runs of short echo connections (30 and 90), whose difference
cancels start-up; once with one far agent, once with a second one behind it (faragents: the set-up
then waits for the first far agent's verdict under TLS 1.3), both without session resumption so
that every connection makes a full handshake; and once more with one far agent and a revocation
list of 10,000 serials of the root in the file (the cost of the CRL check: its signature, the
lookup of the far agent's serial). --connections: the per-connection figures only. Needs valgrind, iperf3, stunnel4 and openssl; runs
on 127.0.0.1 and stops what it started by PID."""
import json
import os
import socket
import subprocess
import sys

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import far_agent_bench as fb  # noqa: E402


def measure(build, extra, work, iperf_service, revoked=0):
    """Runs orvclient (session values `extra`; with a revocation list of `revoked` serials when not
    0) under callgrind in front of stunnel and iperf3 (or an echo service); work(local port) does
    the traffic and returns a count. Returns (count, instructions)."""
    b = fb.Bench(build)
    try:
        b.pki()
        if iperf_service:
            service = fb.free_port()
            b.spawn(["iperf3", "-s", "-p", str(service)], "iperf3.log")
            fb.wait_listening(service)
        else:
            service = fb.echo_server()
        far, _ = b.far_stunnel(service)
        port = fb.free_port()
        more = "crl l %s\n" % b.crl(revoked) if revoked else ""
        conf = b.config("client", "near", "port=%d server=127.0.0.1 serverport=%d multicall=1 nodelay=1 %s"
                        % (port, far, extra), more)
        out = b.path("cg.out")
        client = b.spawn(["valgrind", "--tool=callgrind", "--callgrind-out-file=" + out,
                          os.path.join(b.build, "client", "orvclient"), "-f", conf, "-p", fb.PASSWORD, "near"],
                         "orvclient.log")
        fb.wait_listening(port, 60)
        count = work(port)
        client.send_signal(15)
        client.wait(60)
        return count, fb.callgrind_total(out)
    finally:
        b.close()


def iperf(seconds, reverse):
    def work(port):
        o = subprocess.run(["iperf3", "-c", "127.0.0.1", "-p", str(port), "-t", str(seconds), "-J"]
                           + (["-R"] if reverse else []), capture_output=True, text=True, timeout=seconds + 120).stdout
        return json.loads(o)["end"]["sum_received"]["bytes"]
    return work


def connections(n):
    def work(port):
        # One round trip each through the far agent to the echo service.
        for _ in range(n):
            with socket.create_connection(("127.0.0.1", port), timeout=30) as s:
                s.sendall(b"ping")
                s.recv(16)
        return n
    return work


builds = [a for a in sys.argv[1:] if not a.startswith("--")]
if not builds:
    sys.exit(__doc__)
for build in builds:
    if "--connections" not in sys.argv:
        for reverse in (True, False):
            a = measure(build, "cache=1", iperf(2, reverse), True)
            c = measure(build, "cache=1", iperf(6, reverse), True)
            print(build, "down" if reverse else "up", "Ir/byte %.3f" % ((c[1] - a[1]) / (c[0] - a[0])), flush=True)
    for name, extra, revoked in (("one far agent", "cache=0", 0),
                                 ("one far agent, a CRL of 10000 serials", "cache=0", 10000),
                                 ("two far agents", "cache=0 faragents=127.0.0.1:1", 0)):
        a = measure(build, extra, connections(30), False, revoked)
        c = measure(build, extra, connections(90), False, revoked)
        print(build, name, "Ir/connection %.0f" % ((c[1] - a[1]) / (c[0] - a[0])), flush=True)
