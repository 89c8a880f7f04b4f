"""The real agent with a wss:// controller, in private network and mount namespaces, with a
certificate authority made for the run and trusted through SSL_CERT_FILE.

Asserted: the register message and the upgrade request are the plain transport's, byte for
byte but for the key and the Host; each verification failure ends the start with exit 1 and a
line that says why, and on reconnection is retried every 5 s and never answered by a plain
request; a plain server on the TLS port names tls; the agent registers again once a good
controller is back; a failed read lets the controller see the TCP connection end at once;
other schemes fail naming the scheme; OpenSSL is mapped only by a wss:// agent, and a
libssl.so.3 that cannot be loaded fails the dial naming it.
"""
import os
import re
import socket
import ssl
import subprocess
import sys
import threading
import time

sys.dont_write_bytecode = True  # nothing written into the source tree
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "support"))
import hostile as h  # noqa: E402
import test_ca  # noqa: E402
from tls_server import TlsServer as _TlsServer  # noqa: E402

h.enter_private_network()
h.setup_private_network()

CERTS = test_ca.make(h.scratch_dir())
CA = os.path.join(CERTS, "ca.pem")
VERIFY = "tls: failed to verify certificate: x509: "
KEY_HEX = re.compile(rb'"public_key":"[0-9a-f]{64}"')


def TlsServer(kind="good", port=0):
    return _TlsServer(CERTS, kind, port)



def agent(controller, name="tls"):
    os.environ["SSL_CERT_FILE"] = CA
    os.environ["SSL_CERT_DIR"] = "/nonexistent"
    return h.Agent(["-name", name, "-controller", controller, "-interface", "wgtls"], os.environ["PATH"])


def start_failure(controller, prefix=(), **extra_env):
    """Runs an agent that must fail its start (under the `prefix` command, if any); its exit
    status and last line."""
    env = dict(os.environ, SSL_CERT_FILE=CA, SSL_CERT_DIR="/nonexistent")
    env.update(extra_env)
    p = subprocess.run(list(prefix) + [h.BIN, "-name", "tls", "-controller", controller, "-interface", "wgtls"],
                       capture_output=True, text=True, timeout=60, env=env)
    lines = p.stderr.splitlines()
    return p.returncode, (lines[-1][20:] if lines else "")


# ---------------------------------------------------------------- the same bytes as plain ws

plain, secure = h.Server(), TlsServer()
captured, mapped = {}, {}
for label, server, controller in [("ws", plain, plain.address),
                                  ("wss", secure, f"wss://localhost:{secure.port}")]:
    a = agent(controller, name="same")
    conn = server.next()
    conn.handshake()
    captured[label] = (conn.request, conn.read_message())
    with open(f"/proc/{a.pid}/maps") as f:
        maps = f.read()
    mapped[label] = {m for m in ("libssl.so", "libcrypto.so") if m in maps}
    a.terminate()
    conn.close()
(ws_head, ws_register), (wss_head, wss_register) = captured["ws"], captured["wss"]
h.check("register bytes identical over wss", KEY_HEX.sub(b"K", ws_register) == KEY_HEX.sub(b"K", wss_register),
        (ws_register, wss_register))
strip = re.compile(rb"(?im)^(host|sec-websocket-key):.*$")
h.check("request identical but for Host and key", strip.sub(b"", ws_head) == strip.sub(b"", wss_head), wss_head)
h.check("Host as written in the URL", f"\r\nHost: localhost:{secure.port}\r\n".encode() in wss_head, wss_head)
h.check("path /ws for a URL without one", wss_head.startswith(b"GET /ws HTTP/1.1\r\n"), wss_head)
# OpenSSL costs resident memory for as long as it is mapped: only a wss:// agent loads it.
h.check("a ws:// agent maps no OpenSSL", mapped["ws"] == set(), mapped)
h.check("a wss:// agent loads libssl and libcrypto", mapped["wss"] == {"libssl.so", "libcrypto.so"}, mapped)
plain.close()
secure.close()

# ---------------------------------------------------------------- failures at start

cases = [("unknown_ca", "localhost", "certificate signed by unknown authority"),
         ("self_signed", "localhost", "certificate signed by unknown authority"),
         ("wrong_name", "localhost", "certificate is valid for other.test, not localhost"),
         ("wrong_ip", "127.0.0.1", "certificate is valid for 127.0.0.2, not 127.0.0.1"),
         ("expired", "localhost", "certificate has expired or is not yet valid: "),
         ("not_yet", "localhost", "certificate has expired or is not yet valid: ")]
for kind, host, why in cases:
    server = TlsServer(kind)
    rc, line = start_failure(f"wss://{host}:{server.port}/ws")
    h.check(f"{kind}: exit 1", rc == 1, rc)
    h.check(f"{kind}: says why", line.startswith("Failed to start client: failed to connect to controller: "
                                                 + VERIFY + why), line)
    h.check(f"{kind}: only TLS was sent", server.first_bytes == [b"\x16"], server.first_bytes)
    server.close()

# A plain HTTP server where TLS is expected answers the ClientHello with an error page.
listener = socket.socket()
listener.bind(("127.0.0.1", 0))
listener.listen(4)


def plain_http():
    s, _ = listener.accept()
    s.recv(4096)
    s.sendall(b"HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n")
    s.close()


threading.Thread(target=plain_http, daemon=True).start()
rc, line = start_failure(f"wss://127.0.0.1:{listener.getsockname()[1]}")
h.check("plain HTTP on the TLS port: exit 1 naming tls",
        rc == 1 and line.startswith("Failed to start client: failed to connect to controller: tls: "), (rc, line))
