#!/usr/bin/env python3
"""Whole tunnels side by side: orvclient -> orvserver as today, the same with links (many connections
over one HTTP/2 link), and the peers stunnel -> stunnel, HAProxy -> HAProxy, nginx -> nginx, all with
TLS 1.3, the same certificates, on 127.0.0.1; the client agent pinned to the first CPU this process
may use, the far agent to the last. Prints figures; not a test (--quick is the smoke run ctest runs).

  load tool --TCP--> [client agent :L] ==TLS 1.3, client cert==> [far agent] --TCP--> service
                                      (the --delay-ms relay between them for first reply and longbulk)

Chains (--chains): orv, orvlinks (links=N in both sessions, --links), stunnel, haproxy, nginx. The peers'
client ends are ../shared/bench/clients/NAME.sh, their far ends far_agents.py's configurations (with
the connection limits raised for --hold); orvclient and orvserver get make_config files with
multicall, cache and nodelay on, as bench/far_agent_bench.py configures them.

Measurements (--only), each with a fresh chain:
  connrate    new connections per second (the shared loadgen: connect, 1 byte, echo, close, with
              --rate-workers at once for --rate-seconds), and each agent's CPU ms per connection;
  firstreply  a new connection's time to its first reply (connect, 1 byte, echo) with the delay
              relay between the agents, median of --first-conns made one after another once the
              chain is warm (links up, sessions cached); also in round trips (2 x --delay-ms);
  bulk        MB/s through one connection (iperf3, up and down, --bulk-seconds) and each agent's
              CPU s/GB;
  longbulk    the same with the delay relay between the agents (a long link's windows);
  hold        --hold idle connections held (the shared loadgen), each agent's RSS per connection,
              and the TLS connections the far agent holds meanwhile (links: a handful);
  stall       --stall-streams iperf3 streams up and down through one chain, then again while one more
              connection through it is stalled (its reader stops reading; it fills every buffer
              on its way both ways), then once more after it: the others' throughput during the
              stall against before, in % (after against before shows the drift meanwhile).

Needs the shared bench (../shared/bench: far_agents.py, clients/, src/), stunnel4, haproxy, nginx-light,
libnginx-mod-stream, iperf3, gcc, openssl. Exit status 77 when they are missing, 1 when a measurement
failed or gave an implausible figure.

  python3 bench/link_bench.py                                      # everything, several minutes
  python3 bench/link_bench.py --chains orv,orvlinks,haproxy --only connrate
  python3 bench/link_bench.py --quick                              # smoke run, about 30 s
"""
import argparse
import contextlib
import ctypes
import json
import os
import resource
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time
import types

HERE = os.path.dirname(os.path.abspath(__file__))
sys.dont_write_bytecode = True  # no __pycache__ in the source tree
sys.path.insert(0, os.path.join(HERE, "..", "tests", "common"))
from orvtest import PASSWORD, World  # noqa: E402

CHAINS = ("orv", "orvlinks", "stunnel", "haproxy", "nginx")
MEASUREMENTS = ("connrate", "firstreply", "bulk", "longbulk", "hold", "stall")
PEERS = ("stunnel", "haproxy", "nginx")
HOST = "127.0.0.1"
BLOCK = bytes(range(256)) * 1024  # 256 KiB
T_START = time.monotonic()
fa = None  # the shared bench's far_agents module, imported in main()


def log(msg):
    sys.stderr.write("[%6.1fs] %s\n" % (time.monotonic() - T_START, msg))
    sys.stderr.flush()


# ----------------------------------------------------------------------------- chains

class Agent:
    """A started client or far agent: its PID (a tree: plug-ins may fork), listening port, folder."""

    def __init__(self, name, pid, port, folder, popen=None):
        self.name, self.pid, self.port, self.dir, self.popen = name, pid, port, folder, popen


def make_harness_class():
    class LinkHarness(fa.Harness):
        """far_agents.py's harness: temp folder, ports below the ephemeral range, PKI, the shared load
        tool and echo server, the peers' far ends, stopping by PID. The far ends' connection limits are
        raised so that --hold connections fit (their configurations cap at a few thousand)."""

        def __init__(self, args):
            super().__init__(args)
            os.rmdir(self.tmp)  # a prefix of its own, apart from far_agents.py's runs
            self.tmp = tempfile.mkdtemp(prefix="linkbench.")

        def spawn(self, name, argv, logpath, ports=(), env=None, pin=False, cwd=None, cpus=None):
            for path in argv:
                if path.endswith((".cfg", ".conf")) and os.path.isfile(path):
                    self.raise_limits(path)
            if cpus is None:
                return super().spawn(name, argv, logpath, ports, env, pin, cwd)
            saved, self.far_cpu = self.far_cpu, cpus
            try:
                return super().spawn(name, argv, logpath, ports, env, True, cwd)
            finally:
                self.far_cpu = saved

        def raise_limits(self, path):
            n = self.args.hold
            with open(path) as f:
                text = f.read()
            for old, new in (("maxconn 4000", "maxconn %d" % max(4000, n + 500)),
                             ("worker_connections 4096", "worker_connections %d" % max(4096, 2 * n + 1000)),
                             ("worker_rlimit_nofile 10000", "worker_rlimit_nofile %d" % max(10000, 2 * n + 2000))):
                text = text.replace(old, new)
            with open(path, "w") as f:
                f.write(text)

    return LinkHarness


