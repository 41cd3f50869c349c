"""Revocation lists (CRLs made by `openssl ca -gencrl`) at both agents: orvserver refuses a revoked
client and orvclient a revoked far agent, each with a line naming the serial and the list, counted
as reason revoked; a list past its next update (or before its last update) still refuses what it
revokes, with a WAR line and its metric; a list added by a reload refuses the revoked peer's next
connection and closes its open one while another client's transfer goes on byte for byte; a list
its root did not sign, or one that cannot be read, refuses the reading."""
import calendar
import os
import re
import ssl
import subprocess
import sys
import time

sys.dont_write_bytecode = True  # no __pycache__ in the source tree
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "common"))
from orvtest import (CONFIG_STATUS, PASSWORD, Pump, case, check, connect, echo, failing_connection,  # noqa: E402
                     free_port, listening, main, recv_exact, reload, scrape_metrics, wait_for)

REVOKED_LINE = r"^SSL handshake failed: certificate revoked"


def openssl_out(w, *args):
    r = subprocess.run(["openssl", *args], cwd=w.dir, capture_output=True, text=True, timeout=60)
    check(r.returncode == 0, "openssl %s: %s" % (" ".join(args), r.stderr))
    return r.stdout


def gmt_time(text):
    """Seconds since the epoch of the openssl command's "Dec 13 10:50:59 2026 GMT"."""
    return calendar.timegm(time.strptime(text.strip(), "%b %d %H:%M:%S %Y GMT"))


def shown(seconds):
    """A time as the agents write it."""
    return time.strftime("%Y-%m-%d %H:%M:%S UTC", time.gmtime(seconds))


def utc(seconds_from_now):
    """A time for openssl ca, seconds from now."""
    return time.strftime("%Y%m%d%H%M%SZ", time.gmtime(time.time() + seconds_from_now))


def crl_form(path):
    with open(path, "rb") as f:
        return "PEM" if f.read(5) == b"-----" else "DER"


def revoked_line(w, cert, crl_path, crl_name):
    """The line an agent writes when it refuses CERT, revoked by the list at crl_path stored as
    crl_name."""
    serial = openssl_out(w, "x509", "-in", cert + ".crt", "-noout", "-serial").strip().split("=")[1]
    text = openssl_out(w, "crl", "-in", crl_path, "-inform", crl_form(crl_path), "-noout", "-text")
    m = re.search(r"Serial Number: %s\s+Revocation Date: (.*)" % serial, text)
    check(m, "serial %s in the list: %s" % (serial, text))
    return "SSL handshake failed: certificate revoked (serial 0x%s, revoked on %s by CRL %s)" % (
        serial, shown(gmt_time(m.group(1))), crl_name)


def crl_time(w, crl_path, which):
    """The list's lastupdate or nextupdate, in seconds since the epoch."""
    out = openssl_out(w, "crl", "-in", crl_path, "-inform", crl_form(crl_path), "-noout", "-" + which)
    return gmt_time(out.split("=", 1)[1])


def next_update(w, crl_path):
    return crl_time(w, crl_path, "nextupdate")


def client(w, name, cert, far_port, extra=""):
    """An orvclient of its own (session NAME, file NAME.orv, log NAME.log) presenting CERT to the
    far agent at far_port (more session values in extra); returns its local port."""
    port = free_port()
    w.config("key k1 %s.key\ncert c1 %s.crt\nroot r1 ca.crt\n"
             "session %s port=%d server=127.0.0.1 serverport=%d cert=c1 root=r1 key=k1 multicall=1 %s\n"
             % (cert, cert, name, port, far_port, extra), name=name + ".orv")
    w.agent(w.path(name + ".orv"), name, log_name=name + ".log", wait_port=port)
    return port


def served(port):
    with connect(port, timeout=20) as s:
        s.sendall(b"ping")
        return recv_exact(s, 4) == b"ping"


def python_client(w, port, cert, version):
    """A TLS connection from Python presenting CERT, limited to VERSION; True when it was served."""
    try:
        with w.tls_client(port, cert=cert, version=version) as s:
            s.sendall(b"ping")
            return recv_exact(s, 4) == b"ping"
    except (ssl.SSLError, OSError):
        return False


