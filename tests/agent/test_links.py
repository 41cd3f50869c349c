"""Links: orvclient carries its connections as streams of one TLS link to orvserver when both
sessions ask for it (links=N). Many connections on one link byte for byte; a far agent that does
not take links (stunnel, orvserver without links) gets a TLS connection per connection; a link
killed mid-transfer ends its connections as broken ones and a restarted far agent gets a new
link; a reload at orvclient moves new connections to a new link while the old one finishes; a
reload at orvserver that refuses the peer closes its link; a stream whose service stops reading
holds back only itself; one stream over a long path (a relay that delays each way) moves tens
of megabytes intact while its windows grow past what a short path needs."""
import os
import re
import signal
import socket
import sys
import threading
import time

sys.dont_write_bytecode = True  # no __pycache__ in the source tree
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "common"))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "bench"))
from orvtest import (Pump, case, check, connect, echo, free_port, main, read_to_end, recv_exact, reload,  # noqa: E402
                     scrape_metrics)


def linked_tunnel(w, handler=echo, client_links=1, server_extra="links=4", partners=(), client_extra=""):
    """orvclient -> orvserver -> a service; returns (local port, agent, far agent, far port)."""
    far_port, far = w.orvserver_agent(w.service(handler), extra=server_extra, partners=partners)
    conf, port = w.standard_config(far_port=far_port, extra="multicall=1 links=%d %s" % (client_links, client_extra))
    agent = w.agent(conf, "s1", wait_port=port)
    return port, agent, far, far_port


def link_clients(w):
    """The client ports of orvserver's connection lines: one per link (or TLS connection)."""
    return {m.group(1) for l in w.lines("orvserver.log") for m in [re.search(r"client: 127\.0\.0\.1:(\d+), server: 127", l)]
            if m}


@case
def many_connections_share_one_link(w):
    """Thirty connections at once, each a megabyte each way, all on the one link that opened at
    start-up: every byte arrives in order, every connection has its own lines at both ends."""
    metrics = free_port()
    port, agent, far, _ = linked_tunnel(w, server_extra="links=4 metrics=127.0.0.1:%d" % metrics)
    w.wait_lines(r"^INF link to 127\.0\.0\.1:\d+ open: /O=OrvTest/CN=far1, TLS_")
    w.wait_lines(r"^INF link from 127\.0\.0\.1:\d+ open: subject:/O=OrvTest/CN=user1", name="orvserver.log")
    pumps = [Pump(port, i, total=1 << 20, seconds=2.0) for i in range(30)]
    check(all(p.finish() for p in pumps), "every stream intact: %r" % [p.error for p in pumps if p.error])
    w.wait_lines("DISCONNECT", count=30)
    w.wait_lines("DISCONNECT", count=30, name="orvserver.log")
    check(len(link_clients(w)) == 1, "one link: %r" % link_clients(w))
    check(not any("broken" in l for l in w.lines()), "no broken connection")
    # Each stream counts as the connection it carries; the link's own TLS connection once more.
    m = scrape_metrics(metrics)
    check(m["orvane_links_open"] == 1 and m["orvane_links_opened_total"] == 1, "one link open: %r" % m)
    check(m["orvane_connections_ended_total"] == 31 and m["orvane_connections_established_total"] == 30,
          "thirty connections and the link's: %r" % m)
    check(m['orvane_relayed_bytes_total{direction="out"}'] == 30 << 20, "bytes to the service: %r" % m)
    # Half-close: the service's reply comes after the client's end of stream.
    s = connect(port)
    s.sendall(b"last words")
    s.shutdown(socket.SHUT_WR)
    check(read_to_end(s, timeout=10) == b"last words", "echo after the end of the client's stream")