class Bench:
    def __init__(self, args):
        self.args = args
        hargs = types.SimpleNamespace(port_base=args.port_base, far_cpu_set=args.far_cpus, keep_tmp=args.keep_tmp,
                                      budget=args.budget, nginx_module=args.nginx_module, seconds=args.bulk_seconds,
                                      hold=args.hold, orvconf=None)
        self.h = make_harness_class()(hargs)
        self.world = World(os.path.join(args.build, "client"))  # make_config files and Python services
        self.plugins = []  # client agents started by plug-ins: PIDs, stopped as trees
        self.sanitizer_reports = []  # what a sanitizer build of orvclient or orvserver reported

    def close(self):
        for pid in self.plugins:
            fa.kill_pids(fa.proc_tree(pid) or [pid])
        self.plugins = []
        self.h.cleanup()
        self.world.close()

    def setup(self):
        self.h.make_pki()
        self.h.build_tools()
        pki = self.h.pki_dir
        self.pki = {w: os.path.join(pki, w) for w in ("ca.crt", "client.crt", "client.key", "server.crt",
                                                      "server.key")}

    def stop(self, agent):
        if agent is None:
            return
        if agent.popen is not None:
            self.h.stop(agent.popen)
        else:
            fa.kill_pids(fa.proc_tree(agent.pid) or [agent.pid])
            if agent.pid in self.plugins:
                self.plugins.remove(agent.pid)
        self.sanitizer_reports += sanitizer_reports(agent)

    # ---- services
    def echo(self):
        port = self.h.port()
        p = self.h.spawn("echo_server", [self.h.echo_bin, str(port), HOST],
                         os.path.join(self.h.tmp, "echo-%d.log" % port), ports=[port])
        return port, p

    def iperf(self):
        port = self.h.port()
        p = self.h.spawn("iperf3 -s", ["iperf3", "-s", "-B", HOST, "-p", str(port)],
                         os.path.join(self.h.tmp, "iperf3-%d.log" % port), ports=[port])
        return port, p

    def relay(self, target_port, delay_ms):
        port = self.h.port()
        p = self.h.spawn("delay relay", [sys.executable, os.path.join(HERE, "delay_relay.py"), "--listen",
                                         "%s:%d" % (HOST, port), "--target", "%s:%d" % (HOST, target_port),
                                         "--delay-ms", str(delay_ms)],
                         os.path.join(self.h.tmp, "relay-%d.log" % port), ports=[port])
        return port, p

    # ---- agents
    def orv_session(self, chain, role, port, server_port):
        who = "server" if role == "far" else "client"
        links = " links=%d" % self.args.links if chain == "orvlinks" else ""
        name = "%s-%s-%d.orv" % (chain, role, port)
        self.world.config("key k %s\ncert c %s\nroot r %s\nsession %s port=%d server=%s serverport=%d cert=c key=k "
                          "root=r multicall=1 cache=1 nodelay=1%s\n"
                          % (self.pki[who + ".key"], self.pki[who + ".crt"], self.pki["ca.crt"], role, port, HOST,
                             server_port, links), name=name)
        return self.world.path(name)

    def far(self, chain, backend, tag):
        if chain in PEERS:
            inst = self.h.start_far(chain, backend, tag)
            return Agent(chain, inst.pid, inst.port, inst.dir, inst.p)
        port = self.h.port()
        conf = self.orv_session(chain, "far", port, backend)
        d = self.h.folder("%s-far-%s" % (chain, tag))
        p = self.h.spawn("orvserver", [self.world.program("orvserver"), "-f", conf, "-p", PASSWORD, "far"],
                         os.path.join(d, "orvserver.log"), ports=[port], cpus=self.args.far_cpus, cwd=d)
        return Agent("orvserver", p.pid, port, d, p)

    def client(self, chain, far_port, tag):
        port = self.h.port()
        d = self.h.folder("%s-client-%s" % (chain, tag))
        cpus = self.args.client_cpus
        if chain not in PEERS:
            conf = self.orv_session(chain, "near", port, far_port)
            p = self.h.spawn("orvclient", [self.world.program("orvclient"), "-f", conf, "-p", PASSWORD, "near"],
                             os.path.join(d, "orvclient.log"), ports=[port], cpus=cpus, cwd=d)
            return Agent("orvclient", p.pid, port, d, p)
        script = os.path.join(self.args.shared, "clients", chain + ".sh")
        env = dict(os.environ, BENCH_CLIENT_DIR=d, BENCH_LISTEN_HOST=HOST)
        pre = (lambda: os.sched_setaffinity(0, cpus)) if cpus else None
        r = subprocess.run([script, str(port), "%s:%d" % (HOST, far_port), self.pki["ca.crt"], self.pki["client.crt"],
                            self.pki["client.key"]], env=env, cwd=d, stdin=subprocess.DEVNULL,
                           stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=20, preexec_fn=pre)
        out = r.stdout.decode(errors="replace")
        first = out.split("\n", 1)[0].strip()
        if r.returncode != 0 or not first.isdigit():
            raise RuntimeError("%s did not start (status %d): %s" % (script, r.returncode, out[-400:]))
        pid = int(first)
        self.plugins.append(pid)
        if not fa.wait_listening([port], 15, pid):
            self.stop(Agent(chain, pid, port, d))
            raise RuntimeError("%s client did not listen on %d" % (chain, port))
        return Agent(chain, pid, port, d)

    @contextlib.contextmanager
    def chain(self, chain, backend, tag, services=(), delay_ms=None):
        """The far agent in front of `backend`, the delay relay when delay_ms, the client agent:
        yields (client, far); stops them and the service processes `services` at the end."""
        procs, agents = list(services), []
        try:
            far = self.far(chain, backend, tag)
            agents.append(far)
            target = far.port
            if delay_ms is not None:
                target, relay = self.relay(far.port, delay_ms)
                procs.append(relay)
            agents.append(self.client(chain, target, tag))
            yield agents[1], far
        finally:
            for agent in reversed(agents):
                self.stop(agent)
            for p in reversed(procs):
                self.h.stop(p)


# ----------------------------------------------------------------------------- helpers

