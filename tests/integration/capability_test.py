"""The real agent started as root with and without CAP_NET_ADMIN (dropped from the bounding
set with setpriv, so the exec does not regain it): one warning naming the capability, before
the dial, only when it is missing. The dial goes to a closed port on loopback, so the start
ends at once with its usual failure and nothing on the host is changed.
"""
import os
import socket
import subprocess
import sys

BIN = os.environ["WGNODE_BIN"]
WARNING = ("Warning: running without CAP_NET_ADMIN: the WireGuard interface, its addresses, "
           "peers and routes cannot be changed")
failures = []


def check(what, cond, detail=""):
    if not cond:
        failures.append(f"{what}: {detail}")


if os.geteuid() != 0:
    print("capability_test needs root (it drops a capability root has)", flush=True)
    sys.exit(1)

# A port nobody listens on: bound, never listening, so the dial is refused at once.
closed = socket.socket()
closed.bind(("127.0.0.1", 0))
port = closed.getsockname()[1]

environ = {k: v for k, v in os.environ.items() if not k.startswith(("WGNODE_", "NOTIFY_SOCKET"))}
for label, prefix, warned in [("with CAP_NET_ADMIN", [], False),
                              ("without CAP_NET_ADMIN", ["setpriv", "--bounding-set=-net_admin",
                                                         "--inh-caps=-net_admin"], True)]:
    p = subprocess.run(prefix + [BIN, "-name", "cap", "-controller", f"127.0.0.1:{port}", "-interface", "wgcap"],
                       capture_output=True, text=True, timeout=30, env=environ, stdin=subprocess.DEVNULL)
    lines = [line[20:] for line in p.stderr.splitlines()]
    check(f"{label}: the start fails at the dial", p.returncode == 1 and lines
          and lines[-1].startswith("Failed to start client: failed to connect to controller: "), (p.returncode, lines))
    want = [WARNING] if warned else []
    check(f"{label}: warning", [line for line in lines if "CAP_NET_ADMIN" in line] == want, lines)
    if warned:
        check(f"{label}: the warning comes before the dial's failure", lines.index(WARNING) == len(lines) - 2, lines)
closed.close()

if failures:
    print(f"capability_test: {len(failures)} failure(s)")
    for f in failures:
        print("  " + f)
    sys.exit(1)
print("capability_test: ok")