listener.close()

# A host without a usable libssl.so.3: the dial fails naming TLS and the library. The
# connection is made first (the backlog takes it), so the loader is what fails.
listener = socket.socket()
listener.bind(("127.0.0.1", 0))
listener.listen(4)
broken = os.path.join(h.scratch_dir(), "broken-libssl")
os.makedirs(broken, exist_ok=True)
with open(os.path.join(broken, "libssl.so.3"), "wb") as f:
    f.write(b"not a library")
rc, line = start_failure(f"wss://127.0.0.1:{listener.getsockname()[1]}", LD_LIBRARY_PATH=broken)
h.check("libssl.so.3 that cannot load: exit 1 naming tls and the library",
        rc == 1 and line.startswith("Failed to start client: failed to connect to controller: "
                                    "tls: cannot load libssl.so.3: " + broken + "/libssl.so.3: "), (rc, line))
listener.close()

# An SSL_CERT_FILE that cannot serve fails the dial naming the file and why, instead of the
# "unknown authority" that a silently skipped file would end in.
server = TlsServer("good")
bad_files = os.path.join(h.scratch_dir(), "cert-files")
os.makedirs(bad_files, exist_ok=True)
key_only = os.path.join(bad_files, "key-only.pem")
with open(os.path.join(CERTS, "good.key")) as src, open(key_only, "w") as dst:
    dst.write(src.read())
broken_pem = os.path.join(bad_files, "broken.pem")
with open(CA) as src, open(broken_pem, "w") as dst:
    dst.write(src.read().replace("-----END CERTIFICATE-----", "-----END CERTIFICATE"))
root_only = os.path.join(bad_files, "root-only.pem")
with open(CA) as src, open(root_only, "w") as dst:
    dst.write(src.read())
os.chmod(bad_files, 0o755)
os.chmod(root_only, 0o600)
# Another user's file, read by root without the capabilities that pass over file modes: the
# agent keeps CAP_NET_ADMIN (without it, it would end before it reads the file).
os.chown(root_only, 65534, 65534)
nobody = ["setpriv", "--bounding-set=-dac_override,-dac_read_search"]
DIAL = "Failed to start client: failed to connect to controller: tls: "
for what, path, why, prefix in [
        ("missing", os.path.join(bad_files, "none.pem"), "cannot read SSL_CERT_FILE {}: no such file or directory", []),
        ("a directory", bad_files, "cannot read SSL_CERT_FILE {}: is a directory", []),
        ("unreadable", root_only, "cannot read SSL_CERT_FILE {}: permission denied", nobody),
        ("no certificate", key_only, "SSL_CERT_FILE {} holds no PEM certificate", []),
        ("broken PEM", broken_pem, "SSL_CERT_FILE {} holds no usable PEM certificate: ", [])]:
    rc, line = start_failure(f"wss://localhost:{server.port}", prefix, SSL_CERT_FILE=path)
    h.check(f"SSL_CERT_FILE {what}: exit 1 naming the file and why",
            rc == 1 and line.startswith(DIAL + why.format(path)), (rc, line))
server.close()

rc, line = start_failure("https://localhost:8443/ws")
h.check("other schemes fail naming the scheme",
        rc == 1 and line == 'Failed to start client: failed to connect to controller: '
                            'malformed ws or wss URL: scheme "https" is neither ws nor wss', (rc, line))

# ---------------------------------------------------------------- reconnection

server = TlsServer("good")
port = server.port
a = agent(f"wss://localhost:{port}")
conn = server.next()
conn.handshake()
h.check("first register", b'"type":"register"' in conn.read_message())

# The controller closes; the agent echoes the close and ends its socket at once.
conn.send(0x8, b"\x03\xe9bye")
h.check("close echoed", conn.close_frame() == (1001, b""))
ended = time.monotonic()
notified = False
try:
    conn.read_exact(1, timeout=3)
    gone = False
except TimeoutError:  # still open: it would end only with the next dial, 5 s on
    gone = False
except EOFError:  # the session's own end: close_notify came before the TCP connection ended
    gone = notified = True
except (OSError, ssl.SSLError):
    gone = True
h.check("socket ended at once after the read failed", gone and time.monotonic() - ended < 2.5,
        time.monotonic() - ended)
h.check("close_notify sent", notified)
server.close()

# The controller comes back with a certificate that does not verify, one kind after the other:
# every attempt is TLS and fails with the reason, every 5 s, until a good one is back.
for kind, _, why in [c for c in cases if c[0] != "wrong_ip"]:
    needle = "Failed to reconnect: " + VERIFY + why
    seen = a.count(needle)
    bad = TlsServer(kind, port=port)
    h.check(f"{kind}: reconnection refused with the reason", a.wait_log(needle, count=seen + 1, timeout=20),
            a.log()[-3:])
    h.check(f"{kind}: only TLS on reconnection", bad.first_bytes and set(bad.first_bytes) == {b"\x16"},
            bad.first_bytes)
    bad.close()

good = TlsServer("good", port=port)
conn = good.next(timeout=20)
conn.handshake()
h.check("registers again once the controller is back", b'"type":"register"' in conn.read_message())
h.check("agent still up", a.alive())
h.check("stops cleanly", a.terminate() == 0)
h.check("no undated output", not a.undated, a.undated)
good.close()

h.finish("tls_agent_test")