def sanitizer_reports(agent):
    """The first report a sanitizer build of orvclient or orvserver wrote into its log, if any."""
    path = os.path.join(agent.dir, agent.name + ".log")
    if not agent.name.startswith("orv") or not os.path.exists(path):
        return []
    with open(path, errors="replace") as f:
        text = f.read()
    for marker in ("AddressSanitizer", "LeakSanitizer", "runtime error:"):
        at = text.find(marker)
        if at >= 0:
            return ["%s in %s: %s" % (marker, agent.name, " ".join(text[max(0, at - 200):at + 600].split()))]
    return []


def exchange(port, timeout=10.0):
    """connect, 1 byte, its echo, close: the seconds it took."""
    t0 = time.perf_counter()
    with socket.create_connection((HOST, port), timeout=timeout) as s:
        s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        s.sendall(b"x")
        if s.recv(1) != b"x":
            raise RuntimeError("no echo")
    return time.perf_counter() - t0


def established_to(port):
    """TCP connections established to local port `port` (what a far agent holds from clients)."""
    want = ":%04X" % port
    n = 0
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        try:
            with open(table) as f:
                next(f)
                for line in f:
                    fields = line.split()
                    if fields[3] == "01" and fields[1].endswith(want):
                        n += 1
        except OSError:
            pass
    return n


def open_fds(pid):
    return sum(len(os.listdir("/proc/%d/fd" % p)) for p in fa.proc_tree(pid) if os.path.isdir("/proc/%d/fd" % p))


# ----------------------------------------------------------------------------- measurements

def m_connrate(b, chain):
    a = b.args
    port, echo = b.echo()
    with b.chain(chain, port, "rate", [echo]) as (cli, far):
        b.h.loadgen_rate(cli.port, 1, 2, maxconn=3)  # warm-up: sessions cached, links up
        c0, f0 = fa.tree_cpu_s(cli.pid), fa.tree_cpu_s(far.pid)
        r = b.h.loadgen_rate(cli.port, a.rate_workers, a.rate_seconds)
        time.sleep(0.3)
        c1, f1 = fa.tree_cpu_s(cli.pid), fa.tree_cpu_s(far.pid)
        ok = r["ok"]
        rec = {"conn_per_s": r["conn_per_s"], "ok": ok, "err": r["err"], "timeouts": r["timeouts"],
               "p50_ms": r["p50_us"] / 1000, "p99_ms": r["p99_us"] / 1000,
               "client_cpu_ms": (c1 - c0) * 1000 / ok if ok else None,
               "far_cpu_ms": (f1 - f0) * 1000 / ok if ok else None}
        log("%s connrate: %.0f conn/s, CPU ms/conn client %.3f far %.3f, err %d timeouts %d" % (
            chain, rec["conn_per_s"], rec["client_cpu_ms"] or 0, rec["far_cpu_ms"] or 0, r["err"], r["timeouts"]))
        return rec


def m_firstreply(b, chain):
    a = b.args
    port, echo = b.echo()
    with b.chain(chain, port, "first", [echo], delay_ms=a.delay_ms) as (cli, far):
        for _ in range(3):  # warm-up: sessions cached, links up
            exchange(cli.port)
        time.sleep(0.2)
        times = []
        for _ in range(a.first_conns):
            times.append(exchange(cli.port) * 1000)
            time.sleep(0.02)
        rtt = 2 * a.delay_ms
        med = statistics.median(times)
        rec = {"median_ms": med, "min_ms": min(times), "max_ms": max(times), "rtts": med / rtt if rtt else None,
               "delay_ms": a.delay_ms, "n": len(times), "far_tls_conns": established_to(far.port)}
        log("%s firstreply: median %.1f ms (%.2f round trips of %.0f ms), min %.1f, max %.1f" % (
            chain, med, rec["rtts"] or 0, rtt, rec["min_ms"], rec["max_ms"]))
        return rec


def m_bulk(b, chain, delay_ms=None):
    port, server = b.iperf()
    rec = {}
    what = "bulk" if delay_ms is None else "long-link bulk"
    with b.chain(chain, port, "bulk", [server], delay_ms=delay_ms) as (cli, far):
        time.sleep(0.2)
        for direction in ("up", "down"):
            r = fa.iperf_once(b.h, cli, far, direction)
            rec[direction] = {"mbps": r["mbps"], "client_s_per_gb": r["client_cpu_s_per_gb"],
                              "far_s_per_gb": r["far_cpu_s_per_gb"]}
            log("%s %s %s: %.0f MB/s, CPU s/GB client %.2f far %.2f" % (
                chain, what, direction, r["mbps"], r["client_cpu_s_per_gb"] or 0, r["far_cpu_s_per_gb"] or 0))
        return rec


def m_longbulk(b, chain):
    """Bulk through the delay relay: what one connection or stream moves over a long link, where
    the windows along the way (TCP's, a stream's) bound it."""
    return m_bulk(b, chain, b.args.delay_ms)