def refusals(w, log):
    return [l for l in w.lines(log) if re.search(REVOKED_LINE, l)]


@case
def revoked_client_refused_by_orvserver(w):
    """A client whose certificate the CA revoked is refused by orvserver, through orvclient
    (TLS 1.3) and from Python over TLS 1.2, each with a line naming the serial, its revocation
    date and the list, counted as revoked; a client it does not list is served, and a list of
    another CA in the same file is left to that CA's sessions."""
    w.standard_pki()
    w.make_cert("gone", "/O=OrvTest/CN=gone", "ca")
    w.revoke("gone")
    crl = w.make_crl("ca")
    # Another CA revokes a certificate of its own with the serial of the client it does not list.
    w.make_ca("other", "/O=Other/CN=Other CA")
    with open(w.path("other.ca/serial"), "w") as f:
        f.write(openssl_out(w, "x509", "-in", "user.crt", "-noout", "-serial").strip().split("=")[1] + "\n")
    w.make_cert("twin", "/O=Other/CN=twin", "other")
    w.revoke("twin", ca="other")
    other_crl = w.make_crl("other")
    w.config("crl c1 %s\ncrl theirs %s\n" % (crl, other_crl), name="orvserver.orv")
    mport = free_port()
    far_port, server = w.orvserver_agent(w.service(echo), extra="metrics=127.0.0.1:%d" % mport)
    check(served(client(w, "good", "user", far_port)), "the client no list names is served")
    failing_connection(client(w, "gone", "gone", far_port))
    check(python_client(w, far_port, "user", ssl.TLSVersion.TLSv1_2), "Python's client, TLS 1.2, is served")
    check(not python_client(w, far_port, "gone", ssl.TLSVersion.TLSv1_2), "Python's revoked client is refused")
    w.wait_lines(REVOKED_LINE, 2, name="orvserver.log")
    want = revoked_line(w, "gone", crl, "c1")
    check(refusals(w, "orvserver.log") == [want] * 2, "the refusals: %r, wanted %r" % (refusals(w, "orvserver.log"), want))
    # orvclient learns it from the alert orvserver sends.
    w.wait_lines(r"^SSL handshake failed: .*certificate revoked", name="gone.log")
    m = scrape_metrics(mport)
    check(m['orvane_connection_failures_total{reason="revoked"}'] == 2 and
          m['orvane_connection_failures_total{reason="handshake"}'] == 0, "counted as revoked: %r" % m)
    check(m["orvane_crl_next_update_timestamp_seconds"] == next_update(w, crl), "the list's next update: %r" % m)
    check(server.poll() is None, "orvserver runs")


@case
def revoked_far_agent_refused_by_orvclient(w):
    """A far agent whose certificate the CA revoked (a list stored from DER) is refused by
    orvclient with the line naming it, counted as revoked; the list does not touch a far agent
    whose certificate it does not name."""
    w.standard_pki()
    w.make_cert("gonefar", "/O=OrvTest/CN=gonefar", "ca")
    w.revoke("gonefar")
    crl = w.make_crl("ca", pem=False)
    service = w.service(echo)
    gone_port, _ = w.orvserver_agent(service, cert="gonefar", name="gonefar")
    good_port, _ = w.orvserver_agent(service, name="goodfar")
    mport = free_port()
    conf, port = w.standard_config(far_port=gone_port, extra="multicall=1 metrics=127.0.0.1:%d" % mport)
    w.config("crl c1 %s\n" % crl)
    agent = w.agent(conf, "s1", wait_port=port)
    failing_connection(port)
    w.wait_lines(REVOKED_LINE)
    want = revoked_line(w, "gonefar", crl, "c1")
    check(refusals(w, "agent.log") == [want], "the refusal: %r, wanted %r" % (refusals(w, "agent.log"), want))
    m = scrape_metrics(mport)
    check(m['orvane_connection_failures_total{reason="revoked"}'] == 1, "counted as revoked: %r" % m)
    w.stop(agent)
    conf2, port2 = w.standard_config(session="s2", far_port=good_port, extra="multicall=1", name="good.orv")
    w.config("crl c1 %s\n" % crl, name="good.orv")
    w.agent(conf2, "s2", log_name="good.log", wait_port=port2)
    check(served(port2), "a far agent the list does not name")


