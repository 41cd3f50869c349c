"""The certificates the agents show and how a foreign one is refused: each agent sends its own
certificate alone (the peer must hold the root anyway), as the openssl command sees it on the
wire, and orvserver names the real cause when a client certificate comes from another CA,
whether the client sent that CA's root along or not."""
import os
import re
import ssl
import subprocess
import sys

sys.dont_write_bytecode = True  # no __pycache__ in the source tree
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "common"))
from orvtest import (case, check, connect, echo, failing_connection, free_port, listening, main,  # noqa: E402
                     recv_exact, wait_for)

# The lines of the openssl command's -msg output that open a handshake message, with the direction
# ("<<<" received, ">>>" sent), the version and the message's name.
MESSAGE = re.compile(r"^(<<<|>>>) (TLS [\d.]+), Handshake \[length [0-9a-f]+\], (\w+)")


def received_certificates(text):
    """The certificates (DER) of every Certificate message that the openssl command received, as
    its -msg output shows the messages in hexadecimal, one list per message."""
    lists = []
    lines = text.splitlines()
    for i, line in enumerate(lines):
        m = MESSAGE.match(line)
        if not m or m.group(1) != "<<<" or m.group(3) != "Certificate":
            continue
        body = bytearray()
        for hex_line in lines[i + 1:]:
            if not re.match(r"^    [0-9a-f]{2}( [0-9a-f]{2})*$", hex_line):
                break
            body += bytes.fromhex(hex_line)
        lists.append(certificate_list(bytes(body), m.group(2) == "TLS 1.3"))
    return lists


def certificate_list(message, tls13):
    """The DER certificates of one Certificate handshake message (type and length first); TLS 1.3
    adds a request context before the list and extensions after each entry."""
    at = 4
    if tls13:
        at += 1 + message[at]
    end = at + 3 + int.from_bytes(message[at:at + 3], "big")
    at += 3
    certs = []
    while at < end:
        n = int.from_bytes(message[at:at + 3], "big")
        certs.append(message[at + 3:at + 3 + n])
        at += 3 + n
        if tls13:
            at += 2 + int.from_bytes(message[at:at + 2], "big")
    return certs


def der(w, name):
    return ssl.PEM_cert_to_DER_cert(w.read(name + ".crt"))


def openssl_log_with(w, log, predicate, what):
    """The openssl command's log once `predicate` holds for it."""
    return wait_for(lambda: predicate(w.read(log)) and w.read(log), 20, what)


@case
def certificates_sent_alone(w):
    """orvclient shows a far agent (openssl s_server, TLS 1.3 and TLS 1.2) its user certificate
    alone, and orvserver shows a client (openssl s_client) its own certificate alone: not the
    root, which the peer verifies against and holds already."""
    w.standard_pki()
    for version in ("-tls1_3", "-tls1_2"):
        far_port = free_port()
        log = "s_server%s.log" % version
        w.spawn(["openssl", "s_server", "-accept", "127.0.0.1:%d" % far_port, "-cert", w.path("far.crt"),
                 "-key", w.path("far.key"), "-CAfile", w.path("ca.crt"), "-Verify", "1", "-verify_return_error",
                 "-msg", version, "-rev"], log)
        wait_for(lambda: listening(far_port), 20, "s_server to listen")
        conf, port = w.standard_config(session="c" + version[-1], far_port=far_port, extra="multicall=1",
                                       name="client%s.orv" % version)
        agent = w.agent(conf, "c" + version[-1], log_name="agent%s.log" % version, wait_port=port)
        with connect(port, timeout=20) as s:
            s.sendall(b"abc\n")
            check(recv_exact(s, 4) == b"cba\n", "%s: relayed through s_server" % version)
        text = openssl_log_with(w, log, received_certificates, "the client's Certificate message")
        sent = received_certificates(text)
        check(sent == [[der(w, "user")]], "%s: orvclient sent %s certificates, wanted its own alone" %
              (version, [len(c) for c in sent]))
        w.stop(agent)
    far_port, server = w.orvserver_agent(w.service(echo))
    r = subprocess.run(["openssl", "s_client", "-connect", "127.0.0.1:%d" % far_port, "-cert", w.path("user.crt"),
                        "-key", w.path("user.key"), "-CAfile", w.path("ca.crt"), "-msg"],
                       input=b"", capture_output=True, timeout=30, cwd=w.dir)
    with open(w.path("s_client.log"), "wb") as f:
        f.write(r.stdout + r.stderr)
    sent = received_certificates(w.read("s_client.log"))
    check(sent == [[der(w, "far")]], "orvserver sent %s certificates, wanted its own alone" % [len(c) for c in sent])


@case
def foreign_client_refusal_names_cause(w):
    """A client certificate of another CA is refused by orvserver as what it is, a certificate
    whose issuer the session does not trust, also when the client sends that CA's root along (as
    a Python client with the chain in its certificate file does, and as orvclient did)."""
    w.standard_pki()
    w.make_ca("other", "/O=Other/CN=Other CA")
    w.make_cert("stranger", "/O=Other/CN=stranger", "other")
    w.make_cert("otherfar", "/O=Other/CN=otherfar", "other")
    far_port, server = w.orvserver_agent(w.service(echo), cert="otherfar", ca="ca")
    # orvclient whose own CA signed both its certificate and the far agent's: it trusts the far
    # agent, which does not trust it.
    port = free_port()
    w.config("key k1 stranger.key\ncert c1 stranger.crt\nroot r1 other.crt\n"
             "session s1 port=%d server=127.0.0.1 serverport=%d cert=c1 root=r1 key=k1 multicall=1\n"
             % (port, far_port), name="stranger.orv")
    agent = w.agent(w.path("stranger.orv"), "s1", wait_port=port)
    failing_connection(port)
    # A Python client with the other CA's root after its certificate in the chain file.
    with open(w.path("strangerchain.crt"), "w") as f:
        f.write(w.read("stranger.crt") + w.read("other.crt"))
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    ctx.check_hostname = False
    ctx.load_verify_locations(w.path("other.crt"))
    ctx.load_cert_chain(w.path("strangerchain.crt"), w.path("stranger.key"))
    try:
        with ctx.wrap_socket(connect(far_port, timeout=20)) as s:
            s.sendall(b"x")
            s.recv(10)
    except (ssl.SSLError, OSError):
        pass
    lines = w.wait_lines(r"^SSL handshake failed", 2, name="orvserver.log")
    failures = [l for l in lines if l.startswith("SSL handshake failed")]
    check(failures == ["SSL handshake failed: unable to get local issuer certificate"] * 2,
          "the refusals name the untrusted issuer: %r" % failures)
    check(agent.poll() is None and server.poll() is None, "both agents run")


if __name__ == "__main__":
    main()