def m_hold(b, chain):
    a = b.args
    port, echo = b.echo()
    rec = {"n": a.hold}
    with b.chain(chain, port, "hold", [echo]) as (cli, far):
        b.h.loadgen_rate(cli.port, 1, 2, maxconn=3)
        time.sleep(0.2 if a.quick else 0.5)
        ci, fi = fa.tree_mem(cli.pid), fa.tree_mem(far.pid)
        t0 = time.monotonic()
        lg = subprocess.Popen([b.h.loadgen, "hold", HOST, str(cli.port), str(a.hold), "64", "10000", "300"],
                              stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        try:
            line = fa.read_line(lg, "READY", 60 + a.hold / 50)
            if not line:
                raise RuntimeError("no READY from loadgen hold in time")
            rec.update(fa.kv(line))
            rec["open_s"] = time.monotonic() - t0
            time.sleep(0.3 if a.quick else 1.0)
            ch, fh = fa.tree_mem(cli.pid), fa.tree_mem(far.pid)
            rec.update(client_rss_idle=ci["rss_kib"], client_rss_held=ch["rss_kib"], far_rss_idle=fi["rss_kib"],
                       far_rss_held=fh["rss_kib"], far_threads=fh["threads"], client_threads=ch["threads"],
                       client_fds=open_fds(cli.pid), far_fds=open_fds(far.pid),
                       far_tls_conns=established_to(far.port))
            held = rec.get("ok", 0)
            if held:
                rec["client_kib"] = (ch["rss_kib"] - ci["rss_kib"]) / held
                rec["far_kib"] = (fh["rss_kib"] - fi["rss_kib"]) / held
            lg.send_signal(signal.SIGUSR1)  # release: one more echo on each, then close them all
            line = fa.read_line(lg, "DONE", 60)
            rec["recheck_ok"] = fa.kv(line).get("recheck_ok") if line else None
        finally:
            fa.kill_pids([lg.pid], grace=10)
            lg.wait()
            lg.stdout.close()
    log("%s hold: %d/%d held in %.1f s, KiB/conn client %.1f far %.1f, far holds %d TLS connections, recheck %s" % (
        chain, held, a.hold, rec["open_s"], rec.get("client_kib") or 0, rec.get("far_kib") or 0,
        rec["far_tls_conns"], rec.get("recheck_ok")))
    return rec


# iperf3 -s serves one test at a time and closes its listener between tests, so a test that comes
# the moment the last one ended may be refused ("busy") or cut at once ("closed unexpectedly"):
# through a link, whose new streams need no handshake, that happens often enough to matter.
IPERF_RETRY = ("the server is busy running a test", "control socket has closed unexpectedly")


def iperf_parallel(port, streams, seconds, reverse):
    """MB/s received by iperf3 with `streams` streams through `port` (-R when reverse); a test the
    server was not ready for is tried again, up to three times, half a second apart."""
    argv = ["iperf3", "-c", HOST, "-p", str(port), "-t", str(seconds), "-P", str(streams), "-J",
            "--connect-timeout", "5000"] + (["-R"] if reverse else [])
    for attempt in range(3):
        r = subprocess.run(argv, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                           timeout=seconds + 30)
        try:
            j = json.loads(r.stdout.decode() or "{}")
        except ValueError:
            j = {}
        error = j.get("error", "" if "end" in j else r.stderr.decode()[-200:])
        if not error:
            rcv = j["end"]["sum_received"]
            return rcv["bytes"] / rcv["seconds"] / 1e6
        if attempt == 2 or not any(e in error for e in IPERF_RETRY):
            break
        time.sleep(0.5)
    raise RuntimeError("iperf3 -P %d%s: %s" % (streams, " -R" if reverse else "", error))


def fill(s, quiet=0.5, bound=20.0):
    """Writes to s, never reading it, until nothing more goes in for `quiet` seconds (bounded):
    the bytes that went in."""
    s.setblocking(False)
    view = memoryview(BLOCK)
    pushed, since, deadline = 0, time.monotonic(), time.monotonic() + bound
    while time.monotonic() < deadline:
        try:
            pushed += s.send(view)
            since = time.monotonic()
        except BlockingIOError:
            if time.monotonic() - since >= quiet:
                return pushed, True
            time.sleep(0.02)
    return pushed, False


def m_stall(b, chain):
    """--stall-streams iperf3 streams up, then down, through one chain; then one more connection through
    it whose reader stops reading (an echo of which this program reads nothing: its bytes back stop at
    this end, so the echo service stops reading it too, and the stream is stalled both ways); then
    the same iperf3 runs again. The service is the shared echo_server in mux mode: a lone first byte
    makes an echo connection, iperf3's are spliced to iperf3 -s."""
    a = b.args
    iperf_port, server = b.iperf()
    mux_port = b.h.port()
    mux = b.h.spawn("echo_server mux", [b.h.echo_bin, str(mux_port), HOST, str(iperf_port)],
                    os.path.join(b.h.tmp, "mux-%d.log" % mux_port), ports=[mux_port])
    secs = max(1, int(round(a.stall_seconds)))
    # a smoke run: one direction, and no after-windows (which show how far the machine's load moved
    # the figures meanwhile)
    dirs = ("down",) if a.quick else ("up", "down")

    def windows():
        return {d: iperf_parallel(cli.port, a.stall_streams, secs, d == "down") for d in dirs}

    with b.chain(chain, mux_port, "stall", [server, mux]) as (cli, far):
        time.sleep(0.2)
        before = windows()
        with socket.create_connection((HOST, cli.port), timeout=10) as s:
            s.sendall(b"x")
            if s.recv(1) != b"x":
                raise RuntimeError("the stalled stream got no echo")
            pushed, settled = fill(s)
            during = windows()
        after = {} if a.quick else windows()
    rec = {d: {"before_mbps": before[d], "during_mbps": during[d], "after_mbps": after.get(d),
               "pct": during[d] / before[d] * 100 if before[d] else None,
               "after_pct": after[d] / before[d] * 100 if before[d] and d in after else None} for d in dirs}
    rec.update(stalled_kib=pushed / 1024, stalled_settled=settled, streams=a.stall_streams)
    log("%s stall: %d streams %s; the stalled stream took %.0f KiB%s" % (
        chain, a.stall_streams, ", ".join("%s %.0f -> %.0f MB/s (%.0f %%)" % (
            d, before[d], during[d], rec[d]["pct"] or 0) for d in dirs), rec["stalled_kib"],
        "" if settled else " and was still taking more"))
    return rec


RUN = {"connrate": m_connrate, "firstreply": m_firstreply, "bulk": m_bulk, "longbulk": m_longbulk, "hold": m_hold,
       "stall": m_stall}


# ----------------------------------------------------------------------------- report

def g(res, m, chain, *path):
    d = res.get(m, {}).get(chain)
    for k in path:
        if not isinstance(d, dict):
            return None
        d = d.get(k)
    return d


def fmt(v, f):
    return "–" if v is None else f % v


def stall_cell(r):
    if r.get("pct") is None:
        return "–"
    return "%s (%s MB/s; after %s)" % (fmt(r.get("pct"), "%.0f%%"), fmt(r.get("before_mbps"), "%.0f"),
                                      fmt(r.get("after_pct"), "%.0f%%"))


ROWS = [
    # label, measurement, cell(result record) -> text
    ("new connections/s", "connrate", lambda r: fmt(r.get("conn_per_s"), "%.0f")),
    ("  latency p50 / p99 ms", "connrate", lambda r: "%s / %s" % (fmt(r.get("p50_ms"), "%.2f"),
                                                                 fmt(r.get("p99_ms"), "%.1f"))),
    ("  client agent CPU ms/conn", "connrate", lambda r: fmt(r.get("client_cpu_ms"), "%.3f")),
    ("  far agent CPU ms/conn", "connrate", lambda r: fmt(r.get("far_cpu_ms"), "%.3f")),
    ("  failed (err + timeouts)", "connrate", lambda r: "%d" % (r.get("err", 0) + r.get("timeouts", 0))),
    ("first reply ms (median)", "firstreply", lambda r: fmt(r.get("median_ms"), "%.1f")),
    ("  in round trips", "firstreply", lambda r: fmt(r.get("rtts"), "%.2f")),
    ("  min / max ms", "firstreply", lambda r: "%s / %s" % (fmt(r.get("min_ms"), "%.1f"), fmt(r.get("max_ms"),
                                                                                             "%.1f"))),
    ("bulk up / down MB/s", "bulk", lambda r: "%s / %s" % (fmt(r.get("up", {}).get("mbps"), "%.0f"),
                                                          fmt(r.get("down", {}).get("mbps"), "%.0f"))),
    ("  client CPU s/GB up / down", "bulk", lambda r: "%s / %s" % (
        fmt(r.get("up", {}).get("client_s_per_gb"), "%.2f"), fmt(r.get("down", {}).get("client_s_per_gb"), "%.2f"))),
    ("  far CPU s/GB up / down", "bulk", lambda r: "%s / %s" % (
        fmt(r.get("up", {}).get("far_s_per_gb"), "%.2f"), fmt(r.get("down", {}).get("far_s_per_gb"), "%.2f"))),
    ("long-link bulk up / down MB/s", "longbulk", lambda r: "%s / %s" % (
        fmt(r.get("up", {}).get("mbps"), "%.1f"), fmt(r.get("down", {}).get("mbps"), "%.1f"))),
    ("idle connections held", "hold", lambda r: "%s/%d" % (fmt(r.get("ok"), "%.0f"), r.get("n", 0))),
    ("  client KiB per connection", "hold", lambda r: fmt(r.get("client_kib"), "%.1f")),
    ("  far KiB per connection", "hold", lambda r: fmt(r.get("far_kib"), "%.1f")),
    ("  TLS connections into far agent", "hold", lambda r: fmt(r.get("far_tls_conns"), "%d")),
    ("  open time s", "hold", lambda r: fmt(r.get("open_s"), "%.1f")),
    ("stall: others down, during/before", "stall", lambda r: stall_cell(r.get("down", {}))),
    ("stall: others up, during/before", "stall", lambda r: stall_cell(r.get("up", {}))),
    ("  stalled stream took KiB", "stall", lambda r: fmt(r.get("stalled_kib"), "%.0f")),
]


def goals(res, chains):
    """The links' targets, against today's chain and the best peer: (figure, target, value, met)."""
    out = []
    if "orvlinks" not in chains:
        return out
    L = lambda m, *p: g(res, m, "orvlinks", *p)  # noqa: E731
    peers = [(g(res, "connrate", p, "conn_per_s"), p) for p in PEERS if g(res, "connrate", p, "conn_per_s")]
    rate = L("connrate", "conn_per_s")
    if rate and peers:
        best = max(peers)
        out.append(("new connections/s vs best peer (%s %.0f)" % (best[1], best[0]), ">= 3x",
                    "%.2fx" % (rate / best[0]), rate >= 3 * best[0]))
    for who in ("client", "far"):
        v = L("connrate", who + "_cpu_ms")
        if v is not None:
            out.append(("%s agent CPU per new connection" % who, "<= 0.15 ms", "%.3f ms" % v, v <= 0.15))
    v = L("firstreply", "rtts")
    if v is not None:
        out.append(("first reply with %g ms each way" % L("firstreply", "delay_ms"), "1 round trip",
                    "%.2f round trips" % v, v < 1.5))
    for d in ("up", "down"):
        v, base = L("bulk", d, "mbps"), g(res, "bulk", "orv", d, "mbps")
        if v and base:
            out.append(("bulk %s vs today's connection" % d, ">= 0.95x", "%.2fx" % (v / base), v >= 0.95 * base))
    for d in ("up", "down"):
        v, base = L("longbulk", d, "mbps"), g(res, "longbulk", "orv", d, "mbps")
        if v and base:
            out.append(("long-link bulk %s vs today's connection" % d, ">= 0.95x", "%.3fx" % (v / base),
                        v >= 0.95 * base))
    held, n = L("hold", "ok"), L("hold", "n")
    if held is not None:
        out.append(("streams held", "%d" % n, "%d" % held, held >= n))
    for who in ("client", "far"):
        v, base = L("hold", who + "_kib"), g(res, "hold", "orv", who + "_kib")
        if v is not None and base is not None:
            out.append(("%s KiB per stream vs today's per connection" % who, "<= %.1f" % base, "%.1f" % v,
                        v <= base))
    for d in ("down", "up"):
        v = L("stall", d, "pct")
        if v is not None:
            out.append(("others' throughput with a stalled stream (%s)" % d, ">= 90 %", "%.0f %%" % v, v >= 90))
    return out


def report(raw):
    chains, res = raw["chains"], raw["results"]
    f = raw["facts"]
    a = raw["args"]
    L = ["Whole tunnels side by side: %s; load average %s at start, %s at end; client agents on CPU %s, far agents "
         "on CPU %s; TLS 1.3; first reply through a relay delaying each way %g ms%s." % (
             f["date_utc"], f["loadavg_start"], f.get("loadavg_end", "?"), f["client_cpus"], f["far_cpus"],
             a["delay_ms"], " (and the TCP handshake)" if not a["no_handshake_delay"] else ""),
         "Load average (1 min) as each measurement began: %s.%s" % (
             ", ".join("%s %s" % kv for kv in raw.get("load", {}).items()) or "–",
             " Means of %d rounds (hold: one)." % a["rounds"] if a.get("rounds", 1) > 1 else ""), ""]
    names = {"orv": "orv today", "orvlinks": "orv links=%d" % a["links"]}
    heads = ["figure"] + [names.get(c, c) for c in chains]
    rows = [heads]
    for label, m, cell in ROWS:
        if m not in res:
            continue
        row = [label]
        for c in chains:
            r = res[m].get(c)
            row.append("error" if isinstance(r, dict) and "error" in r else (cell(r) if r else "–"))
        rows.append(row)
    widths = [max(len(r[i]) for r in rows) for i in range(len(heads))]
    for i, r in enumerate(rows):
        L.append("  ".join((r[j].ljust(widths[j]) if j == 0 else r[j].rjust(widths[j])) for j in range(len(r))))
        if i == 0:
            L.append("  ".join("-" * w for w in widths))
    if raw["goals"]:
        L += ["", "Links' targets (orv links=%d):" % a["links"]]
        rows = [("figure", "target", "value", "")] + [
            (fig, target, value, "met" if met else "NOT met") for fig, target, value, met in raw["goals"]]
        w = [max(len(r[i]) for r in rows) for i in range(3)]
        for r in rows:
            L.append("  %s  %s  %s  %s" % (r[0].ljust(w[0]), r[1].ljust(w[1]), r[2].ljust(w[2]), r[3]))
    if raw["notes"]:
        L += ["", "Notes:"] + ["  * " + n for n in raw["notes"]]
    L.append("")
    L.append("Versions: " + "; ".join("%s %s" % (k, f[k]) for k in ("openssl", "stunnel", "haproxy", "nginx", "iperf3")
                                      if f.get(k)) + "; orv build %s" % f.get("build"))
    return "\n".join(L)


# ----------------------------------------------------------------------------- checks

def plausible(m, chain, r, args):
    """What makes a measurement's figures unusable (a fault in the bench or the chain); [] when none."""
    bad = []
    if m == "connrate":
        if not r.get("ok"):
            bad.append("no connection completed")
        if r.get("err") or r.get("timeouts"):
            bad.append("%d errors, %d timeouts" % (r.get("err", 0), r.get("timeouts", 0)))
    elif m == "firstreply":
        # the relay's delay must show: at least one round trip (the request's own)
        if r["min_ms"] < 2 * args.delay_ms * 0.95:
            bad.append("a first reply in %.1f ms, under one round trip of %g ms: the relay does not delay" % (
                r["min_ms"], 2 * args.delay_ms))
    elif m in ("bulk", "longbulk"):
        for d in ("up", "down"):
            if not r.get(d, {}).get("mbps"):
                bad.append("no bytes %s" % d)
    elif m == "hold":
        if r.get("ok") != r["n"]:
            bad.append("%s of %d held" % (r.get("ok"), r["n"]))
        elif r.get("recheck_ok") != r["n"]:
            bad.append("%s of %d answered again after the hold" % (r.get("recheck_ok"), r["n"]))
    elif m == "stall":
        if not r.get("stalled_kib"):
            bad.append("the stalled stream took no bytes")
        elif not r.get("stalled_settled"):
            bad.append("the stalled stream kept taking bytes (%.0f KiB)" % r["stalled_kib"])
    return ["%s %s: %s" % (chain, m, x) for x in bad]


# ----------------------------------------------------------------------------- runs

def mean_of(records):
    """The records of several rounds as one: numbers averaged, dicts merged key by key, the rest from
    the first round."""
    first = records[0]
    if isinstance(first, dict):
        keys = [k for k in first if all(isinstance(r, dict) and k in r for r in records)]
        return {k: mean_of([r[k] for r in records]) for k in keys}
    if isinstance(first, (int, float)) and not isinstance(first, bool) and \
            all(isinstance(r, (int, float)) and not isinstance(r, bool) for r in records):
        return sum(records) / len(records)
    return first


def measure(b, a, raw):
    """Every measurement over every chain, --rounds times (the chain order reversed on odd rounds;
    hold only in the first); results are the rounds' means, the rounds are kept in raw["rounds"]."""
    rounds = {}
    for m in a.only:
        raw["load"][m] = open("/proc/loadavg").read().split()[0]
        for rnd in range(a.rounds if m != "hold" else 1):
            for chain in (a.chains if rnd % 2 == 0 else list(reversed(a.chains))):
                if time.monotonic() - T_START > a.budget:
                    raw["notes"].append("time budget of %d s used up: %s %s round %d and later skipped" % (
                        a.budget, chain, m, rnd))
                    return
                try:
                    r = RUN[m](b, chain)
                except (Exception, subprocess.TimeoutExpired) as e:  # noqa
                    log("%s %s failed: %s" % (chain, m, e))
                    raw["problems"].append("%s %s: %s" % (chain, m, str(e)[:300]))
                    continue
                raw["problems"] += plausible(m, chain, r, a)
                rounds.setdefault(m, {}).setdefault(chain, []).append(r)
                raw["results"].setdefault(m, {})[chain] = mean_of(rounds[m][chain])
                if a.rounds > 1:
                    raw["rounds"] = rounds


# ----------------------------------------------------------------------------- main

def facts(b, args):
    def cmd(argv):
        try:
            return subprocess.run(argv, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=10,
                                  stdin=subprocess.DEVNULL).stdout.decode(errors="replace")
        except Exception as e:  # noqa
            return "n/a (%s)" % e
    f = {"date_utc": time.strftime("%Y-%m-%d %H:%M:%S UTC", time.gmtime()),
         "loadavg_start": " ".join(open("/proc/loadavg").read().split()[:3]),
         "client_cpus": ",".join(map(str, sorted(args.client_cpus))) if args.client_cpus else "none",
         "far_cpus": ",".join(map(str, sorted(args.far_cpus))) if args.far_cpus else "none",
         "nproc": os.cpu_count(), "ulimit_n": "%d/%d" % resource.getrlimit(resource.RLIMIT_NOFILE)}
    f["openssl"] = cmd(["openssl", "version"]).split()[1] if "OpenSSL" in cmd(["openssl", "version"]) else "?"
    f["stunnel"] = next((l.split()[1] for l in cmd(["stunnel", "-version"]).splitlines() if l.startswith("stunnel ")),
                        "?")
    f["haproxy"] = (cmd(["haproxy", "-v"]).split() + ["?", "?", "?"])[2]
    f["nginx"] = cmd(["nginx", "-v"]).strip().replace("nginx version: nginx/", "")
    f["iperf3"] = (cmd(["iperf3", "--version"]).split() + ["?", "?"])[1]
    rev = cmd(["git", "-C", os.path.join(HERE, ".."), "log", "-1", "--format=%h %cd", "--date=short"]).strip()
    f["build"] = "%s (%s)" % (args.build, rev)
    return f


def parse_args(argv=None):
    root = os.path.normpath(os.path.join(HERE, ".."))
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0], epilog=__doc__.split("\n\n", 1)[1],
                                 formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--build", default=os.path.join(root, "build"), help="build folder (default %(default)s)")
    ap.add_argument("--shared", default=os.environ.get("ORV_SHARED_BENCH") or
                    os.path.normpath(os.path.join(root, "..", "shared", "bench")),
                    help="the shared bench folder (default $ORV_SHARED_BENCH, else %(default)s)")
    ap.add_argument("--chains", default=None, help="comma list of %s (default: all; --quick: orv,orvlinks)"
                    % ",".join(CHAINS))
    ap.add_argument("--only", default=None, help="comma list of measurements (default: %s; --quick: all but "
                                                "longbulk)" % ",".join(MEASUREMENTS))
    ap.add_argument("--quick", action="store_true", help="smoke run: tiny counts and times, about 15 s a chain")
    ap.add_argument("--json", action="store_true", help="print the results as JSON instead of the table")
    ap.add_argument("--rounds", type=int, default=1,
                    help="run each measurement (but hold) this many times, chain order reversed on odd rounds; "
                         "the table shows the means (default 1)")
    ap.add_argument("--from-json", metavar="FILE", help="print the table of an earlier --json run, run nothing")
    ap.add_argument("--links", type=int, default=1, help="links=N of the orvlinks chain's sessions (default 1)")
    ap.add_argument("--rate-seconds", type=float, default=5)
    ap.add_argument("--rate-workers", type=int, default=8, help="connections at once in connrate (default 8)")
    ap.add_argument("--delay-ms", type=float, default=25, help="the relay's delay each way (default 25)")
    ap.add_argument("--no-handshake-delay", action="store_true",
                    help="the relay delays bytes only, not the TCP handshake's round trip")
    ap.add_argument("--first-conns", type=int, default=20, help="connections timed in firstreply (default 20)")
    ap.add_argument("--bulk-seconds", type=int, default=5, help="iperf3 -t per direction (default 5)")
    ap.add_argument("--hold", type=int, default=9000, help="idle connections held (default 9000)")
    ap.add_argument("--stall-streams", type=int, default=4, help="bulk streams beside the stalled one (default 4)")
    ap.add_argument("--stall-seconds", type=float, default=3, help="each throughput window of stall (default 3)")
    ap.add_argument("--pin", default="auto", help="'auto' (client agent on the first CPU this process may use, far "
                                                  "agent on the last) or 'none'")
    ap.add_argument("--budget", type=int, default=1200, help="no measurement starts after this many seconds")
    ap.add_argument("--port-base", type=int, default=25100, help="first local port, below 32768 (default 25100)")
    ap.add_argument("--nginx-module", default="/usr/lib/nginx/modules/ngx_stream_module.so")
    ap.add_argument("--keep-tmp", action="store_true", help="keep the temp folder (configurations, logs)")
    a = ap.parse_args(argv)
    if a.quick:
        for k, v in (("rate_seconds", 1), ("rate_workers", 4), ("first_conns", 5), ("bulk_seconds", 1), ("hold", 100),
                     ("stall_streams", 2), ("stall_seconds", 1)):
            if getattr(a, k) == ap.get_default(k):
                setattr(a, k, v)
    a.chains = [c.strip() for c in (a.chains or ("orv,orvlinks" if a.quick else ",".join(CHAINS))).split(",")
                if c.strip()]
    a.only = [m.strip() for m in (a.only or ",".join(m for m in MEASUREMENTS if not (a.quick and m == "longbulk")))
              .split(",") if m.strip()]
    bad = [c for c in a.chains if c not in CHAINS] + [m for m in a.only if m not in MEASUREMENTS]
    if bad or not a.chains or not a.only:
        ap.error("unknown chain or measurement: %s (chains %s; measurements %s)" % (
            ",".join(bad), ",".join(CHAINS), ",".join(MEASUREMENTS)))
    if not 1 <= a.links <= 16 or a.rounds < 1 or a.hold < 1 or a.first_conns < 1 or a.stall_streams < 1 or a.delay_ms < 0:
        ap.error("--links 1..16; --hold, --first-conns, --stall-streams positive; --delay-ms >= 0")
    a.build = os.path.abspath(a.build)
    allowed = sorted(os.sched_getaffinity(0))
    if a.pin == "none" or len(allowed) < 2:
        a.client_cpus = a.far_cpus = None
    else:
        a.client_cpus, a.far_cpus = {allowed[0]}, {allowed[-1]}
    return a