@case
def lists_out_of_their_time_still_refuse(w):
    """A list past its next update, and one whose last update is still to come, apply all the
    same: a WAR line says so at start and after a reload, the revoked client stays refused, the
    other is served, and the metric gives the next update."""
    w.standard_pki()
    w.make_cert("gone", "/O=OrvTest/CN=gone", "ca")
    w.revoke("gone")
    day = 86400
    cases = [
        ("stale", utc(-3 * day), utc(-2 * day),
         r"^WAR CRL stale is past its next update of %s \(2 days ago\); it still applies$"),
        ("early", utc(day + 3600), utc(8 * day),
         r"^WAR CRL early is not valid before %s \(its last update\); it applies already$"),
    ]
    service = w.service(echo)
    for name, last, nxt, warning in cases:
        crl = w.make_crl("ca", name=name, last_update=last, next_update=nxt)
        w.config("crl %s %s\n" % (name, crl), name=name + ".orv")
        mport = free_port()
        far_port, server = w.orvserver_agent(service, name=name, extra="metrics=127.0.0.1:%d" % mport)
        rx = warning % re.escape(shown(crl_time(w, crl, "nextupdate" if name == "stale" else "lastupdate")))
        w.wait_lines(rx, name=name + ".log")
        check(served(client(w, name + "good", "user", far_port)), "%s: the client the list does not name" % name)
        failing_connection(client(w, name + "gone", "gone", far_port))
        w.wait_lines(REVOKED_LINE, name=name + ".log")
        check(refusals(w, name + ".log") == [revoked_line(w, "gone", crl, name)], "%s: %r" % (name, w.lines(name + ".log")))
        m = scrape_metrics(mport)
        check(m["orvane_crl_next_update_timestamp_seconds"] == next_update(w, crl), "%s: %r" % (name, m))
        check(reload(w, server, 1, log=name + ".log") == "INF configuration reloaded: nothing changed", name)
        w.wait_lines(rx, 2, name=name + ".log")


@case
def list_added_by_reload_refuses_next_connection(w):
    """A list added by a reload refuses the revoked client's next connection while the other
    client is served, and the reload line names it; taken out again, the client is served. Both
    agents cache TLS sessions: the revoked client's ticket from before the reload does not spare
    it the check."""
    w.standard_pki()
    w.make_cert("gone", "/O=OrvTest/CN=gone", "ca")
    mport = free_port()
    far_port, server = w.orvserver_agent(w.service(echo), extra="cache=1 metrics=127.0.0.1:%d" % mport)
    good = client(w, "good", "user", far_port, "cache=1")
    gone = client(w, "gone", "gone", far_port, "cache=1")
    check(served(gone) and served(good) and served(gone), "both served before the list")
    check(scrape_metrics(mport)['orvane_tls_sessions_total{kind="resumed"}'] >= 1, "the second one resumed")
    w.revoke("gone")
    w.config("crl c1 %s\n" % w.make_crl("ca"), name="orvserver.orv")
    check(reload(w, server, 1, log="orvserver.log") == "INF configuration reloaded: crls", "the reload line")
    failing_connection(gone)
    w.wait_lines(REVOKED_LINE, name="orvserver.log")
    check(served(good), "the other client is served")
    w.config("del crls c1\n", name="orvserver.orv")
    check(reload(w, server, 2, log="orvserver.log") == "INF configuration reloaded: crls", "the list taken out")
    check(served(gone), "served without the list")
    check(len(refusals(w, "orvserver.log")) == 1, "one refusal: %r" % w.lines("orvserver.log"))


