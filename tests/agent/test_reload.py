"""Reloads (SIGHUP) of a running orvclient, with stunnel or orvserver as the far agent: open
connections keep flowing byte for byte through every reload, new connections use the new
configuration, a refused reload leaves the running one in service, a moved listener listens
before the old one closes; the operator's other signals kill nothing; certificates that expire
are warned about before and named after."""
import datetime
import hashlib
import os
import re
import signal
import socket
import subprocess
import sys
import threading
import time

sys.dont_write_bytecode = True  # no __pycache__ in the source tree
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "common"))
from orvtest import (CONFIG_STATUS, PASSWORD, RELOAD_LINE, Pump, case, check, connect, echo, free_port,  # noqa: E402
                     listening, main, orv_environment, recv_exact, reload, wait_for)

def round_trip(port, text=b"ping"):
    """One new connection through the tunnel echoes `text`."""
    with connect(port, timeout=20) as s:
        s.sendall(text)
        return recv_exact(s, len(text)) == text


def damaged(path):
    """Flips bytes in the middle of the file; returns its old contents."""
    with open(path, "rb") as f:
        good = f.read()
    bad = bytearray(good)
    for i in range(len(bad) // 2, len(bad) // 2 + 16):
        bad[i] ^= 0x5A
    with open(path, "wb") as f:
        f.write(bad)
    return good


def far_agent_saw(w, subject):
    """True once the far agent has logged a client certificate with this subject."""
    if w.far_kind == "orvserver":
        return any("dname: " + subject in l for l in w.lines("orvserver.log"))
    # stunnel at debug = info names the peer certificate it accepted.
    cn = subject.rsplit("CN=", 1)[1]
    return any("CN=" + cn in l and "depth=0" in l for l in w.lines("stunnel.log"))


@case(orvserver_too=True)
def reload_under_load(w):
    """Ten connections pump data both ways through five reloads, among them a certificate rotation
    and a refused one (a damaged file): nothing is cut, nothing lost, and each reload says what it
    did in one line."""
    port, agent, _, _ = w.tunnel(echo)
    w.make_cert("user2", "/O=OrvTest/CN=user2", "ca")
    conf = w.path("conf.orv")
    pumps = [Pump(port, seed) for seed in range(10)]
    time.sleep(0.5)
    check(reload(w, agent, 1) == "INF configuration reloaded: nothing changed", "an unchanged reload")
    w.config("key k1 user2.key\ncert c1 user2.crt\n")
    check(reload(w, agent, 2) == "INF configuration reloaded: certificate, key", "rotation: %r" % w.lines())
    check(round_trip(port), "a new connection after the rotation")
    wait_for(lambda: far_agent_saw(w, "/O=OrvTest/CN=user2"), 20, "the far agent to see the new certificate")
    good = damaged(conf)
    line = reload(w, agent, 3)
    check(line == "configuration reload refused, the running configuration stays in service: "
          "Unable to read secure config file %s" % conf, "a damaged file is refused: %r" % line)
    with open(conf, "wb") as f:
        f.write(good)
    check(round_trip(port), "the running configuration serves after the refusal")
    w.config("set s1 timeout 600\n")
    check(reload(w, agent, 4) == "INF configuration reloaded: timeout", "timeout: %r" % w.lines())
    w.config("partner s1 /O=OrvTest/CN=far1\n")
    check(reload(w, agent, 5) == "INF configuration reloaded: partners", "partners: %r" % w.lines())
    check(round_trip(port), "a new connection after the last reload")
    for i, p in enumerate(pumps):
        check(p.finish(), "pump %d: %s, %d of %d bytes, digest %s" % (i, p.error, p.got, len(p.data),
              "ok" if p.received.digest() == hashlib.sha256(p.data).digest() else "differs"))
    check(agent.poll() is None, "the agent runs")
    lines = w.wait_lines("DISCONNECT", 13)
    big = [l for l in lines if l.startswith("INF DISCONNECT") and "bytes in: %d," % (1 << 20) in l]
    check(len(big) == 10, "ten pumps ended with all their bytes counted: %r" % lines)


@case
def reload_burst_and_moved_listener(w):
    """Connections opened in a burst while reloads run are all served; a changed port listens
    before the old one closes, and connections open on the old port go on."""
    port, agent, _, _ = w.tunnel(echo)
    failures = []
    done = threading.Event()

    def burst():
        while not done.is_set():
            try:
                if not round_trip(port):
                    failures.append("no echo")
            except OSError as e:
                failures.append(repr(e))

    workers = [threading.Thread(target=burst, daemon=True) for _ in range(4)]
    for t in workers:
        t.start()
    for i in range(1, 6):
        time.sleep(0.4)
        reload(w, agent, i)
    time.sleep(0.4)
    done.set()
    for t in workers:
        t.join(30)
    check(not failures, "connections refused or broken during reloads: %r" % failures[:5])
    served = len([l for l in w.lines() if l.startswith("INF DISCONNECT")])
    check(served >= 10, "a burst was served: %d connections" % served)
    # The listener moves.
    held = Pump(port, 99, total=1 << 18, seconds=3)
    new_port = free_port()
    w.config("set s1 port %d\n" % new_port)
    check(reload(w, agent, 6) == "INF configuration reloaded: port", "moved: %r" % w.lines())
    check(listening(new_port) and not listening(port), "the new port listens, the old one is closed")
    check(round_trip(new_port), "a connection to the new port")
    check(held.finish(), "the connection from before the move: %s" % held.error)
    # A port that cannot be bound leaves the old listener in service.
    blocker = socket.socket()
    blocker.bind(("127.0.0.1", port))
    blocker.listen(1)
    w.config("set s1 port %d\n" % port)
    line = reload(w, agent, 7)
    blocker.close()
    check(line == "configuration reload refused, the running configuration stays in service: "
          "unable to bind:98:Address already in use", "a port in use is refused: %r" % line)
    check(round_trip(new_port), "the running listener still serves")


@case
def signals_kill_nothing(w):
    """SIGUSR1 lists the open connections, SIGUSR2 is ignored, SIGHUP reloads: the agent and its
    open connection live through all of them, also with multicall 0 and a session that has since
    become invalid (the reload is refused)."""
    port, agent, _, _ = w.tunnel(echo, extra="multicall=0")
    s = connect(port)
    s.sendall(b"abc")
    check(recv_exact(s, 3) == b"abc", "echo")
    os.kill(agent.pid, signal.SIGUSR1)
    lines = w.wait_lines(r"^INF OPEN session: s1, ", 1)
    check("INF open connections: 1" in lines, "the count comes first: %r" % lines)
    check(any(re.match(r"INF OPEN session: s1, client: 127\.0\.0\.1:\d+, server: 127\.0\.0\.1:\d+, .*"
                       r"seconds: \d+, bytes in: 3, bytes out: 3$", l) for l in lines), "the open line: %r" % lines)
    os.kill(agent.pid, signal.SIGUSR2)
    w.config("del s1 cert\n")
    line = reload(w, agent, 1)
    check(line.startswith("configuration reload refused, the running configuration stays in service: invalid "
                          "session"), "an invalid session is refused: %r" % line)
    time.sleep(0.3)
    check(agent.poll() is None, "alive after SIGUSR1, SIGUSR2 and SIGHUP")
    s.sendall(b"def")
    check(recv_exact(s, 3) == b"def", "the open connection goes on")
    s.close()
    # The next pass of a multicall 0 session reads the file again: now it cannot start.
    check(agent.wait(20) == CONFIG_STATUS, "the next pass refuses the invalid session")


STRONG_MAGIC = b"\x89ORV\r\n\x1a\n"


def to_strong(w, name):
    """Converts the file NAME to the strong format (same password) with orvconf."""
    r = subprocess.run([w.orvconf_path(), "-f", w.path(name), "-z", PASSWORD, "-y", "-F", "strong"], cwd=w.dir,
                       input=(PASSWORD + "\n").encode(), capture_output=True, timeout=120, start_new_session=True)
    check(r.returncode == 0 and b"operation failed" not in r.stderr, "orvconf -y -F strong: %r" % r.stderr)
    with open(w.path(name), "rb") as f:
        check(f.read(8) == STRONG_MAGIC, "the file is in the strong format")


def reload_lines(w, log="agent.log"):
    return [l for l in w.lines(log) if re.search(RELOAD_LINE, l)]


def echo_worst(port, held, seconds, hangups=None):
    """Round trips of 16 bytes through the connection `held`, with a new connection every tenth,
    for `seconds`, while `hangups` (a function, when given) runs beside: (worst echo, worst new
    connection, rounds), in seconds."""
    done = threading.Event()

    def beside():
        if hangups:
            hangups()
        else:
            time.sleep(seconds)
        done.set()

    threading.Thread(target=beside, daemon=True).start()
    worst, fresh_worst, rounds = 0.0, 0.0, 0
    while not done.is_set():
        start = time.monotonic()
        held.sendall(b"%015d\n" % rounds)
        check(recv_exact(held, 16) == b"%015d\n" % rounds, "echo %d" % rounds)
        worst = max(worst, time.monotonic() - start)
        rounds += 1
        if rounds % 10 == 0:
            start = time.monotonic()
            check(round_trip(port), "a new connection")
            fresh_worst = max(fresh_worst, time.monotonic() - start)
        time.sleep(0.01)
    return worst, fresh_worst, rounds


@case
def strong_file_reloads_hold_nothing(w):
    """A hundred reloads in five seconds of a strong-format file, each a scrypt derivation (64 MiB,
    some 0.2 s), while a connection echoes small messages and new connections come: the event
    loop never waits for a reading, so the worst echo stays far below one derivation. Reloads asked
    for while one reads are taken after it, with the file as it then is; SIGTERM while a reading
    runs ends the agent at once with status 0."""
    port, agent, _, _ = w.tunnel(echo)
    to_strong(w, "conf.orv")
    check(reload(w, agent, 1) == "INF configuration reloaded: key", "the stored key is sealed anew: %r" % w.lines())
    held = connect(port, timeout=20)

    def hangups():
        for _ in range(100):
            os.kill(agent.pid, signal.SIGHUP)
            time.sleep(0.05)

    # Tests started beside this one share the two cores: a slow echo gets three tries, each beside
    # the pace just before it without reloads; a stall of a whole derivation fails at once.
    tries = []
    for _ in range(3):
        before = echo_worst(port, held, 1.5)
        during = echo_worst(port, held, 5, hangups)
        print("worst echo %.3f s before, %.3f s during the reloads; worst new connection %.3f s, %.3f s; "
              "%d rounds" % (before[0], during[0], before[1], during[1], during[2]))
        check(during[0] < 1 and during[1] < 1.5, "the loop waited: worst echo %.3f s, new connection %.3f s"
              % during[:2])
        tries.append((before[0], during[0]))
        if during[0] < 0.2:
            break
    held.close()
    check(tries[-1][1] < 0.2, "the worst echo during the reloads, before and during: %r" % tries)
    wait_for(lambda: len(reload_lines(w)) >= 4, 30, "reloads to be reported")
    time.sleep(1)
    taken = reload_lines(w)[1:]
    check(all(l == "INF configuration reloaded: nothing changed" for l in taken), "reloads: %r" % taken[:5])
    # Two reloads asked for while one reads (the file changed in between) end in a reading of
    # the changed file.
    time.sleep(1)
    before = len(reload_lines(w))
    os.kill(agent.pid, signal.SIGHUP)
    w.config("set s1 timeout 600\n")
    os.kill(agent.pid, signal.SIGHUP)
    wait_for(lambda: any(l == "INF configuration reloaded: timeout" for l in reload_lines(w)[before:]), 30,
             "the changed file to be read")
    # SIGTERM while a reading derives its key.
    time.sleep(1)
    os.kill(agent.pid, signal.SIGHUP)
    time.sleep(0.02)
    start = time.monotonic()
    os.kill(agent.pid, signal.SIGTERM)
    status = agent.wait(20)
    took = time.monotonic() - start
    check(status == 0 and took < 2, "SIGTERM during a reading: status %r after %.2f s" % (status, took))


@case
def unreadable_inputs_refuse_the_reload(w):
    """A password file (ORV_PASSWORD_FILE) or a configuration file replaced by a FIFO holds neither
    orvclient nor orvserver: the reload is refused at once with its line, connections go on being
    served, and SIGTERM ends the agent at once with status 0. (They used to wait in open() for a
    writer.)"""
    service = w.service(echo)
    far_port, _ = w.far_agent(service)
    conf, port = w.standard_config(far_port=far_port, extra="multicall=1")
    server_port = free_port()
    w.config("key fk far.key\ncert fc far.crt\nsession far port=%d server=127.0.0.1 serverport=%d cert=fc key=fk "
             "root=r1 multicall=1\n" % (server_port, service))
    secret = w.path("password")
    with open(secret, "w") as f:
        f.write(PASSWORD + "\n")
    os.chmod(secret, 0o600)

    def served_through_orvserver():
        with w.tls_client(server_port) as s:
            s.sendall(b"ping")
            return recv_exact(s, 4) == b"ping"

    prefix = "configuration reload refused, the running configuration stays in service: "
    cases = [(secret, "password file %s is not a regular file" % secret),
             (conf, "Unable to read secure config file %s: not a regular file" % conf)]
    for program, session, listens, served in (("orvclient", "s1", port, lambda: round_trip(port)),
                                              ("orvserver", "far", server_port, served_through_orvserver)):
        log = program + ".log"
        agent = w.spawn([w.program(program), "-f", conf, session], log,
                        env=orv_environment({"ORV_PASSWORD_FILE": secret}))
        wait_for(lambda: listening(listens) or agent.poll() is not None, 20, program + " to listen")
        check(served(), "%s serves" % program)
        for count, (path, reason) in enumerate(cases, 1):
            os.rename(path, path + ".kept")
            os.mkfifo(path, 0o600)
            line = reload(w, agent, count, log=log)
            check(line == prefix + reason, "%s, a FIFO at %s: %r" % (program, path, line))
            check(served(), "%s serves after the refusal %d" % (program, count))
            os.replace(path + ".kept", path)
        check(reload(w, agent, 3, log=log) == "INF configuration reloaded: nothing changed",
              "%s, the files back: %r" % (program, w.lines(log)))
        start = time.monotonic()
        os.kill(agent.pid, signal.SIGTERM)
        status = agent.wait(20)
        check(status == 0 and time.monotonic() - start < 2, "%s, SIGTERM: status %r" % (program, status))


def utc_text(seconds_from_now):
    t = datetime.datetime.now(datetime.timezone.utc) + datetime.timedelta(seconds=seconds_from_now)
    return t.strftime("%Y%m%d%H%M%SZ")


@case
def certificate_expiry(w):
    """A user certificate that expires within 30 days gets a warning at start; once it has
    expired, a refused handshake and a reload name it."""
    w.standard_pki()
    lifetime = 12
    w.make_cert("short", "/O=OrvTest/CN=short", "ca", end=utc_text(lifetime))
    made = time.monotonic()
    far_port, _ = w.far_agent(w.service(echo))
    conf, port = w.standard_config(far_port=far_port, extra="multicall=1")
    w.config("key k1 short.key\ncert c1 short.crt\n")
    agent = w.agent(conf, "s1", wait_port=port)
    warning = w.wait_lines(r"^WAR user certificate c1 expires on ", 1)
    check(any(re.match(r"WAR user certificate c1 expires on \d{4}-\d\d-\d\d \d\d:\d\d:\d\d UTC, in 0 days$", l)
              for l in warning), "the warning: %r" % warning)
    check(round_trip(port), "served while valid")
    time.sleep(max(0.0, lifetime + 1.5 - (time.monotonic() - made)))
    s = connect(port)
    s.sendall(b"x")
    s.settimeout(20)
    try:
        s.recv(10)
    except OSError:
        pass
    s.close()
    lines = w.wait_lines(r"^SSL handshake failed: .*\(our user certificate c1 expired on ", 1)
    check(agent.poll() is None, "running")
    line = reload(w, agent, 1)
    check(line == "configuration reload refused, the running configuration stays in service: invalid session: "
          "user certificate has expired", "reload after expiry: %r" % line)
    del lines


if __name__ == "__main__":
    main()