@case
def far_agents_without_links_get_a_connection_each(w):
    """stunnel and an orvserver whose session has no links never choose HTTP/2: orvclient says so
    once and relays every connection over a TLS connection of its own, as without links."""
    for kind, extra in (("stunnel", ""), ("orvserver", "links=0")):
        name = "far_" + kind
        far_port, far = w.far_agent(w.service(echo), kind=kind, name=name, extra=extra)
        conf, port = w.standard_config(far_port=far_port, extra="multicall=1 links=2", name=name + ".orv")
        log = name + "_agent.log"
        agent = w.agent(conf, "s1", log_name=log, wait_port=port)
        w.wait_lines(r"^INF far agent 127\.0\.0\.1:%d does not take links" % far_port, name=log)
        for i in range(3):
            s = connect(port)
            s.sendall(b"ping %d" % i)
            check(recv_exact(s, 6) == b"ping %d" % i, "%s: echo" % kind)
            s.close()
        w.wait_lines("DISCONNECT", count=3, name=log)
        check(len([l for l in w.lines(log) if "does not take links" in l]) == 1, "%s: said once" % kind)
        w.stop(agent)


@case
def killed_link_breaks_its_connections_and_a_new_link_follows(w):
    """orvserver killed in the middle of transfers: every connection on the link ends as a broken
    one (the local program sees a reset, never a clean end), the link's line says why, and once
    orvserver is back new connections work and a new link opens."""
    port, agent, far, far_port = linked_tunnel(w)
    w.wait_lines(r"^INF link to ")
    pumps = [Pump(port, i, total=8 << 20, seconds=8.0) for i in range(3)]
    time.sleep(1.0)
    far.send_signal(signal.SIGKILL)
    far.wait(10)
    for p in pumps:
        check(not p.finish(timeout=20), "a cut transfer does not look complete")
        check(p.prefix_intact(), "what arrived is what was sent")
    w.wait_lines(r"^link with 127\.0\.0\.1:%d closed: " % far_port)
    w.wait_lines(r"DISCONNECT .*broken", count=3)
    w.orvserver_agent(w.service(echo), extra="links=4", port=far_port)
    deadline = time.time() + 40
    ok = False
    while time.time() < deadline and not ok:
        s = connect(port)
        s.sendall(b"again")
        try:
            ok = recv_exact(s, 5) == b"again"
        except Exception:
            ok = False
        s.close()
        if not ok:
            time.sleep(0.5)
    check(ok, "connections work once the far agent is back")
    # The first connections after the failure may go on their own while the link reopens.
    deadline = time.time() + 40
    while time.time() < deadline and len([l for l in w.lines() if l.startswith("INF link to ")]) < 2:
        connect(port).close()
        time.sleep(0.5)
    check(len([l for l in w.lines() if l.startswith("INF link to ")]) >= 2, "a new link")


@case
def far_agent_stopped_cleanly_ends_connections_cleanly(w):
    """orvserver stopped with SIGTERM ends its link with close_notify: the connections on it end
    as their own TLS connections would have ended, cleanly (an end of stream, no broken line)."""
    port, agent, far, _ = linked_tunnel(w)
    w.wait_lines(r"^INF link to ")
    socks = [connect(port) for _ in range(3)]
    for i, s in enumerate(socks):
        s.sendall(b"hello %d" % i)
        check(recv_exact(s, 7) == b"hello %d" % i, "echo")
    far.send_signal(signal.SIGTERM)
    far.wait(10)
    for s in socks:
        check(read_to_end(s, timeout=10) == b"", "an end of stream, not a reset")
        s.close()
    lines = w.wait_lines("DISCONNECT", count=3)
    check(not any("broken" in l for l in lines), "no broken connection: %r" % lines)
    w.wait_lines(r"^link with 127\.0\.0\.1:\d+ closed: ended by the peer")


@case
def reload_at_orvclient_moves_new_connections_to_a_new_link(w):
    """A connection open on the link goes on through a reload; connections after it use a new
    link, and the old link ends once its last connection has."""
    port, agent, far, _ = linked_tunnel(w)
    w.wait_lines(r"^INF link to ")
    held = connect(port)
    held.sendall(b"before")
    check(recv_exact(held, 6) == b"before", "echo before the reload")
    w.config("set s1 timeout 600\n")
    check(reload(w, agent, 1).startswith("INF configuration reloaded"), "reloaded")
    w.wait_lines(r"^INF link to ", count=2)
    s = connect(port)
    s.sendall(b"after")
    check(recv_exact(s, 5) == b"after", "a new connection after the reload")
    s.close()
    held.sendall(b"still")
    check(recv_exact(held, 5) == b"still", "the held connection goes on")
    held.close()
    w.wait_lines(r"^INF link with 127\.0\.0\.1:\d+ closed \(1 connections carried\)")
    check(len(link_clients(w)) == 2, "two links: %r" % link_clients(w))