@case
def list_added_by_reload_closes_the_revoked_open_connection(w):
    """Two clients pump data through orvserver, each through an orvclient of its own. A list
    added by a reload that revokes one of them closes that client's open connection with one line
    naming the serial and the list (what had been echoed arrives intact, then the end), and the
    other client's transfer goes on to its end, both ways compared by SHA-256."""
    w.standard_pki()
    w.make_cert("gone", "/O=OrvTest/CN=gone", "ca")
    mport = free_port()
    far_port, server = w.orvserver_agent(w.service(echo), extra="metrics=127.0.0.1:%d" % mport)
    keeps = Pump(client(w, "good", "user", far_port), 1, total=3 << 20, seconds=6)
    cut = Pump(client(w, "gone", "gone", far_port), 2, total=3 << 20, seconds=6)
    wait_for(lambda: keeps.got > 65536 and cut.got > 65536, 20, "both pumps to flow")
    w.revoke("gone")
    crl = w.make_crl("ca")
    w.config("crl c1 %s\n" % crl, name="orvserver.orv")
    check(reload(w, server, 1, log="orvserver.log") == "INF configuration reloaded: crls", "the reload line")
    w.wait_lines(" closed by reload: ", name="orvserver.log")
    cut_total = len(cut.data)
    cut.finish()
    check(0 < cut.got < cut_total and cut.prefix_intact(), "the revoked client's connection ended early, what came "
          "back intact: %d of %d bytes, %s" % (cut.got, cut_total, cut.error))
    check(keeps.finish(), "the other transfer: %s, %d of %d bytes" % (keeps.error, keeps.got, len(keeps.data)))
    want = revoked_line(w, "gone", crl, "c1").replace("SSL handshake failed: ",
                                                      "closed by reload: certificate verification failed: ")
    lines = [l for l in w.lines("orvserver.log") if " closed by reload: " in l]
    check(len(lines) == 1 and re.match(r"connection with 127\.0\.0\.1:\d+ ", lines[0]) and lines[0].endswith(want),
          "one line, naming the serial and the list: %r, wanted ...%r" % (lines, want))
    m = scrape_metrics(mport)
    check(m['orvane_connection_failures_total{reason="closed_by_reload"}'] == 1, "counted: %r" % m)
    failing_connection(client(w, "gone2", "gone", far_port))
    w.wait_lines(REVOKED_LINE, name="orvserver.log")


@case
def lists_the_root_did_not_sign_refuse_the_reading(w):
    """A list whose signature the session's root does not verify (an impostor CA of the same
    name), a root that may not sign lists, and an entry that is no list stop orvserver at start
    (status 78) with a line naming the list, and refuse a reload of a running one."""
    w.standard_pki()
    w.make_ca("impostor", "/O=OrvTest/CN=Test CA")  # the real CA's name, another key
    w.make_ca("nocrlsign", "/O=OrvTest/CN=No CRL CA", extensions="v3_ca_no_crl_sign")
    cases = [
        ("impostor", "crl c1 %s\n" % w.make_crl("impostor"), "ca",
         "configuration error. CRL c1: its signature does not verify with the key of root certificate r1"),
        ("nocrlsign", "crl c1 %s\n" % w.make_crl("nocrlsign"), "nocrlsign",
         "configuration error. CRL c1: root certificate r1 may not sign CRLs (its key usage leaves out cRLSign)"),
        ("unreadable", "set crls c1 3082DEADBEEF\n", "ca", "configuration error. CRL c1 cannot be read"),
    ]
    for name, entry, root, line in cases:
        port = free_port()
        w.config("key fk far.key\ncert fc far.crt\nroot r1 %s.crt\n%s"
                 "session far port=%d server=127.0.0.1 serverport=1 cert=fc key=fk root=r1 multicall=1\n"
                 % (root, entry, port), name=name + ".orv")
        status, err = w.run("orvserver", ["-f", w.path(name + ".orv"), "-p", PASSWORD, "far"])
        check(status == CONFIG_STATUS and line in err.splitlines(), "%s: %d %r" % (name, status, err))
    far_port, server = w.orvserver_agent(w.service(echo))
    w.config(cases[0][1], name="orvserver.orv")
    check(reload(w, server, 1, log="orvserver.log") ==
          "configuration reload refused, the running configuration stays in service: " + cases[0][3], "the reload")
    check(listening(far_port) and server.poll() is None, "the running configuration stays")


if __name__ == "__main__":
    main()