def missing_tools(a):
    need = {"openssl", "gcc"}
    if {"bulk", "longbulk", "stall"} & set(a.only):
        need.add("iperf3")
    need |= {c for c in a.chains if c in PEERS}
    miss = sorted(t for t in need if not __import__("shutil").which(t))
    for p in (os.path.join(a.shared, "far_agents.py"), os.path.join(a.shared, "src", "loadgen.c")):
        if not os.path.exists(p):
            miss.append(p)
    for c in a.chains:
        if c in PEERS and not os.access(os.path.join(a.shared, "clients", c + ".sh"), os.X_OK):
            miss.append(os.path.join(a.shared, "clients", c + ".sh"))
    if "nginx" in a.chains and not os.path.exists(a.nginx_module):
        miss.append(a.nginx_module)
    if any(c.startswith("orv") for c in a.chains):
        for p in ("client/orvclient", "server/orvserver", "tests/agent/make_config"):
            if not os.access(os.path.join(a.build, p), os.X_OK):
                miss.append(os.path.join(a.build, p))
    return miss


def main(argv=None):
    global fa
    a = parse_args(argv)
    if a.from_json:
        with open(a.from_json) as f:
            print(report(json.load(f)))
        return 0
    miss = missing_tools(a)
    if miss:
        sys.stderr.write("link_bench: missing %s\n" % ", ".join(miss))
        return 77
    sys.path.insert(0, a.shared)
    import far_agents  # noqa: E402  (the shared bench: /proc accounting, far ends, load tool)
    fa = far_agents
    os.environ.setdefault("MAKE_CONFIG", os.path.join(a.build, "tests", "agent", "make_config"))

    try:
        ctypes.CDLL(None, use_errno=True).prctl(36, 1, 0, 0, 0)  # PR_SET_CHILD_SUBREAPER: plug-ins' daemons
    except Exception:  # noqa
        pass
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    try:
        resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    except (ValueError, OSError):
        pass
    notes = []
    limit = resource.getrlimit(resource.RLIMIT_NOFILE)[0]
    if "hold" in a.only and 2 * a.hold + 200 > limit:
        new = (limit - 200) // 2
        notes.append("--hold %d needs %d descriptors in an agent, the limit is %d: held %d instead" % (
            a.hold, 2 * a.hold + 200, limit, new))
        a.hold = new

    def on_term(sig, frm):
        raise KeyboardInterrupt("signal %d" % sig)
    signal.signal(signal.SIGTERM, on_term)
    signal.signal(signal.SIGHUP, on_term)

    b = Bench(a)
    raw = {"args": {k: (sorted(v) if isinstance(v, set) else v) for k, v in vars(a).items()}, "chains": a.chains,
           "results": {}, "notes": notes, "problems": [], "load": {}}
    rc = 0
    try:
        raw["facts"] = facts(b, a)
        log("load average %s; client agents on CPU %s, far agents on CPU %s; temp %s" % (
            raw["facts"]["loadavg_start"], raw["facts"]["client_cpus"], raw["facts"]["far_cpus"], b.h.tmp))
        b.setup()
        measure(b, a, raw)
    except KeyboardInterrupt as e:
        notes.append("interrupted: %s" % e)
        rc = 130
    except Exception as e:  # noqa
        raw["problems"].append("aborted: %s" % e)
        log("ERROR: %s" % e)
    finally:
        b.close()
    raw.setdefault("facts", {}).update(loadavg_end=" ".join(open("/proc/loadavg").read().split()[:3]),
                                       wall_s=round(time.monotonic() - T_START, 1))
    res = raw["results"]
    if "orvlinks" in a.chains:
        held = g(res, "hold", "orvlinks", "far_tls_conns")
        if held is not None and held > a.links * 4:
            notes.append("orvlinks: the far agent held %d TLS connections for %d streams: links were not in use "
                         "(the build may not have them yet)" % (held, g(res, "hold", "orvlinks", "ok") or 0))
        rtts = g(res, "firstreply", "orvlinks", "rtts")
        if rtts is not None and rtts >= 2.5:
            notes.append("orvlinks: a new connection's first reply took %.1f round trips, as without links" % rtts)
    raw["goals"] = goals(res, a.chains)
    raw["problems"] += b.sanitizer_reports
    notes += ["PROBLEM " + p for p in raw["problems"]]
    if raw["problems"] and rc == 0:
        rc = 1
    if a.json:
        print(json.dumps(raw, indent=1, default=str))
    else:
        print(report(raw))
        print("\nWall time %.0f s." % raw["facts"]["wall_s"])
    return rc


if __name__ == "__main__":
    sys.exit(main())