@case
def reload_at_orvserver_closes_a_refused_peers_link(w):
    """orvserver's reload that no longer lists the client closes its connections (each with its
    own line) and its link; orvclient then gets a TLS connection refused like any other."""
    port, agent, far, _ = linked_tunnel(w, partners=("/O=OrvTest/CN=user*",))
    w.wait_lines(r"^INF link to ")
    held = connect(port)
    held.sendall(b"before")
    check(recv_exact(held, 6) == b"before", "echo before the reload")
    w.config("partner far !/O=OrvTest/CN=user1\n", name="orvserver.orv")
    check(reload(w, far, 1, log="orvserver.log").startswith("INF configuration reloaded"), "reloaded")
    w.wait_lines(r"^connection with 127\.0\.0\.1:\d+ closed by reload: ", name="orvserver.log")
    w.wait_lines(r"^link with 127\.0\.0\.1:\d+ closed by reload: ", name="orvserver.log")
    check(read_to_end(held, timeout=10, reset_ends=True) is not None, "the held connection ends")


@case
def stalled_stream_holds_back_only_itself(w):
    """A service that stops reading one connection: that stream's window closes, while other
    connections on the same link keep moving a megabyte each."""
    stall = threading.Event()

    def handler(sock):
        first = sock.recv(5)
        if first == b"STALL":
            stall.wait(60)  # reads nothing more
            return
        sock.sendall(first)
        echo(sock)

    port, agent, far, _ = linked_tunnel(w, handler=handler)
    w.wait_lines(r"^INF link to ")
    stalled = connect(port)
    stalled.sendall(b"STALL")
    stalled.setblocking(False)
    pushed = 0
    chunk = b"x" * 65536
    deadline = time.time() + 10
    while time.time() < deadline:
        try:
            pushed += stalled.send(chunk)
        except BlockingIOError:
            time.sleep(0.05)
            try:
                pushed += stalled.send(chunk)
            except BlockingIOError:
                break
    check(pushed < 64 << 20, "the stalled stream is held back: %d bytes taken" % pushed)
    pumps = [Pump(port, i, total=1 << 20, seconds=1.0) for i in range(4)]
    check(all(p.finish(timeout=30) for p in pumps), "the other streams go on: %r" % [p.error for p in pumps])
    stall.set()
    stalled.close()
    check(len(link_clients(w)) == 1, "all on one link")


@case
def one_stream_fills_a_long_path(w):
    """The link crosses a relay that delays each way by 20 ms: one connection pumps 48 MB each way
    as fast as it can, so that its windows grow by the link's round trip (PING) past what a
    short path needs. Every byte arrives in order, and the link neither fails nor is replaced."""
    from delay_relay import DelayRelay
    far_port, far = w.orvserver_agent(w.service(echo), extra="links=4")
    relay = DelayRelay(("127.0.0.1", far_port), 20)
    relay_port = relay.start()
    try:
        conf, port = w.standard_config(far_port=relay_port, extra="multicall=1 links=1")
        w.agent(conf, "s1", wait_port=port)
        w.wait_lines(r"^INF link to ")
        pump = Pump(port, 7, total=48 << 20, seconds=0)
        check(pump.finish(timeout=90), "48 MB each way intact: %r" % pump.error)
        w.wait_lines("DISCONNECT")
        check(not any("link with" in l for l in w.lines() + w.lines("orvserver.log")), "the link lived on")
        check(len(link_clients(w)) == 1, "one link: %r" % link_clients(w))
    finally:
        relay.stop()


if __name__ == "__main__":
    main()
